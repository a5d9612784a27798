import { DEFAULT_SERVER_URL } from "../lib/serverUrl";
import { classNames } from "./classNames";

// The product word is drawn in two parts; the domain's top-level part follows
// in a muted colour. The host shown comes from the built-in default origin.
const WORD_PARTS = ["tessel", "lane"] as const;

export function serviceHost(): string {
  return new URL(DEFAULT_SERVER_URL).hostname;
}

export function domainSuffix(host: string): string {
  const dot = host.lastIndexOf(".");
  return dot >= 0 ? host.slice(dot) : "";
}

export function BrandWordmark({ compact = false, className }: { compact?: boolean; className?: string }) {
  const host = serviceHost();
  return (
    <span
      className={classNames("brand-wordmark", compact && "brand-wordmark-compact", className)}
      role="img"
      aria-label={host}
    >
      <span className="brand-wordmark-first">{WORD_PARTS[0]}</span>
      <span className="brand-wordmark-second">{WORD_PARTS[1]}</span>
      <span className="brand-wordmark-suffix">{domainSuffix(host)}</span>
    </span>
  );
}
