import { afterEach, describe, expect, it, vi } from "vitest";
import { subscribeDeepLinkError, subscribeDeepLinkOpen, subscribeTransferProgress } from "../../src/lib/events";
import { SHELL_IPC_GLOBAL } from "../../src/lib/shellIpc";
import { installFakeShell } from "./fakeShell";

afterEach(() => vi.unstubAllGlobals());

describe("event subscriptions", () => {
  it("delivers payloads until unsubscribed", async () => {
    const shell = installFakeShell();
    const seen: unknown[] = [];
    const stop = await subscribeTransferProgress((e) => seen.push(e));
    const progress = { transfer_id: "t1", state: "Running", bytes_transferred: 5, total_bytes: 10 };
    shell.emit("transfer-progress", progress);
    shell.emit("deep-link-open", { rawUrl: "x" });
    expect(seen).toEqual([progress]);

    stop();
    stop(); // a second call must not unlisten twice
    await Promise.resolve();
    expect(shell.unlisten).toHaveBeenCalledTimes(1);
    const id = await shell.listen.mock.results[0].value;
    expect(shell.unlisten).toHaveBeenCalledWith("transfer-progress", id);
    expect(shell.listenerCount("transfer-progress")).toBe(0);
    shell.emit("transfer-progress", progress);
    expect(seen).toHaveLength(1);
  });

  it("passes deep-link intents and fills in missing error fields", async () => {
    const shell = installFakeShell();
    const opened: unknown[] = [];
    const errors: Array<[string, string]> = [];
    await subscribeDeepLinkOpen((i) => opened.push(i));
    await subscribeDeepLinkError((rawUrl, reason) => errors.push([rawUrl, reason]));
    shell.emit("deep-link-open", { action: "room", rawUrl: "tessellane://room?slug=a" });
    shell.emit("deep-link-error", { rawUrl: "tessellane://nope", reason: "unknown action 'nope'" });
    shell.emit("deep-link-error", {});
    shell.emit("deep-link-error", null);
    expect(opened).toEqual([{ action: "room", rawUrl: "tessellane://room?slug=a" }]);
    expect(errors).toEqual([
      ["tessellane://nope", "unknown action 'nope'"],
      ["", "Unknown error"],
      ["", "Unknown error"],
    ]);
  });

  it("resolves to a harmless function when listening fails or there is no shell", async () => {
    const outside = await subscribeTransferProgress(() => {});
    expect(() => outside()).not.toThrow();

    vi.stubGlobal("window", {
      [SHELL_IPC_GLOBAL]: {
        invoke: async () => null,
        listen: async () => {
          throw new Error("plugin:event|listen not allowed");
        },
        unlisten: async () => {},
      },
    });
    const refused = await subscribeDeepLinkOpen(() => {});
    expect(() => refused()).not.toThrow();
  });
});
