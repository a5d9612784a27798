import type { ReactNode } from "react";
import { classNames } from "./classNames";

export type BadgeVariant = "default" | "success" | "error" | "warning" | "info";

export function Badge({
  variant = "default",
  className,
  children,
}: {
  variant?: BadgeVariant;
  className?: string;
  children?: ReactNode;
}) {
  return <span className={classNames("badge", `badge-${variant}`, className)}>{children}</span>;
}

const STATES: Record<string, { variant: BadgeVariant; text: string }> = {
  completed: { variant: "success", text: "Completed" },
  complete: { variant: "success", text: "Completed" },
  failed: { variant: "error", text: "Failed" },
  error: { variant: "error", text: "Failed" },
  paused: { variant: "warning", text: "Paused" },
  mixed: { variant: "warning", text: "Mixed" },
  preparing: { variant: "info", text: "Preparing" },
  finalizing: { variant: "info", text: "Finalizing" },
  cancelled: { variant: "default", text: "Cancelled" },
  canceled: { variant: "default", text: "Cancelled" },
  uploading: { variant: "info", text: "Uploading" },
  downloading: { variant: "info", text: "Running" },
  running: { variant: "info", text: "Running" },
  queued: { variant: "default", text: "Queued" },
};

/** A transfer or job state as a badge; the state may come in any letter case. */
export function StateBadge({ state }: { state: string }) {
  const known = Object.hasOwn(STATES, state.toLowerCase()) ? STATES[state.toLowerCase()] : undefined;
  return <Badge variant={known?.variant ?? "default"}>{known?.text ?? state}</Badge>;
}
