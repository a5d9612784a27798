// The page-wide list of toasts and the timers that remove them.

export type ToastVariant = "info" | "success" | "warning" | "error";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: string;
  message: string;
  variant: ToastVariant;
  action?: ToastAction;
  timeout: number;
}

export const ERROR_TOAST_TIMEOUT_MS = 8000;
export const TOAST_TIMEOUT_MS = 5000;

/** The most characters a toast shows: a few lines, so that no toast grows past the window. */
export const TOAST_TEXT_LIMIT = 300;

/**
 * A toast's text as shown: one longer than `limit` characters is cut at the
 * end of a word (or, without a space near the limit, mid-word) and marked
 * with "…". The program's log keeps the whole text of a command's failure.
 */
export function shownToastText(message: string, limit = TOAST_TEXT_LIMIT): string {
  if (message.length <= limit) return message;
  const chars = Array.from(message);
  if (chars.length <= limit) return message;
  let cut = chars.slice(0, limit - 1).join("");
  const space = cut.lastIndexOf(" ");
  if (space >= cut.length * 0.6) cut = cut.slice(0, space);
  return `${cut.trimEnd()}…`;
}

// Ids count up for the whole page load, across providers, so an id is never
// given out twice.
let toastCounter = 0;

export interface TimerApi {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

const realTimers: TimerApi = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface ToastStore {
  getToasts(): readonly Toast[];
  subscribe(listener: () => void): () => void;
  addToast(message: string, variant?: ToastVariant, action?: ToastAction): void;
  dismissToast(id: string): void;
  /** Cancels every pending timer; the store is not used afterwards. */
  dispose(): void;
}

export function createToastStore(timers: TimerApi = realTimers): ToastStore {
  let toasts: readonly Toast[] = [];
  const pending = new Map<string, unknown>();
  const listeners = new Set<() => void>();

  const publish = (next: readonly Toast[]) => {
    toasts = next;
    for (const listener of [...listeners]) listener();
  };

  const remove = (id: string) => {
    if (toasts.some((t) => t.id === id)) publish(toasts.filter((t) => t.id !== id));
  };

  return {
    getToasts: () => toasts,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    addToast(message, variant = "info", action) {
      toastCounter += 1;
      const id = `toast-${toastCounter}`;
      const timeout = variant === "error" ? ERROR_TOAST_TIMEOUT_MS : TOAST_TIMEOUT_MS;
      const toast: Toast = action ? { id, message, variant, action, timeout } : { id, message, variant, timeout };
      publish([...toasts, toast]);
      pending.set(
        id,
        timers.setTimeout(() => {
          pending.delete(id);
          remove(id);
        }, timeout),
      );
    },
    dismissToast(id) {
      if (pending.has(id)) {
        timers.clearTimeout(pending.get(id));
        pending.delete(id);
      }
      remove(id);
    },
    dispose() {
      for (const handle of pending.values()) timers.clearTimeout(handle);
      pending.clear();
      listeners.clear();
    },
  };
}
