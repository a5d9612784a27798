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

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";

/** Rows drawn beyond each edge of the box, and the step the window moves by. */
export const WINDOW_STEP = 16;

/** Items `start` to `end` (not included) are drawn, `offset` pixels down a frame `total` pixels tall. */
export interface RowWindow {
  start: number;
  end: number;
  offset: number;
  total: number;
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

/** Which of `count` items a box lying at `g` over the frame draws. */
export function rowWindow(count: number, g: RowGeometry): RowWindow {
  const columns = Math.max(1, Math.floor(g.columns));
  const rows = Math.ceil(count / columns);
  if (rows === 0) return { start: 0, end: 0, offset: 0, total: 0 };
  const pitch = g.pitch > 0 ? g.pitch : 1;
  const first = Math.floor(Math.max(0, g.top) / pitch);
  const last = Math.ceil(Math.max(0, g.top + Math.max(0, g.height)) / pitch);
  const endRow = Math.min(rows, (Math.ceil(last / WINDOW_STEP) + 1) * WINDOW_STEP);
  // A box past the end (the list just got shorter) still draws the last rows.
  const startRow = Math.min(Math.max(0, (Math.floor(first / WINDOW_STEP) - 1) * WINDOW_STEP), Math.max(0, endRow - WINDOW_STEP));
  return {
    start: startRow * columns,
    end: Math.min(count, endRow * columns),
    offset: startRow * pitch,
    total: Math.max(0, rows * pitch - g.gap),
  };
}

const sameWindow = (a: RowWindow, b: RowWindow) =>
  a.start === b.start && a.end === b.end && a.offset === b.offset && a.total === b.total;

const px = (value: string) => {
  const n = parseFloat(value);
  return Number.isFinite(n) ? n : 0;
};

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

/**
 * The window of `count` items that the box `boxRef` shows of the frame
 * `frameRef`; `estimatedPitch` is the row height used until an item is drawn.
 */
export function useRowWindow(
  boxRef: RefObject<HTMLElement | null>,
  frameRef: RefObject<HTMLElement | null>,
  count: number,
  estimatedPitch: number,
): RowWindow {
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

  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    box.addEventListener("scroll", update, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    resized?.observe(box);
    return () => {
      box.removeEventListener("scroll", update);
      resized?.disconnect();
    };
  }, [boxRef, update]);

  return rowWindow(count, geometry);
}

/** The frame as tall as every row, holding the drawn rows at their offset in a block of class `className`. */
export function RowFrame({
  frameRef,
  window: w,
  className,
  children,
}: {
  frameRef: RefObject<HTMLDivElement | null>;
  window: RowWindow;
  className?: string;
  children: ReactNode;
}) {
  return (
    <div ref={frameRef} className="row-frame" style={{ position: "relative", height: w.total, flex: "none" }}>
      <div className={className} style={{ position: "absolute", top: w.offset, left: 0, right: 0 }}>
        {children}
      </div>
    </div>
  );
}
