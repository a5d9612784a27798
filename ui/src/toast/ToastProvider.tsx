import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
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

const ToastContext = createContext<ToastContextValue | null>(null);
const ToastStoreContext = createContext<ToastStore | null>(null);

/** Holds the page's toasts; encloses the whole application. */
export function ToastProvider({ children }: { children?: ReactNode }) {
  const [store] = useState(() => createToastStore());
  useEffect(() => () => store.dispose(), [store]);
  const value = useMemo<ToastContextValue>(() => ({ addToast: store.addToast, dismissToast: store.dismissToast }), [store]);
  return (
    <ToastStoreContext.Provider value={store}>
      <ToastContext.Provider value={value}>{children}</ToastContext.Provider>
    </ToastStoreContext.Provider>
  );
}

/** The toasts shown now, newest last; the caller is drawn again when they change. */
export function useToasts(): readonly Toast[] {
  const store = useContext(ToastStoreContext);
  if (!store) throw new Error("useToasts must be used within ToastProvider");
  return useSyncExternalStore(store.subscribe, store.getToasts, store.getToasts);
}

export function useToast(): ToastContextValue {
  const value = useContext(ToastContext);
  if (!value) throw new Error("useToast must be used within ToastProvider");
  return value;
}
