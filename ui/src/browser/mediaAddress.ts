// Which backend-given media addresses (thumbnails, previews) the page loads.
//
// An <img> or <video> source is a GET the page sends on its own, so an
// address handed out by a hostile backend could aim the page at services of
// this computer or of the local network. The page therefore loads media only
// from https addresses or from the backend's own origin, and from a loopback
// or private address only when the backend itself is there: a development
// backend on this computer may point at https storage on this computer, a
// backend elsewhere may not point at anything here.

type Locality = "loopback" | "private" | "public";

const IPV4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

function ipv4Locality(a: number, b: number): Locality {
  if (a === 127 || a === 0) return "loopback";
  if (a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254)) return "private";
  if (a === 100 && b >= 64 && b <= 127) return "private"; // shared address space of carrier NAT
  return "public";
}

function ipv6Locality(inner: string): Locality {
  // The URL parser writes IPv6 hosts compressed and lower-case.
  if (inner === "::1" || inner === "::") return "loopback";
  const mapped = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(inner);
  if (mapped) {
    const high = parseInt(mapped[1], 16);
    return ipv4Locality(high >> 8, high & 0xff);
  }
  const first = parseInt(inner.split(":")[0] || "0", 16);
  if ((first & 0xfe00) === 0xfc00 || (first & 0xffc0) === 0xfe80) return "private"; // unique local, link-local
  return "public";
}

/** Where a URL-parsed host name points: this computer, a local network, or elsewhere. */
export function hostLocality(hostname: string): Locality {
  const host = hostname.toLowerCase().replace(/\.$/, "");
  if (host === "localhost" || host.endsWith(".localhost")) return "loopback";
  if (host.endsWith(".local")) return "private";
  if (host.startsWith("[") && host.endsWith("]")) return ipv6Locality(host.slice(1, -1));
  const v4 = IPV4.exec(host);
  if (v4) return ipv4Locality(Number(v4[1]), Number(v4[2]));
  return "public";
}

/**
 * The address to load a backend-given image or preview from, or null when the
 * page must not load it: only https addresses and the backend's own origin,
 * never a loopback address unless the backend is on this computer, and never
 * a private-network address unless the backend is on this computer or that
 * network.
 */
export function allowedMediaUrl(address: string | null | undefined, backendOrigin: string): string | null {
  if (typeof address !== "string" || address.trim() === "") return null;
  let url: URL;
  try {
    url = new URL(address.trim());
  } catch {
    return null;
  }
  let backend: URL | null = null;
  try {
    backend = new URL(backendOrigin);
  } catch {
    backend = null;
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return null;
  const where = hostLocality(url.hostname);
  const backendWhere = backend ? hostLocality(backend.hostname) : "public";
  if (where === "loopback" && backendWhere !== "loopback") return null;
  if (where === "private" && backendWhere === "public") return null;
  if (url.username !== "" || url.password !== "") return null;
  const ownOrigin = backend !== null && url.origin === backend.origin;
  if (url.protocol !== "https:" && !ownOrigin) return null;
  return url.href;
}
