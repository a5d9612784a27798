// The file browser's layouts draw only the items a scrolled box shows, in a
// folder of 10,000 files as in one of ten: the items are rows of equal height
// (a grid's row holds as many cards as it has columns), so a frame as tall as
// all the rows keeps the scrollbar and the positions what they would be with
// every item drawn, and the drawn rows sit in a block placed at their own
// offset inside it. A listing refresh then costs the rows in view, not the
// folder, and swapping the drawn rows never changes the frame's height.
//
//   const boxRef = useRef<HTMLDivElement>(null);   // the scrolled box
//   const frameRef = useRef<HTMLDivElement>(null);
//   const w = useRowWindow(boxRef, frameRef, items.length, 34);
//   <div ref={boxRef} style={{ overflow: "auto" }}>
//     <RowFrame frameRef={frameRef} window={w}>{items.slice(w.start, w.end).map(...)}</RowFrame>
//   </div>
//
// The item height is read from a drawn item ([data-file-id] or
// [data-folder-path]) after every commit, the columns and the gap between
// rows from the block's computed style (a CSS grid lays the cards out); the
// window moves in steps of WINDOW_STEP rows, so scrolling renders again
// every few rows, not every pixel.
//
// One item may be kept drawn wherever the box is scrolled (the layouts keep
// the focused one, so the keyboard still has a row to act from after a
// scroll): its row is drawn in a second block at its own offset. `reveal`
// scrolls an item's row into view, clear of a sticky header over the box.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";

/** Rows drawn beyond each edge of the box, and the step the window moves by. */
export const WINDOW_STEP = 16;

/** Items `start` to `end` (not included) drawn in a block `offset` pixels down the frame. */
export interface RowSpan {
  start: number;
  end: number;
  offset: number;
}

/**
 * Items `start` to `end` (not included) are drawn, `offset` pixels down a
 * frame `total` pixels tall; `kept`, when present, is the row of the kept
 * item, which lies outside them.
 */
export interface RowWindow extends RowSpan {
  total: number;
  kept?: RowSpan;
}

/** How the frame lies in its scrolled box: what the window is computed from. */
export interface RowGeometry {
  /** The box's top edge in the frame's coordinates (scrolled past its top: positive). */
  top: number;
  /** The box's visible height. */
  height: number;
  /** One row's height with the gap after it. */
  pitch: number;
  columns: number;
  /** The gap between two rows (a grid's row gap; 0 for a plain list). */
  gap: number;
}

/** Which of `count` items a box lying at `g` over the frame draws, with the item `keep` (when not -1) among them. */
export function rowWindow(count: number, g: RowGeometry, keep = -1): RowWindow {
  const columns = Math.max(1, Math.floor(g.columns));
  const rows = Math.ceil(count / columns);
  if (rows === 0) return { start: 0, end: 0, offset: 0, total: 0 };
  const pitch = g.pitch > 0 ? g.pitch : 1;
  const first = Math.floor(Math.max(0, g.top) / pitch);
  const last = Math.ceil(Math.max(0, g.top + Math.max(0, g.height)) / pitch);
  const endRow = Math.min(rows, (Math.ceil(last / WINDOW_STEP) + 1) * WINDOW_STEP);
  // A box past the end (the list just got shorter) still draws the last rows.
  const startRow = Math.min(Math.max(0, (Math.floor(first / WINDOW_STEP) - 1) * WINDOW_STEP), Math.max(0, endRow - WINDOW_STEP));
  const w: RowWindow = {
    start: startRow * columns,
    end: Math.min(count, endRow * columns),
    offset: startRow * pitch,
    total: Math.max(0, rows * pitch - g.gap),
  };
  if (keep >= 0 && keep < count && (keep < w.start || keep >= w.end)) {
    const row = Math.floor(keep / columns);
    w.kept = { start: row * columns, end: Math.min(count, (row + 1) * columns), offset: row * pitch };
  }
  return w;
}

const sameWindow = (a: RowWindow, b: RowWindow) =>
  a.start === b.start && a.end === b.end && a.offset === b.offset && a.total === b.total;

const px = (value: string) => {
  const n = parseFloat(value);
  return Number.isFinite(n) ? n : 0;
};

/**
 * Runs `attach` on the element `boxRef` holds and its returned detach when
 * that element goes: a layout shows its box only once a listing is loaded
 * (a loading or empty folder shows something else), so the element may
 * appear, change or go between any two renders.
 */
export function useBoxListeners(boxRef: RefObject<HTMLElement | null>, attach: (box: HTMLElement) => () => void): void {
  const attached = useRef<{ box: HTMLElement; detach: () => void } | null>(null);
  const attachRef = useRef(attach);
  attachRef.current = attach;
  useEffect(() => {
    const box = boxRef.current;
    if (attached.current?.box === box) return;
    attached.current?.detach();
    attached.current = box ? { box, detach: attachRef.current(box) } : null;
  });
  useEffect(
    () => () => {
      attached.current?.detach();
      attached.current = null;
    },
    [],
  );
}

/** Where `frame` lies inside the scrolled box `box`, and the rows' size. */
function measure(box: HTMLElement, frame: HTMLElement, prev: RowGeometry): RowGeometry {
  const block = frame.firstElementChild as HTMLElement | null;
  const style = block ? getComputedStyle(block) : null;
  const grid = style !== null && style.display.includes("grid");
  const gap = grid ? px(style.rowGap) : 0;
  const columns = grid && style.gridTemplateColumns !== "none" ? Math.max(1, style.gridTemplateColumns.split(" ").filter(Boolean).length) : 1;
  const item = frame.querySelector<HTMLElement>("[data-file-id], [data-folder-path]");
  const itemHeight = item ? item.getBoundingClientRect().height : 0;
  const pitch = itemHeight > 0 ? itemHeight + gap : prev.pitch;
  const frameTop = frame.getBoundingClientRect().top - box.getBoundingClientRect().top - box.clientTop + box.scrollTop;
  // A box with no layout yet (not attached, hidden) is taken as the window's height.
  const height = box.clientHeight > 0 ? box.clientHeight : window.innerHeight;
  return { top: box.scrollTop - frameTop, height, pitch, columns, gap };
}

