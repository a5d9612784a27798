// How fast each job moves, from the bytes the page saw its rows gain: the
// bytes of the last RATE_WINDOW_MS, files that finished meanwhile included.
// A row's own speed (from its progress events) says nothing of a file that
// went up in one step, and a folder of small files is made of such; counted
// here, a job of 10,000 files of 1 KiB shows the rate it really moves at and
// the time it has left. A job shows no rate ("Idle") only once nothing of it
// moved for a whole window.
//
// What the page shows changes at most once a RATE_SHOWN_MS (`shown`): a
// figure that changes at every drawing cannot be read, and every change of
// it is a page drawn again.
//
//   const meter = new RateMeter();
//   meter.add("job-1", 1024, now);        // a row of job-1 gained 1 KiB
//   meter.rate("job-1", now + 500);       // bytes per second over the window
//   meter.shown("job-1", now + 500);      // the same, held for RATE_SHOWN_MS
//   meter.moving(now + 5_000);            // false: the window has passed

/** Bytes are counted over this long a window (ms). */
export const RATE_WINDOW_MS = 4_000;
/**
 * A rate is worked out over at least this long (ms), so the first bytes
 * after a quiet spell do not read as a burst, however close they came.
 */
export const RATE_MIN_SPAN_MS = 1_000;
/** Bytes are added up in slots of this long (ms); a window holds a few of them. */
const SLOT_MS = 250;
/** A shown rate is worked out again once this long (ms) has passed. */
export const RATE_SHOWN_MS = 1_000;

interface Series {
  /** Start of each slot (ms, a multiple of SLOT_MS), oldest first; the bytes in it, and when the last of them came. */
  starts: number[];
  bytes: number[];
  lasts: number[];
  /** When this job began to move again after a window without bytes. */
  since: number;
}

export class RateMeter {
  private series = new Map<string, Series>();
  /** The rates shown since `shownAt`, by key. */
  private shownRates = new Map<string, number>();
  private shownAt = Number.NEGATIVE_INFINITY;

  /** `bytes` of `key`'s rows moved at `now`; nothing for bytes that are not a positive count. */
  add(key: string, bytes: number, now: number): void {
    if (!(bytes > 0) || !Number.isFinite(bytes) || !Number.isFinite(now)) return;
    // A job shown still shows its rate at the next look, not a second later.
    if (this.shownRates.get(key) === 0) this.shownRates.delete(key);
    const slot = Math.floor(now / SLOT_MS) * SLOT_MS;
    let s = this.live(key, now);
    if (s === undefined) {
      s = { starts: [], bytes: [], lasts: [], since: now };
      this.series.set(key, s);
    }
    const last = s.starts.length - 1;
    if (last >= 0 && s.starts[last] === slot) {
      s.bytes[last] += bytes;
      s.lasts[last] = now;
    } else {
      s.starts.push(slot);
      s.bytes.push(bytes);
      s.lasts.push(now);
    }
  }

  /** `key`'s bytes per second over the window ending at `now`; 0 when nothing moved in it. */
  rate(key: string, now: number): number {
    const s = this.live(key, now);
    if (s === undefined) return 0;
    let sum = 0;
    for (const b of s.bytes) sum += b;
    // The bytes counted came from the oldest slot kept (or since the job
    // began to move, if later) until now.
    const span = Math.max(RATE_MIN_SPAN_MS, now - Math.max(s.since, s.starts[0]));
    return (sum * 1000) / span;
  }

  /**
   * `rate` as the page shows it: worked out again once RATE_SHOWN_MS has
   * passed since the shown rates were last worked out (or the clock went
   * back), and at once for a job that was still and has moved since.
   */
  shown(key: string, now: number): number {
    if (now - this.shownAt >= RATE_SHOWN_MS || now < this.shownAt) {
      this.shownRates.clear();
      this.shownAt = now;
    }
    let r = this.shownRates.get(key);
    if (r === undefined) {
      r = this.rate(key, now);
      this.shownRates.set(key, r);
    }
    return r;
  }

  /** Whether some job's bytes are still in the window at `now`: its rate falls as time passes. */
  moving(now: number): boolean {
    for (const key of [...this.series.keys()]) if (this.live(key, now) !== undefined) return true;
    return false;
  }

  /**
   * `key`'s series with the slots whose bytes all came before the window
   * ending at `now` taken out; undefined (and forgotten) when none is left.
   * A slot's bytes count while any of them is in the window, and the span
   * they are divided by starts at the slot's start.
   */
  private live(key: string, now: number): Series | undefined {
    const s = this.series.get(key);
    if (s === undefined) return undefined;
    const from = now - RATE_WINDOW_MS;
    let drop = 0;
    while (drop < s.starts.length && s.lasts[drop] <= from) drop += 1;
    // A clock set back leaves slots ahead of it: they no longer mean "lately".
    const ahead = s.lasts.length > 0 && s.lasts[s.lasts.length - 1] > now;
    if (drop === s.starts.length || ahead) {
      this.series.delete(key);
      return undefined;
    }
    if (drop > 0) {
      s.starts.splice(0, drop);
      s.bytes.splice(0, drop);
      s.lasts.splice(0, drop);
    }
    return s;
  }
}
