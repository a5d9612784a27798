// The ids the page gives its requests (a listing, a download batch), by
// which it later asks the program about one or cancels it. The program
// outlives a reload of the page and remembers ids for a while (a cancel that
// came before its listing, a batch still checking its folder), so each id is
// unique within this page load and apart from those of an earlier load.
const PAGE_LOAD = Math.random().toString(36).slice(2, 10);
let issued = 0;

/** A new request id, e.g. `listing-k3j9x2ab-7` for `kind` "listing". */
export function nextRequestId(kind: string): string {
  issued += 1;
  return `${kind}-${PAGE_LOAD}-${issued}`;
}
