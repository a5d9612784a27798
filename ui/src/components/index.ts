export { Badge, StateBadge, type BadgeVariant } from "./Badge";
export { BrandWordmark } from "./BrandWordmark";
export { Button, type ButtonProps, type ButtonSize, type ButtonVariant } from "./Button";
export { Spinner } from "./Spinner";
export { TextField, type TextFieldProps } from "./TextField";
export { TransferProgressBar, type ProgressVariant, type TransferProgressBarProps } from "./TransferProgressBar";
export { useFocusTrap } from "./useFocusTrap";
export { useEscapeToClose } from "./useEscapeToClose";
