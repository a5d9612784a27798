import { classNames } from "./classNames";

export type ProgressVariant = "default" | "success" | "error" | "cancelled" | "upload" | "download";

export interface TransferProgressBarProps {
  value: number;
  max?: number;
  variant?: ProgressVariant;
  className?: string;
  indeterminate?: boolean;
  label?: string;
}

/** Fill width in percent: value / max, within 0..100; 0 when max is not positive. */
export function progressPercent(value: number, max: number): number {
  if (!(max > 0) || !Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, (value / max) * 100));
}

export function TransferProgressBar({
  value,
  max = 100,
  variant = "default",
  className,
  indeterminate = false,
  label = "Transfer progress",
}: TransferProgressBarProps) {
  const now = Math.min(Math.max(value, 0), Math.max(max, 0));
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={max}
      aria-valuenow={indeterminate ? undefined : now}
      className={classNames(
        "progress-bar",
        variant !== "default" && `progress-bar-${variant}`,
        indeterminate && "progress-bar-indeterminate",
        className,
      )}
    >
      <div
        className="progress-bar-fill"
        style={indeterminate ? undefined : { width: `${progressPercent(value, max)}%` }}
      />
    </div>
  );
}
