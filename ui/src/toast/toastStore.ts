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
