import type { ComponentPropsWithRef } from "react";
import { classNames } from "./classNames";

export type ButtonVariant = "primary" | "secondary" | "ghost";
export type ButtonSize = "sm" | "md" | "lg";

export interface ButtonProps extends ComponentPropsWithRef<"button"> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  /** The button holds only an icon. */
  icon?: boolean;
}

export function Button({
  variant = "secondary",
  size = "md",
  icon = false,
  className,
  type = "button",
  ...rest
}: ButtonProps) {
  return (
    <button
      type={type}
      className={classNames("btn", `btn-${variant}`, size !== "md" && `btn-${size}`, icon && "btn-icon", className)}
      {...rest}
    />
  );
}
