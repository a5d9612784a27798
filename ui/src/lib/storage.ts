// Local and session storage that never fails: storage that cannot be reached
// counts as empty, and failed writes and removals are ignored.

type Area = "local" | "session";

function area(which: Area): Storage | undefined {
  try {
    if (which === "local") return typeof localStorage === "undefined" ? undefined : localStorage;
    return typeof sessionStorage === "undefined" ? undefined : sessionStorage;
  } catch {
    return undefined;
  }
}

export function readStored(key: string, which: Area = "local"): string | null {
  try {
    return area(which)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string, which: Area = "local"): void {
  try {
    area(which)?.setItem(key, value);
  } catch {
    // A full or blocked storage keeps the old value; nothing to report.
  }
}

export function removeStored(key: string, which: Area = "local"): void {
  try {
    area(which)?.removeItem(key);
  } catch {
    // As above.
  }
}
