import { describe, expect, it } from "vitest";

import { CardRowOrder, compareTransferRows, notDownloadedText, progressBarProps, retryableCount, transferMetaText } from "../../src/transfers/drawerModel";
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

  it.each([
    [undefined, ""],
    [0, ""],
    [1, " · 1 not downloaded"],
    [2, " · 2 not downloaded"],
  ])("a card whose batch left %j out adds %j", (count, text) => {
    expect(notDownloadedText(count)).toBe(text);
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

  it("sorts a card's rows as compareTransferRows does, also after names and states change", () => {
    let seed = 7;
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31), seed % n);
    const names = ["b", "B", "á", "a", "z", "Ä", "clip 10", "clip 9"];
    const states = ["running", "queued", "completed", "failed", "paused"];
    const make = () =>
      Array.from({ length: 300 }, (_, i) =>
        row({ id: `t${rnd(1000)}-${i}`, fileName: names[rnd(names.length)], state: states[rnd(states.length)], transferredBytes: rnd(4) * 512 }),
      );
    const order = new CardRowOrder();
    let rows = make();
    for (let round = 0; round < 3; round++) {
      expect(order.sort(rows).map((r) => r.id)).toEqual([...rows].sort(compareTransferRows).map((r) => r.id));
      // Progress moves and one file is renamed: the cached name order must follow.
      rows = rows.map((r, i) => (i % 7 === 0 ? { ...r, transferredBytes: 2048, state: "completed" } : r));
      rows[3] = { ...rows[3], fileName: "0 first" };
    }
    expect(order.sort(rows.slice(0, 10)).map((r) => r.id)).toEqual(rows.slice(0, 10).sort(compareTransferRows).map((r) => r.id));
  });

  it("keeps a card's order right while a few rows at a time move, as progress events move them", () => {
    let seed = 3;
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31), seed % n);
    const names = ["b", "B", "á", "a", "z", "Ä", "clip 10", "clip 9"];
    let rows = Array.from({ length: 400 }, (_, i) =>
      row({ id: `t${i}`, fileName: names[rnd(names.length)], state: i < 20 ? "running" : "queued", transferredBytes: 0 }),
    );
    const order = new CardRowOrder();
    for (let round = 0; round < 60; round++) {
      expect(order.sort(rows).map((r) => r.id)).toEqual([...rows].sort(compareTransferRows).map((r) => r.id));
      // Events: a few rows gain bytes (some only within the same rounded
      // percent), finish, fail or start; sometimes none of them moves.
      rows = rows.slice();
      for (let k = rnd(6); k > 0; k--) {
        const i = rnd(rows.length);
        const r = rows[i];
        const step = rnd(4);
        rows[i] =
          step === 0
            ? { ...r, state: "completed", transferredBytes: r.totalBytes }
            : step === 1
              ? { ...r, state: "Running", transferredBytes: Math.min(r.totalBytes, r.transferredBytes + rnd(700)) }
              : step === 2
                ? { ...r, speedBps: rnd(1000) }
                : { ...r, state: "failed" };
      }
    }
    // The same rows again answer the same order; a removed row is gone from it.
    expect(order.sort(rows)).toBe(order.sort(rows));
    const fewer = rows.filter((_, i) => i !== 5);
    expect(order.sort(fewer).map((r) => r.id)).toEqual([...fewer].sort(compareTransferRows).map((r) => r.id));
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
