// The dialog's asks of download_check_status while it waits for its batch:
// one every poll interval until the program answers a count (a batch says
// once how many files already in its folder it reads), then none; a batch
// the dialog stops waiting for is asked about no more.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DOWNLOAD_CHECK_POLL_MS, useDownloadCheck } from "../../src/main/useDownloadCheck";
import { installFakeShell, type FakeShell } from "./fakeShell";

// The hook runs outside a renderer: its effect runs at once, and its
// clean-up when the test ends the wait.
const effects = vi.hoisted(() => ({ cleanups: [] as (() => void)[] }));
vi.mock("react", () => ({
  useRef: <T>(current: T) => ({ current }),
  useEffect: (effect: () => void | (() => void)) => {
    const cleanup = effect();
    if (cleanup) effects.cleanups.push(cleanup);
  },
}));

const stopWaiting = () => effects.cleanups.splice(0).forEach((c) => c());
const asks = (shell: FakeShell) => shell.invoke.mock.calls.filter(([c]) => c === "download_check_status").length;

/** A shell that answers the asks in turn, the last answer from then on; an Error is a failed ask. */
function answering(...answers: unknown[]): FakeShell {
  let n = 0;
  return installFakeShell((command) => {
    if (command !== "download_check_status") return null;
    const answer = answers[Math.min(n++, answers.length - 1)];
    if (answer instanceof Error) throw answer.message;
    return answer;
  });
}

describe("useDownloadCheck", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    stopWaiting();
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("asks until a count comes, through nulls and failed asks, then never again", async () => {
    const shell = answering(null, new Error("no state"), { files: 0 }, { files: 120 }, { files: 120 }, null);
    const told: [string, number][] = [];
    useDownloadCheck("download-1", (id, files) => told.push([id, files]));
    expect(asks(shell)).toBe(0);
    for (let i = 1; i <= 4; i++) {
      await vi.advanceTimersByTimeAsync(DOWNLOAD_CHECK_POLL_MS);
      expect(asks(shell)).toBe(i);
    }
    expect(told).toEqual([["download-1", 120]]);
    // The batch reads its files for minutes yet: nothing more to ask.
    await vi.advanceTimersByTimeAsync(100 * DOWNLOAD_CHECK_POLL_MS);
    expect(asks(shell)).toBe(4);
    expect(told).toEqual([["download-1", 120]]);
  });

  it("asks nothing once the wait ends, even with an ask on its way", async () => {
    let answer!: (value: unknown) => void;
    const shell = installFakeShell(() => new Promise((resolve) => (answer = resolve)));
    const told: number[] = [];
    useDownloadCheck("download-2", (_, files) => told.push(files));
    await vi.advanceTimersByTimeAsync(DOWNLOAD_CHECK_POLL_MS);
    expect(asks(shell)).toBe(1);
    stopWaiting();
    answer({ files: 7 });
    await vi.advanceTimersByTimeAsync(10 * DOWNLOAD_CHECK_POLL_MS);
    expect(asks(shell)).toBe(1);
    expect(told).toEqual([]);
  });

  it("asks nothing while no batch is waited for", async () => {
    const shell = answering(null);
    useDownloadCheck(null, () => undefined);
    await vi.advanceTimersByTimeAsync(10 * DOWNLOAD_CHECK_POLL_MS);
    expect(asks(shell)).toBe(0);
  });
});