export interface RowWindowOptions {
  /** The item drawn wherever the box is scrolled; -1 for none. */
  keep?: number;
  /** A sticky header over the top of the box, which a revealed row must clear. */
  headerRef?: RefObject<HTMLElement | null>;
}

export interface RowWindowView extends RowWindow {
  /** Scrolls the box the least that shows item `index`'s whole row, and draws it. */
  reveal(index: number): void;
  /** Scrolls the box the least that shows the drawn element `el` whole (a row grown by its rename field, say). */
  fit(el: HTMLElement): void;
  /** How many items one box height holds: whole rows in view times the columns (at least 1). */
  pageItems(): number;
}

/**
 * The window of `count` items that the box `boxRef` shows of the frame
 * `frameRef`; `estimatedPitch` is the row height used until an item is drawn.
 */
export function useRowWindow(
  boxRef: RefObject<HTMLElement | null>,
  frameRef: RefObject<HTMLElement | null>,
  count: number,
  estimatedPitch: number,
  options: RowWindowOptions = {},
): RowWindowView {
  const [geometry, setGeometry] = useState<RowGeometry>(() => ({
    top: 0,
    height: typeof window === "undefined" ? 1000 : window.innerHeight,
    pitch: estimatedPitch,
    columns: 1,
    gap: 0,
  }));

  const latest = useRef({ geometry, count });
  latest.current = { geometry, count };

  const update = useCallback(() => {
    const box = boxRef.current;
    const frame = frameRef.current;
    if (!box || !frame) return;
    const { geometry: prev, count: n } = latest.current;
    const next = measure(box, frame, prev);
    // Only a move that changes what is drawn renders again.
    if (!sameWindow(rowWindow(n, prev), rowWindow(n, next))) {
      latest.current = { geometry: next, count: n };
      setGeometry(next);
    }
  }, [boxRef, frameRef]);

  // After every commit: the items drawn may have changed the row height, a
  // new listing the list's length, a resize the columns.
  useLayoutEffect(update);

  useBoxListeners(boxRef, (box) => {
    box.addEventListener("scroll", update, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    resized?.observe(box);
    return () => {
      box.removeEventListener("scroll", update);
      resized?.disconnect();
    };
  });

  const { headerRef } = options;
  const reveal = useCallback(
    (index: number) => {
      const box = boxRef.current;
      const frame = frameRef.current;
      if (!box || !frame || index < 0) return;
      const g = measure(box, frame, latest.current.geometry);
      const columns = Math.max(1, Math.floor(g.columns));
      const frameTop = box.scrollTop - g.top;
      const rowTop = frameTop + Math.floor(index / columns) * g.pitch;
      const rowBottom = rowTop + g.pitch - g.gap;
      const header = headerRef?.current?.offsetHeight ?? 0;
      if (rowTop - header < box.scrollTop) box.scrollTop = rowTop - header;
      else if (rowBottom > box.scrollTop + g.height) box.scrollTop = rowBottom - g.height;
      // The scroll event comes a frame later; the row is to be drawn now.
      update();
    },
    [boxRef, frameRef, headerRef, update],
  );

  const fit = useCallback(
    (el: HTMLElement) => {
      const box = boxRef.current;
      if (!box) return;
      const edge = box.getBoundingClientRect().top + box.clientTop;
      const top = edge + (headerRef?.current?.offsetHeight ?? 0);
      const r = el.getBoundingClientRect();
      const below = r.bottom - (edge + box.clientHeight);
      if (r.top < top) box.scrollTop -= top - r.top;
      else if (below > 0) box.scrollTop += Math.min(below, r.top - top);
      update();
    },
    [boxRef, headerRef, update],
  );

  const pageItems = useCallback(() => {
    const box = boxRef.current;
    const frame = frameRef.current;
    if (!box || !frame) return 1;
    const g = measure(box, frame, latest.current.geometry);
    const header = headerRef?.current?.offsetHeight ?? 0;
    const rows = Math.max(1, Math.floor((g.height - header + g.gap) / g.pitch));
    return rows * Math.max(1, Math.floor(g.columns));
  }, [boxRef, frameRef, headerRef]);

  return { ...rowWindow(count, geometry, options.keep ?? -1), reveal, fit, pageItems };
}

/**
 * The frame as tall as every row, holding the drawn rows at their offset in
 * a block of class `className`, and the kept row (`kept`, drawn by the
 * caller from `window.kept`) in a block of its own, in the rows' order.
 */
export function RowFrame({
  frameRef,
  window: w,
  className,
  children,
  kept,
}: {
  frameRef: RefObject<HTMLDivElement | null>;
  window: RowWindow;
  className?: string;
  children: ReactNode;
  kept?: ReactNode;
}) {
  const block = (key: string, top: number, content: ReactNode) => (
    <div key={key} className={className} style={{ position: "absolute", top, left: 0, right: 0 }}>
      {content}
    </div>
  );
  const main = block("rows", w.offset, children);
  const extra = w.kept && kept !== undefined ? block("kept", w.kept.offset, kept) : null;
  return (
    <div ref={frameRef} className="row-frame" style={{ position: "relative", height: w.total, flex: "none" }}>
      {extra && w.kept!.start < w.start ? [extra, main] : [main, extra]}
    </div>
  );
}
