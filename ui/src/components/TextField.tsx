import type { ComponentPropsWithRef, ReactNode } from "react";
import { classNames } from "./classNames";

export interface TextFieldProps extends ComponentPropsWithRef<"input"> {
  label?: string;
  icon?: ReactNode;
}

/** The id a labelled field gets when none is given: "input-" and the label, lower-cased, blanks as hyphens. */
export function textFieldId(label: string): string {
  return `input-${label.toLowerCase().replace(/\s+/g, "-")}`;
}

export function TextField({ label, icon, className, id, ref, ...rest }: TextFieldProps) {
  const inputId = label ? (id ?? textFieldId(label)) : id;
  const input = (
    <input
      ref={ref}
      id={inputId}
      className={classNames("input", icon != null && "input-with-icon", className)}
      {...rest}
    />
  );
  const field =
    icon != null ? (
      <div className="input-wrap">
        <span className="input-icon" aria-hidden="true">
          {icon}
        </span>
        {input}
      </div>
    ) : (
      input
    );
  if (!label) return field;
  return (
    <div className="input-group">
      <label className="input-label" htmlFor={inputId}>
        {label}
      </label>
      {field}
    </div>
  );
}
