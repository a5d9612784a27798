// The shell's file-drop events: it handles file drags over the window itself
// (the page cannot read local paths of dropped files) and tells the page.
import { shellIpc } from "../lib/shellIpc";
import type { Unsubscribe } from "../lib/events";
import { droppedPaths } from "./browserView";

export interface DropHandlers {
  onEnter: () => void;
  onOver: () => void;
  onDrop: (paths: string[]) => void;
  onLeave: () => void;
}

export const DROP_EVENTS = ["drag-enter", "drag-over", "drag-drop", "drag-leave"] as const;

/** Subscribes to the four drop events; resolves to one function that ends all of them. Never fails. */
export async function subscribeFileDrops(handlers: DropHandlers): Promise<Unsubscribe> {
  let ipc;
  try {
    ipc = shellIpc();
  } catch {
    return () => {};
  }
  const route: Record<(typeof DROP_EVENTS)[number], (payload: unknown) => void> = {
    "drag-enter": () => handlers.onEnter(),
    "drag-over": () => handlers.onOver(),
    "drag-drop": (payload) => handlers.onDrop(droppedPaths(payload)),
    "drag-leave": () => handlers.onLeave(),
  };
  const made: Array<[string, number]> = [];
  await Promise.all(
    DROP_EVENTS.map(async (event) => {
      try {
        made.push([event, await ipc.listen(event, route[event])]);
      } catch {
        // Without this event the overlay just does not show for it.
      }
    }),
  );
  return () => {
    for (const [event, id] of made.splice(0)) ipc.unlisten(event, id).catch(() => undefined);
  };
}
