import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { createToastStore, type Toast, type ToastAction, type ToastStore, type ToastVariant } from "./toastStore";

/**
 * Adding and dismissing toasts. The value keeps its identity for the
 * provider's life: a toast shown or gone draws again only what shows the
 * toasts (`useToasts`), not every screen that may show one.
 */
export interface ToastContextValue {
  addToast: (message: string, variant?: ToastVariant, action?: ToastAction) => void;
  dismissToast: (id: string) => void;
}

const ToastContext = createContext<ToastStore | null>(null);

/** Holds the page's toasts; encloses the whole application. */
export function ToastProvider({ children }: { children?: ReactNode }) {
  const [store] = useState(() => createToastStore());
  useEffect(() => () => store.dispose(), [store]);
  return <ToastContext.Provider value={store}>{children}</ToastContext.Provider>;
}

function useStore(hook: string): ToastStore {
  const store = useContext(ToastContext);
  if (!store) throw new Error(`${hook} must be used within ToastProvider`);
  return store;
}

/** The toasts shown now, newest last; the caller is drawn again when they change. */
export function useToasts(): readonly Toast[] {
  const store = useStore("useToasts");
  return useSyncExternalStore(store.subscribe, store.getToasts, store.getToasts);
}

export function useToast(): ToastContextValue {
  return useStore("useToast");
}
