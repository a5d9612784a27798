import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { createToastStore, type Toast, type ToastAction, type ToastVariant } from "./toastStore";

export interface ToastContextValue {
  toasts: readonly Toast[];
  addToast: (message: string, variant?: ToastVariant, action?: ToastAction) => void;
  dismissToast: (id: string) => void;
}

const ToastContext = createContext<ToastContextValue | null>(null);

/** Holds the page's toasts; encloses the whole application. */
export function ToastProvider({ children }: { children?: ReactNode }) {
  const [store] = useState(() => createToastStore());
  useEffect(() => () => store.dispose(), [store]);
  const toasts = useSyncExternalStore(store.subscribe, store.getToasts, store.getToasts);
  const value = useMemo<ToastContextValue>(
    () => ({ toasts, addToast: store.addToast, dismissToast: store.dismissToast }),
    [toasts, store],
  );
  return <ToastContext.Provider value={value}>{children}</ToastContext.Provider>;
}

export function useToast(): ToastContextValue {
  const value = useContext(ToastContext);
  if (!value) throw new Error("useToast must be used within ToastProvider");
  return value;
}
