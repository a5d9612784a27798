// The keyboard's place in a layout that draws only the rows in view
// (rowWindow.tsx). The layout keeps the focused item drawn however far the
// box is scrolled, and a row that is drawn anew (moved between the window's
// blocks, or back from a listing refresh) gets the focus back, so the focus
// never falls to the page while the user scrolls; an item the keyboard moved
// the selection to is scrolled into view and takes the focus once drawn.
//
//   const focus = useItemFocus(boxRef);
//   const w = useRowWindow(boxRef, frameRef, ids.length, 34, { keep: ids.indexOf(focus.id ?? "") });
//   useRevealRequest(reveal, ids, w, focus);

import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { folderSelectionId } from "../files/fileModel";
import { useBoxListeners } from "./rowWindow";

/** A request to show an item and give it the focus; a new object for every key press. */
export interface RevealRequest {
  id: string;
}

const ITEM = "[data-file-id], [data-folder-path]";

/** The selection id of an item element: its file id, or its folder's selection id. */
function itemId(el: Element): string | null {
  if (!(el instanceof HTMLElement)) return null;
  if (el.dataset.folderPath !== undefined) return folderSelectionId(el.dataset.folderPath);
  return el.dataset.fileId ?? null;
}

/** The drawn item of `box` whose selection id is `id`. */
export function drawnItem(box: HTMLElement, id: string): HTMLElement | null {
  for (const el of box.querySelectorAll<HTMLElement>(ITEM)) if (itemId(el) === id) return el;
  return null;
}

const focusLost = () => document.activeElement === null || document.activeElement === document.body;

export interface ItemFocus {
  /** The selection id of the item holding the focus (or an element inside it), or null. */
  id: string | null;
  /** Gives `id` the focus as soon as it is drawn (now, when it already is), then calls `drawn` with its element. */
  focusWhenDrawn(id: string, drawn?: (el: HTMLElement) => void): void;
}

/** Follows which item inside `boxRef` has the focus, and gives it back when its row is drawn anew. */
export function useItemFocus(boxRef: RefObject<HTMLElement | null>): ItemFocus {
  const [id, setId] = useState<string | null>(null);
  const idRef = useRef(id);
  idRef.current = id;
  const pending = useRef<{ id: string; drawn?: (el: HTMLElement) => void } | null>(null);

  useBoxListeners(boxRef, (box) => {
    // Focus taken anywhere in the page tells where it went (inside the box:
    // which item; elsewhere: none of ours).
    const onIn = (e: FocusEvent) => {
      const item = e.target instanceof Element ? e.target.closest(ITEM) : null;
      setId(item && box.contains(item) ? itemId(item) : null);
    };
    const onOut = (e: FocusEvent) => {
      if (e.relatedTarget !== null) return; // the focusin that follows decides
      // An element the page removes (its row left the window) may report a
      // blur; the item keeps its place then. Anything else gave the focus away.
      const left = e.target;
      queueMicrotask(() => {
        if (left instanceof Node && left.isConnected) setId(null);
      });
    };
    document.addEventListener("focusin", onIn);
    box.addEventListener("focusout", onOut);
    return () => {
      document.removeEventListener("focusin", onIn);
      box.removeEventListener("focusout", onOut);
    };
  });

  // After every commit: a requested item that is now drawn takes the focus,
  // and the focused item, drawn anew, takes it back.
  useLayoutEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const wanted = pending.current ?? (focusLost() && idRef.current !== null ? { id: idRef.current } : null);
    if (wanted === null) return;
    const el = drawnItem(box, wanted.id);
    if (el) {
      pending.current = null;
      el.focus({ preventScroll: true });
      wanted.drawn?.(el);
    }
  });

  const focusWhenDrawn = useCallback(
    (id: string, drawn?: (el: HTMLElement) => void) => {
      const box = boxRef.current;
      const el = box ? drawnItem(box, id) : null;
      if (el) {
        pending.current = null;
        el.focus({ preventScroll: true });
        drawn?.(el);
      } else pending.current = { id, drawn };
    },
    [boxRef],
  );

  return { id, focusWhenDrawn };
}

const served = new WeakSet<RevealRequest>();

/** Scrolls the item a reveal request names into view and focuses it, once per request. */
export function useRevealRequest(
  request: RevealRequest | null | undefined,
  ids: readonly string[],
  view: { reveal(index: number): void; fit(el: HTMLElement): void },
  focus: ItemFocus,
): void {
  const latest = useRef({ ids, view, focus });
  latest.current = { ids, view, focus };
  useLayoutEffect(() => {
    // A layout shown later (another mode, a new current pane) finds the last
    // request still set; it was served already.
    if (!request || served.has(request)) return;
    served.add(request);
    const { ids, view, focus } = latest.current;
    const index = ids.indexOf(request.id);
    if (index < 0) return;
    // The row's place comes from the window's pitch; once drawn, the
    // element's own box (which a rename field may have grown) is fitted.
    view.reveal(index);
    focus.focusWhenDrawn(request.id, view.fit);
  }, [request]);
}
