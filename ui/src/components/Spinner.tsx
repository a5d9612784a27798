import { classNames } from "./classNames";

export function Spinner({ size = "md", className }: { size?: "sm" | "md"; className?: string }) {
  return <span className={classNames("spinner", `spinner-${size}`, className)} role="status" aria-label="Loading" />;
}
