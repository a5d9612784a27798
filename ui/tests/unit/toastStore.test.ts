import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createToastStore, type ToastStore, shownToastText, TOAST_TEXT_LIMIT } from "../../src/toast/toastStore";

const idNumber = (id: string) => Number(id.replace(/^toast-/, ""));

describe("toast store", () => {
  let store: ToastStore;
  beforeEach(() => {
    vi.useFakeTimers();
    store = createToastStore();
  });
  afterEach(() => {
    store.dispose();
    vi.useRealTimers();
  });

  it("gives consecutive ids in order and keeps an error 3 s longer than an info", () => {
    store.addToast("Queued 3 files");
    store.addToast("Upload failed", "error");
    const [info, error] = store.getToasts();
    expect(info).toMatchObject({ message: "Queued 3 files", variant: "info", timeout: 5000 });
    expect(error).toMatchObject({ message: "Upload failed", variant: "error", timeout: 8000 });
    expect(info.id).toMatch(/^toast-\d+$/);
    expect(idNumber(error.id)).toBe(idNumber(info.id) + 1);

    vi.advanceTimersByTime(4999);
    expect(store.getToasts()).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(store.getToasts().map((t) => t.id)).toEqual([error.id]);
    vi.advanceTimersByTime(2999);
    expect(store.getToasts()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(store.getToasts()).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("never reuses an id, also across stores", () => {
    store.addToast("a");
    const other = createToastStore();
    other.addToast("b");
    store.addToast("c");
    const ids = [...store.getToasts(), ...other.getToasts()].map((t) => idNumber(t.id));
    expect(new Set(ids).size).toBe(3);
    other.dispose();
  });

  it("dismissing cancels the pending timer; dismissing after expiry changes nothing", () => {
    store.addToast("one", "success");
    store.addToast("two", "warning");
    const [one, two] = store.getToasts();
    store.dismissToast(one.id);
    expect(store.getToasts()).toEqual([two]);
    expect(vi.getTimerCount()).toBe(1);

    vi.advanceTimersByTime(5000);
    expect(store.getToasts()).toEqual([]);
    const listener = vi.fn();
    store.subscribe(listener);
    store.dismissToast(two.id);
    store.dismissToast("toast-unknown");
    expect(listener).not.toHaveBeenCalled();
  });

  it("keeps an action and removes an action toast by its timer like any other", () => {
    const onClick = vi.fn();
    store.addToast("Transfer failed", "warning", { label: "Retry", onClick });
    expect(store.getToasts()[0].action).toEqual({ label: "Retry", onClick });
    vi.advanceTimersByTime(5000);
    expect(store.getToasts()).toEqual([]);
  });

  it("publishes a new list only on change and keeps the old list intact", () => {
    const listener = vi.fn();
    store.subscribe(listener);
    store.addToast("a");
    const first = store.getToasts();
    store.addToast("b");
    expect(first).toHaveLength(1);
    expect(store.getToasts()).not.toBe(first);
    expect(listener).toHaveBeenCalledTimes(2);
    expect(store.getToasts()).toBe(store.getToasts());
  });

  it("shows equal messages separately, without a limit", () => {
    for (let i = 0; i < 25; i++) store.addToast("Same");
    expect(store.getToasts()).toHaveLength(25);
  });

  it("dispose cancels every pending timer", () => {
    store.addToast("a");
    store.addToast("b", "error");
    store.dispose();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("shownToastText", () => {
  const words = (n: number) => Array.from({ length: n }, (_, i) => `word${i}`).join(" ");
  it.each<[string, string, (shown: string) => void]>([
    ["a short text", "Could not cancel this job", (shown) => expect(shown).toBe("Could not cancel this job")],
    ["a text of the limit", "a".repeat(TOAST_TEXT_LIMIT), (shown) => expect(shown).toBe("a".repeat(TOAST_TEXT_LIMIT))],
    // A backend's token quoted whole: cut mid-token.
    ["a token of 4,001 characters", `cursor ${"Q".repeat(4001)}`, (shown) => {
      expect(Array.from(shown)).toHaveLength(TOAST_TEXT_LIMIT);
      expect(shown).toMatch(/^cursor Q+…$/);
    }],
    ["words", words(200), (shown) => {
      expect(shown.length).toBeLessThanOrEqual(TOAST_TEXT_LIMIT);
      expect(shown).toMatch(/ word\d+…$/);
      expect(words(200).startsWith(shown.slice(0, -1))).toBe(true);
    }],
    // Characters beyond the basic plane count as one and are never split.
    ["emoji", "📁".repeat(TOAST_TEXT_LIMIT + 1), (shown) => expect(shown).toBe(`${"📁".repeat(TOAST_TEXT_LIMIT - 1)}…`)],
    ["emoji within the limit", "📁".repeat(TOAST_TEXT_LIMIT), (shown) => expect(shown).toBe("📁".repeat(TOAST_TEXT_LIMIT))],
  ])("%s", (_what, message, check) => {
    check(shownToastText(message));
  });
});
