import { beforeEach, describe, expect, it } from "vitest";

import {
  LEGACY_BANDWIDTH_KEY,
  TRANSFER_SETTINGS_KEY,
  formatLimitMegabytes,
  loadTransferSettings,
  normalizeTransferSettings,
  parseLimitMegabytes,
  pushTransferSettings,
} from "../../src/transfers/transferSettings";

// A minimal local storage for the node test environment.
class MemoryStorage {
  items = new Map<string, string>();
  getItem(k: string) {
    return this.items.has(k) ? this.items.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

let store: MemoryStorage;
beforeEach(() => {
  store = new MemoryStorage();
  (globalThis as { localStorage?: unknown }).localStorage = store;
});

describe("transfer settings", () => {
  it.each([
    [undefined, 5, 3, null, null],
    [{ maxConcurrentDownloads: null, maxConcurrentUploads: 7 }, 1, 3, null, null],
    [{ maxConcurrentDownloads: "2.5", maxConcurrentUploads: 0, downloadBandwidthLimitBps: " 1500.5 " }, 3, 1, 1501, null],
    [{ maxConcurrentDownloads: 99, uploadBandwidthLimitBps: -5, downloadBandwidthLimitBps: "abc" }, 64, 3, null, null],
    [{ maxConcurrentDownloads: "0x10", maxConcurrentUploads: "" }, 5, 1, null, null],
  ])("normalises %j", (value, downloads, uploads, down, up) => {
    expect(normalizeTransferSettings(value)).toEqual({
      maxConcurrentDownloads: downloads,
      maxConcurrentUploads: uploads,
      downloadBandwidthLimitBps: down,
      uploadBandwidthLimitBps: up,
    });
  });

  it("formats and parses megabytes per second", () => {
    expect(formatLimitMegabytes(null)).toBe("0");
    expect(formatLimitMegabytes(5_000_000)).toBe("5");
    expect(formatLimitMegabytes(1_250_000)).toBe("1.3");
    expect(formatLimitMegabytes(500_000)).toBe("0.5");
    expect(parseLimitMegabytes("1.3")).toBe(1_300_000);
    expect(parseLimitMegabytes("0.5")).toBe(500_000);
    expect(parseLimitMegabytes("20000")).toBe(10_000_000_000);
    for (const t of ["", "0", "-1", "abc"]) expect(parseLimitMegabytes(t)).toBeNull();
  });

  it("loads the stored record, else the older single limit, else the defaults", () => {
    expect(loadTransferSettings().maxConcurrentDownloads).toBe(5);
    store.setItem(LEGACY_BANDWIDTH_KEY, "500000");
    expect(loadTransferSettings()).toMatchObject({ downloadBandwidthLimitBps: 500_000, uploadBandwidthLimitBps: 500_000 });
    store.setItem(TRANSFER_SETTINGS_KEY, "{not json");
    expect(loadTransferSettings().uploadBandwidthLimitBps).toBe(500_000);
    store.setItem(TRANSFER_SETTINGS_KEY, JSON.stringify({ maxConcurrentDownloads: null, maxConcurrentUploads: 7 }));
    expect(loadTransferSettings()).toEqual({
      maxConcurrentDownloads: 1,
      maxConcurrentUploads: 3,
      downloadBandwidthLimitBps: null,
      uploadBandwidthLimitBps: null,
    });
  });

  it("pushes normalised settings and stores what the program applied", async () => {
    store.setItem(LEGACY_BANDWIDTH_KEY, "500000");
    const calls: unknown[] = [];
    const applied = await pushTransferSettings(
      { maxConcurrentDownloads: 80, maxConcurrentUploads: 2, downloadBandwidthLimitBps: 0, uploadBandwidthLimitBps: 2e6 },
      async (command, args) => {
        calls.push([command, args]);
        return null;
      },
    );
    expect(calls).toEqual([
      ["set_transfer_settings", { settings: { maxConcurrentDownloads: 64, maxConcurrentUploads: 2, downloadBandwidthLimitBps: null, uploadBandwidthLimitBps: 2_000_000 } }],
    ]);
    expect(JSON.parse(store.getItem(TRANSFER_SETTINGS_KEY)!)).toEqual(applied);
    expect(Object.keys(applied)).toEqual(["maxConcurrentDownloads", "maxConcurrentUploads", "downloadBandwidthLimitBps", "uploadBandwidthLimitBps"]);
    expect(store.getItem(LEGACY_BANDWIDTH_KEY)).toBe("500000");
    await expect(
      pushTransferSettings(applied, async () => {
        throw new Error("refused");
      }),
    ).rejects.toThrow("refused");
  });
});
