// The content security policy the desktop shell sends with every page. The
// text in config/app.json (shared with the program's build) is the policy for
// a backend elsewhere; for a backend on this computer over plain http the
// program adds that origin, and only it, to img-src and media-src
// (desktop/src/page_policy.cpp). This is the same rule, for the test server.
import { contentSecurityPolicy } from "../../../config/app.json";

export const PAGE_CSP: string = contentSecurityPolicy;

const MEDIA_DIRECTIVES = new Set(["img-src", "media-src"]);

/** The policy the program serves while `backendOrigin` is the backend in force. */
export function pagePolicy(backendOrigin?: string | null): string {
  let url: URL;
  try {
    url = new URL(backendOrigin ?? "");
  } catch {
    return PAGE_CSP;
  }
  // An IPv6 literal cannot be a host source; WebKit drops such a source.
  if (url.protocol !== "http:" || (url.hostname !== "localhost" && url.hostname !== "127.0.0.1")) return PAGE_CSP;
  return PAGE_CSP.split(";")
    .map((d) => (MEDIA_DIRECTIVES.has(d.trim().split(" ")[0]) ? `${d} ${url.origin}` : d))
    .join(";");
}
