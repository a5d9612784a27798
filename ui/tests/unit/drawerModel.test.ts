import { describe, expect, it } from "vitest";

import { compareTransferRows, progressBarProps, retryableCount, transferMetaText } from "../../src/transfers/drawerModel";
import type { TransferRow } from "../../src/transfers/transferModel";

function row(over: Partial<TransferRow>): TransferRow {
  return {
    id: "t1",
    jobId: "j1",
    fileName: "a.mov",
    state: "running",
    direction: "upload",
    transferredBytes: 0,
    totalBytes: 2048,
    speedBps: 0,
    etaSeconds: null,
    localPath: null,
    error: null,
    attempts: 0,
    ...over,
  };
}

describe("drawer texts and bars", () => {
  it.each([
    [{ state: "preparing" }, "Checking files…", { indeterminate: true, variant: "upload" }],
    [{ state: "Running" }, "0 B / 2.00 KB · Starting…", { indeterminate: true, variant: "upload" }],
    [{ state: "Finalizing", transferredBytes: 2048 }, "2.00 KB / 2.00 KB · Finishing…", { value: 100, variant: "upload" }],
    [{ state: "completed", direction: "download" as const }, "2.00 KB · Complete", { value: 100, variant: "success" }],
    [{ state: "failed", transferredBytes: 1024 }, "1.00 KB / 2.00 KB · Failed", { value: 50, variant: "error" }],
    [{ state: "canceled", transferredBytes: 1024 }, "1.00 KB / 2.00 KB · Cancelled", { value: 50, variant: "cancelled", indeterminate: false }],
    [{ state: "paused", direction: "download" as const, transferredBytes: 512 }, "512 B / 2.00 KB", { value: 25, variant: "download", indeterminate: false }],
  ])("%j", (over, meta, bar) => {
    const r = row(over);
    expect(transferMetaText(r).startsWith(meta)).toBe(true);
    expect(progressBarProps(r)).toMatchObject(bar);
  });

  it("orders unfinished rows first, then by progress, name and id", () => {
    const rows = [
      row({ id: "d", fileName: "b", state: "completed", transferredBytes: 2048 }),
      row({ id: "c", fileName: "B", transferredBytes: 0 }),
      row({ id: "b", fileName: "á", transferredBytes: 0 }),
      row({ id: "a", fileName: "z", transferredBytes: 1024 }),
    ];
    expect([...rows].sort(compareTransferRows).map((r) => r.id)).toEqual(["a", "b", "c", "d"]);
  });

  it("counts retryable rows without refused placeholders", () => {
    expect(
      retryableCount([
        row({ state: "failed" }),
        row({ state: "Error" }),
        row({ state: "paused", error: "Circuit Open" }),
        row({ state: "paused", error: "other" }),
        row({ id: "local-upload:failed:1:0:x", state: "failed" }),
      ]),
    ).toBe(3);
  });
});
