// The signed-in screen with the transfer drawer, the transfer settings
// dialog and the update banner, driven through the mock bridge.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { release, type MockBridgeOptions } from "./browser";
import { callsOf, finish, toastTexts, usePages } from "./pages";
import { shoot } from "./shots";

const pages = usePages({ reducedMotion: true });
const open = pages.open;

const settings = { serverUrl: "https://files.example.test", defaultServerUrl: "https://app.tessellane.io", isDefault: false };
const rooms = {
  rooms: [
    { id: "rs-aurora", roomId: "room-aurora", name: "Aurora Campaign", slug: "aurora", storageBackend: " R2 ", viewerCanUpload: true, viewerCanDownload: true, subroomName: null },
    { id: "rs-harbor", roomId: "room-harbor", name: "Harbor Documentary", slug: "harbor", storageBackend: "r2", viewerCanUpload: false, viewerCanDownload: true, subroomName: null },
  ],
};
const manifest = {
  files: [
    { id: "med-1", originalName: "README.txt", folderPath: "", fileSize: "1234", updatedAt: new Date().toISOString() },
    { id: "med-2", originalName: "A001_C001.mov", folderPath: "Footage/Day 1", fileSize: "3145851", updatedAt: new Date().toISOString() },
  ],
  folders: [{ path: "Footage" }, { path: "Footage/Day 1" }],
  hasMore: false,
};

// The page's bench trace counts each component's commits (src/lib/benchTrace.ts).
const tracing = (page: Page) =>
  page.addInitScript(() => {
    (window as unknown as Record<string, unknown>).__TESSELLANE_BENCH_TRACE__ = true;
  });
// Records every state the job card shows as it is drawn (its badge, its buttons and, with `active`, the
// drawer heading's count of what is active); the function returned reads the record.
const recordCard = async (page: Page, active: boolean) => {
  await page.evaluate((active) => {
    const w = window as unknown as { __cardLog: string[] };
    w.__cardLog = [];
    const note = () => {
      const el = document.querySelector(".transfer-job-card");
      if (!el) return;
      const parts = [el.querySelector(".transfer-job-header .badge")?.textContent, el.querySelector(".transfer-job-actions")?.textContent ?? ""];
      if (active) parts.push(document.querySelector(".transfer-drawer-heading small")?.textContent?.split(" · ")[0]);
      const shown = parts.join(" | ");
      if (w.__cardLog[w.__cardLog.length - 1] !== shown) w.__cardLog.push(shown);
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, active);
  return () => page.evaluate(() => (window as unknown as { __cardLog: string[] }).__cardLog);
};

const commitsOf = (page: Page) =>
  page.evaluate(() => {
    const log = (window as unknown as Record<string, { buckets: Record<string, Record<number, [number, number]>> } | undefined>)
      .__TESSELLANE_BENCH_TRACE_LOG__;
    const count = (name: string) => Object.values(log?.buckets[name] ?? {}).reduce((n, [, calls]) => n + calls, 0);
    return { screen: count("react:MainScreen"), browser: count("react:FileBrowser"), drawer: count("react:TransferDrawer") };
  });

const MB = 1_000_000;
const row = (id: string, jobId: string, kind: string, state: string, done: number, total: number, extra: Record<string, unknown> = {}) => ({
  id,
  jobId,
  kind,
  fileName: `${id}.mov`,
  state,
  transferredBytes: done,
  totalBytes: total,
  localPath: `/home/u/${id}.mov`,
  error: null,
  attempts: 0,
  ...extra,
});
const job = (id: string, kind: string, label: string, minutesAgo: number) => ({
  id,
  kind,
  roomId: "room-aurora",
  label,
  createdAt: new Date(Date.now() - minutesAgo * 60_000).toISOString(),
  updatedAt: new Date(Date.now() - minutesAgo * 60_000).toISOString(),
});

// One job in each state the drawer shows.
const queue = {
  transfers: [
    row("up-1", "j-run", "upload", "running", 4 * MB, 10 * MB),
    row("up-2", "j-run", "upload", "queued", 0, 8 * MB),
    row("dl-1", "j-pause", "download", "paused", 2 * MB, 6 * MB),
    row("dl-2", "j-fail", "download", "failed", 1 * MB, 5 * MB, { error: "Disk is full" }),
    row("dl-3", "j-fail", "download", "error", 0, 5 * MB, { error: "Checksum mismatch" }),
    row("up-3", "j-fin", "upload", "finalizing", 7 * MB, 7 * MB),
    row("up-4", "j-mixed", "upload", "completed", 3 * MB, 3 * MB),
    row("up-5", "j-mixed", "upload", "cancelled", 0, 3 * MB),
    row("dl-4", "j-done", "download", "completed", 2 * MB, 2 * MB),
  ],
  jobs: [
    job("j-run", "upload", "Day 1 rushes", 1),
    job("j-pause", "download", "Stills for review", 2),
    job("j-fail", "download", "Grade exports", 3),
    job("j-fin", "upload", "Audio stems", 4),
    job("j-mixed", "upload", "Dailies", 5),
    job("j-done", "download", "Call sheets", 6),
  ],
};

const signedIn = (extra: MockBridgeOptions = {}): MockBridgeOptions => ({
  ...extra,
  answers: {
    get_backend_settings: settings,
    restore_session: { restored: true, sessionType: "account", email: "demo@tessellane.test", resumedTransfers: 0 },
    list_rooms: rooms,
    list_manifest: manifest,
    ...extra.answers,
  },
});

describe("signed-in screen", () => {
  it("shows the sidebar with search, the session card and the first room", async () => {
    const o = await open(signedIn());
    const { page } = o;
    await page.locator(".file-browser").waitFor();
    expect(await page.locator(".download-sidebar-brand").textContent()).toContain("Glimmerhold");
    expect(await page.getByRole("button", { name: "Aurora Campaign" }).getAttribute("aria-pressed")).toBe("true");
    expect(await page.locator(".download-session-title").textContent()).toBe("demo@tessellane.test");
    expect(await page.locator(".download-session-kind").textContent()).toBe("Account");
    const search = page.getByLabel("Search rooms and share links");
    await search.fill("harb");
    expect(await page.locator(".download-room-count").textContent()).toBe("Showing 1 of 2 rooms");
    await search.fill("nothing here");
    expect(await page.locator(".download-room-list").textContent()).toBe("No rooms match your search.");
    await search.fill("");
    expect(await page.locator(".download-room-count").count()).toBe(0);

    // " R2 " offers uploads; Harbor is on r2 but the viewer may not upload.
    expect(await page.getByRole("button", { name: "Upload", exact: true }).count()).toBeGreaterThan(0);
    await page.getByRole("button", { name: "Harbor Documentary" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Upload", exact: true }).count()).toBe(0);
    await finish(o);
  });

  it("says when there are no rooms, and when a deep-linked room is not in the session", async () => {
    const o = await open(signedIn({ answers: { list_rooms: { rooms: [] } } }));
    const { page } = o;
    await expect.poll(() => page.locator(".download-room-list").textContent()).toBe("No rooms are available for this session.");
    expect(await page.locator(".download-empty-state").textContent()).toBe("Choose a room to browse media.");
    expect(await page.getByLabel("Search rooms and share links").count()).toBe(0);
    await page.evaluate(() =>
      (window as unknown as { __emitShellEvent: (e: string, p: unknown) => void }).__emitShellEvent("deep-link-open", {
        action: "room",
        slug: "missing",
        subroom: null,
        token: null,
        server: null,
        launchToken: null,
        mediaIds: [],
        rawUrl: "tessellane://room/missing",
      }),
    );
    await expect.poll(() => toastTexts(page)).toContain('Deep link room "missing" is not available in this session.');
    await finish(o);
  });

  it("reloads the listing once, shortly after a burst of finished uploads into the open room", async () => {
    const running = { transfers: [row("u1", "ju", "upload", "running", 1, 10), row("u2", "ju", "upload", "running", 1, 10)], jobs: [job("ju", "upload", "Two files", 0)] };
    const done = { transfers: [row("u1", "ju", "upload", "completed", 10, 10), row("u2", "ju", "upload", "completed", 10, 10)], jobs: [job("ju", "upload", "Two files", 0)] };
    // Each queue poll answers only when the test lets it, so the burst lands
    // after the listing count is taken however slowly the page runs.
    const o = await open({ ...signedIn({ sequence: { queue_status: [{ ok: running }, { ok: done }] } }), hold: ["queue_status"] });
    const { page } = o;
    await page.locator(".file-browser").waitFor();
    const refreshes = async () => (await callsOf(o, "list_manifest")).length;
    const polls = async () => (await callsOf(o, "queue_status")).length;
    await release(page, "queue_status");
    await expect.poll(() => page.locator(".transfer-job-card").count()).toBe(1);
    await expect.poll(() => page.locator(".file-browser .loading-skeleton").count()).toBe(0);
    const before = await refreshes();
    await release(page, "queue_status");
    await expect.poll(refreshes).toBe(before + 1);
    // Further polls answer the same completed rows: no more reloads.
    const answered = await polls();
    for (let i = 0; i < 3; i++) await release(page, "queue_status");
    await expect.poll(polls).toBeGreaterThanOrEqual(answered + 3);
    await page.waitForTimeout(300);
    expect(await refreshes()).toBe(before + 1);
    await finish(o);
  });

  it("waits with the reload while the room's uploads are still on their way, however long the page waits between completions", async () => {
    const rows = (...states: string[]) => ({ transfers: states.map((s, i) => row(`u${i}`, "ju", "upload", s, s === "completed" ? 10 : 1, 10)), jobs: [job("ju", "upload", "Three files", 0)] });
    const answers = [rows("running", "running", "queued"), rows("completed", "running", "queued"), rows("completed", "completed", "completed")];
    const o = await open({ ...signedIn({ sequence: { queue_status: answers.map((ok) => ({ ok })) } }), hold: ["queue_status"] });
    const { page } = o;
    await page.locator(".file-browser").waitFor();
    const refreshes = async () => (await callsOf(o, "list_manifest")).length;
    await release(page, "queue_status");
    await expect.poll(() => page.locator(".transfer-job-card").count()).toBe(1);
    await expect.poll(() => page.locator(".file-browser .loading-skeleton").count()).toBe(0);
    const before = await refreshes();
    // One file done, then nothing for well over the reload's delay: the
    // other two are still on their way, so the listing waits for them.
    await release(page, "queue_status");
    await expect.poll(() => page.locator(".transfer-job-meta").textContent()).toMatch(/^3 files · 12\.0 B \/ 30\.0 B/);
    await page.waitForTimeout(1_500);
    expect(await refreshes()).toBe(before);
    await release(page, "queue_status");
    await expect.poll(refreshes).toBe(before + 1);
    await finish(o);
  });
});

describe("transfer drawer", () => {
  it("shows a card per job state, failed rows with their error, and retries the stopped ones", async () => {
    const o = await open(signedIn({ answers: { queue_status: queue, retry_all_failed: 1 } }));
    const { page } = o;
    const cards = page.locator(".transfer-job-card");
    await expect.poll(() => cards.count()).toBe(6);
    const badges = await cards.locator(".transfer-job-header .badge").allTextContents();
    expect(badges).toEqual(["Running", "Paused", "Failed", "Finalizing", "Mixed", "Completed"]);
    expect(await page.locator(".transfer-drawer-heading small").textContent()).toMatch(/^\d+ active · 6 jobs · /);
    // Overall progress sums what the cards count: no byte of what was cancelled, the failed files'
    // sizes (and the bytes of a job whose files all failed), and names what failed or was cancelled.
    expect(await page.locator(".transfer-drawer-stat-wide strong").textContent()).toBe("18.1 MB / 43.9 MB · 2 failed · 1 cancelled");
    expect(await page.getByRole("progressbar", { name: "Overall transfer progress" }).getAttribute("aria-valuenow")).toBe(String((19 / 46) * 100));
    // A job whose other files uploaded after one was cancelled on its own says they arrived.
    expect(await cards.filter({ hasText: "Dailies" }).locator(".transfer-job-meta").textContent()).toBe("2 files · 2.86 MB / 2.86 MB · -- · -- · 1 cancelled");

    const failed = cards.filter({ hasText: "Grade exports" });
    await failed.getByRole("button", { name: "Show file progress" }).click();
    // The unfolded list is drawn in a render of its own, after the click's.
    await expect.poll(() => failed.locator(".transfer-file-error").allTextContents()).toEqual(["Disk is full", "Checksum mismatch"]);
    await shoot(page, "transfer-drawer", true);

    const retry = page.getByRole("button", { name: "Retry failed" });
    expect(await retry.isEnabled()).toBe(true);
    await retry.click();
    await expect.poll(() => toastTexts(page)).toContain("Retrying 1 stopped transfer.");
    expect(await callsOf(o, "retry_all_failed")).toHaveLength(1);

    // Pausing a job is one command for all its files.
    const runningCard = cards.filter({ hasText: "Day 1 rushes" });
    await runningCard.getByRole("button", { name: "Pause" }).click();
    await expect.poll(() => callsOf(o, "pause_job")).toEqual([{ jobId: "j-run" }]);
    expect(await callsOf(o, "pause_transfer")).toEqual([]);

    // A paused download resumed outside the page (the tray's Resume all) shows running again.
    const resumed = { ...queue, transfers: queue.transfers.map((t) => (t.id === "dl-1" ? { ...t, state: "running" } : t)) };
    await page.evaluate((answer) => {
      const w = window as unknown as { __setShellAnswer: (c: string, v: unknown) => void; __emitShellEvent: (e: string, p: unknown) => void };
      w.__setShellAnswer("queue_status", answer);
      w.__emitShellEvent("transfer-progress", {
        transfer_id: "dl-1", state: "Running", bytes_transferred: 3_000_000, total_bytes: 6_000_000, speed_bps: 500_000, eta_seconds: 6, chunks_completed: 0, chunks_total: 0,
      });
    }, resumed);
    const stills = cards.filter({ hasText: "Stills for review" });
    await expect.poll(() => stills.locator(".transfer-job-header .badge").textContent()).toBe("Running");
    expect(await stills.getByRole("button", { name: "Pause" }).count()).toBe(1);
    await finish(o);
  });

  it("shows a job's pause under way until the program lists it paused, and no state it then takes back", async () => {
    const files = 200;
    const big = (states: (i: number) => string) => ({
      transfers: Array.from({ length: files }, (_, i) => row(`b-${i}`, "j-big", "upload", states(i), 0, MB)),
      jobs: [job("j-big", "upload", "Day 2 rushes", 0)],
    });
    const sending = (i: number) => (i < 2 ? "running" : "queued");
    const o = await open({ ...signedIn({ answers: { queue_status: big(sending) } }), hold: ["pause_job"] });
    const { page } = o;
    const card = page.locator(".transfer-job-card");
    await expect.poll(() => card.locator(".transfer-job-header .badge").textContent()).toBe("Running");
    // Every state the card shows, as it is drawn.
    const cardLog = await recordCard(page, false);
    const setQueue = (answer: unknown) =>
      page.evaluate((a) => (window as unknown as { __setShellAnswer: (c: string, v: unknown) => void }).__setShellAnswer("queue_status", a), answer);
    const polls = async () => (await callsOf(o, "queue_status")).length;

    await card.getByRole("button", { name: "Pause" }).click();
    await expect.poll(() => callsOf(o, "pause_job")).toEqual([{ jobId: "j-big" }]);
    expect(await callsOf(o, "pause_transfer")).toEqual([]);
    const pausing = card.getByRole("button", { name: "Pausing…" });
    expect(await pausing.isDisabled()).toBe(true);
    // Polls while the program works on it still list the files sending.
    const asked = await polls();
    await expect.poll(polls, { timeout: 10_000 }).toBeGreaterThanOrEqual(asked + 2);
    expect(await card.locator(".transfer-job-header .badge").textContent()).toBe("Running");

    // Answered: all queued files paused, the two sending still at it.
    await setQueue(big((i) => (i < 2 ? "running" : "paused")));
    await release(page, "pause_job");
    const answeredAt = await polls();
    await expect.poll(polls).toBeGreaterThan(answeredAt);
    expect(await pausing.count()).toBe(1);
    // The two have ended: the job is paused.
    await setQueue(big((i) => (i < 2 ? "completed" : "paused")));
    await expect.poll(() => card.locator(".transfer-job-header .badge").textContent(), { timeout: 10_000 }).toBe("Paused");
    expect(await card.getByRole("button", { name: "Resume" }).count()).toBe(1);
    const seen = await polls();
    await expect.poll(polls, { timeout: 10_000 }).toBeGreaterThanOrEqual(seen + 2);
    const log = await cardLog();
    expect(log[0]).toBe("Running | PauseCancel");
    expect(log.slice(1, -1).every((shown) => shown === "Running | Pausing…Cancel")).toBe(true);
    expect(log[log.length - 1]).toBe("Paused | ResumeCancel");
    await finish(o);
  });

  // The card's Pause, and the tray's Pause all (the page hears only the program's reports), while a
  // poll that read the lists before the pause is on its way: the reports come first, then its answer.
  it.each([["the card's Pause", true], ["the tray's Pause all", false]])(
    "pauses a job of 10,000 uploads once, though a poll read before %s answers after the program's reports",
    async (_what, byCard) => {
      const files = 10_000;
      const sending = (i: number) => i < 3;
      const lists = (state: (i: number) => string) => ({
        transfers: Array.from({ length: files }, (_, i) => row(`p-${i}`, "j-big", "upload", state(i), sending(i) ? 300_000 : 0, MB)),
        jobs: [job("j-big", "upload", "Day 5 rushes", 0)],
      });
      const before = lists((i) => (sending(i) ? "running" : "queued"));
      const paused = lists((i) => (sending(i) ? "completed" : "paused"));
      const o = await open({ ...signedIn({ answers: { queue_status: before } }), hold: ["queue_status"], readAtCall: ["queue_status"] });
      const { page } = o;
      const card = page.locator(".transfer-job-card");
      const badge = () => card.locator(".transfer-job-header .badge").textContent();
      const polls = async () => (await callsOf(o, "queue_status")).length;
      await expect.poll(polls).toBe(1);
      await release(page, "queue_status");
      await expect.poll(badge).toBe("Running");
      // Every state the card and the drawer's header show, as they are drawn.
      const cardLog = await recordCard(page, true);
      // The next poll has read the lists as they were and waits.
      await expect.poll(polls).toBe(2);
      if (byCard) {
        await card.getByRole("button", { name: "Pause" }).click();
        await expect.poll(() => callsOf(o, "pause_job")).toEqual([{ jobId: "j-big" }]);
      }
      // The program pauses the waiting files, the three sending end, and it reports each.
      await page.evaluate(
        ({ answer, files }) => {
          const w = window as unknown as { __setShellAnswer: (c: string, v: unknown) => void; __emitShellEvent: (e: string, p: unknown) => void };
          w.__setShellAnswer("queue_status", answer);
          for (let i = 0; i < files; i++) {
            const done = i < 3;
            w.__emitShellEvent("transfer-progress", {
              transfer_id: `p-${i}`, state: done ? "Completed" : "Paused", bytes_transferred: done ? 1_000_000 : 0, total_bytes: 1_000_000,
              speed_bps: 0, eta_seconds: null, chunks_completed: 0, chunks_total: 1,
            });
          }
        },
        { answer: paused, files },
      );
      await expect.poll(badge).toBe("Paused");
      // The poll on its way answers the lists it read, and the polls after it what the program holds now.
      const asked = await polls();
      for (let k = 0; k < 4; k++) await release(page, "queue_status");
      await expect.poll(polls, { timeout: 20_000 }).toBeGreaterThanOrEqual(asked + 3);
      await expect.poll(async () => (await cardLog()).at(-1), { timeout: 20_000 }).toBe("Paused | ResumeCancel | 0 active");
      const log = await cardLog();
      const pausedAt = log.findIndex((shown) => shown.startsWith("Paused"));
      expect(log[0], log.join("\n")).toBe("Running | PauseCancel | 1 active");
      expect(log.slice(1, pausedAt).every((shown) => shown === "Running | Pausing…Cancel | 1 active"), log.join("\n")).toBe(true);
      // One change of badge, and nothing active or offered to pause after it.
      expect(log.slice(pausedAt).every((shown) => shown.startsWith("Paused |") && shown.endsWith("| 0 active") && !shown.includes("| Pause")), log.join("\n")).toBe(true);
      await finish(o);
    },
  );

  it("cancels the whole queue with one command and tells what the program cancelled", async () => {
    const files = 2_000;
    const transfers = Array.from({ length: files }, (_, i) => row(`c-${i}`, i % 2 ? "j-a" : "j-b", "upload", i < 6 ? "running" : "queued", 0, MB));
    const jobs = [job("j-a", "upload", "Day 3 rushes", 0), job("j-b", "upload", "Day 4 rushes", 1)];
    // Some uploads completed before the program came to them.
    const o = await open(signedIn({ answers: { queue_status: { transfers, jobs }, cancel_all_transfers: { ok: true, transfers: files - 3 } } }));
    const { page } = o;
    const cancelAll = page.getByRole("button", { name: "Cancel all" });
    await expect.poll(() => cancelAll.isEnabled()).toBe(true);
    await cancelAll.click();
    await expect.poll(() => toastTexts(page)).toContain(`Cancelled ${files - 3} transfers`);
    expect(await callsOf(o, "cancel_all_transfers")).toHaveLength(1);
    expect(await callsOf(o, "cancel_transfer")).toEqual([]);
    await finish(o);
  });

  it("shows a job of 10,000 uploads cancelled with files sending as cancelled, whatever reports of them come late", async () => {
    const files = 10_000;
    const big = (states: (i: number) => string, done: (i: number) => number) => ({
      transfers: Array.from({ length: files }, (_, i) => row(`c-${i}`, "j-big", "upload", states(i), done(i), MB)),
      jobs: [job("j-big", "upload", "Day 3 rushes", 0)],
    });
    // 56 files done, three sending, the rest waiting.
    const sending = (i: number) => i >= 56 && i < 59;
    const before = big((i) => (i < 56 ? "completed" : sending(i) ? "running" : "queued"), (i) => (i < 56 ? MB : sending(i) ? 300_000 : 0));
    const after = big((i) => (i < 56 ? "completed" : "cancelled"), (i) => (i < 56 ? MB : sending(i) ? 300_000 : 0));
    const o = await open({ ...signedIn({ answers: { queue_status: before } }), hold: ["cancel_job"] });
    const { page } = o;
    const card = page.locator(".transfer-job-card");
    const badge = () => card.locator(".transfer-job-header .badge").textContent();
    await expect.poll(badge).toBe("Running");
    // Every state the card and the drawer's header show, as they are drawn.
    const cardLog = await recordCard(page, true);
    const polls = async () => (await callsOf(o, "queue_status")).length;
    const emit = (events: unknown[]) =>
      page.evaluate((list) => {
        const w = window as unknown as { __emitShellEvent: (e: string, p: unknown) => void };
        for (const e of list) w.__emitShellEvent("transfer-progress", e);
      }, events);
    const report = (i: number, state: string) => ({
      transfer_id: `c-${i}`, state, bytes_transferred: 300_000, total_bytes: MB, speed_bps: state === "Running" ? 400_000 : 0,
      eta_seconds: state === "Running" ? 2 : null, chunks_completed: 0, chunks_total: 1,
    });

    await card.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => callsOf(o, "cancel_job")).toEqual([{ jobId: "j-big" }]);
    // The program cancels every unfinished file in one step and reports the three that were sending.
    await page.evaluate((a) => (window as unknown as { __setShellAnswer: (c: string, v: unknown) => void }).__setShellAnswer("queue_status", a), after);
    await emit([56, 57, 58].map((i) => report(i, "Cancelled")));
    await release(page, "cancel_job");
    await expect.poll(badge).toBe("Cancelled");
    // Reports of the three sent before their cancel arrive late, and polls go on.
    await emit([56, 57, 58].flatMap((i) => [report(i, "Running"), report(i, "Queued")]));
    const seen = await polls();
    await expect.poll(polls, { timeout: 20_000 }).toBeGreaterThanOrEqual(seen + 2);
    expect(await badge()).toBe("Cancelled");
    expect(await card.locator(".transfer-job-meta").textContent()).toBe("10000 files · 54.3 MB / 9.31 GB · Cancelled");
    const log = await cardLog();
    const cancelledAt = log.findIndex((shown) => shown.startsWith("Cancelled"));
    expect(cancelledAt, log.join("\n")).toBeGreaterThan(0);
    expect(log.slice(cancelledAt), log.join("\n")).toEqual(["Cancelled |  | 0 active"]);
    // Before: running, then the cancel under way (the files' own reports may come before the lists).
    expect(log[0]).toBe("Running | PauseCancel | 1 active");
    expect(log.slice(1, cancelledAt).every((shown) => shown.includes("| Cancelling… |")), log.join("\n")).toBe(true);
    await finish(o);
  });

  it("draws the drawer again for a burst of progress events, and not the screen around it", async () => {
    const o = await open(signedIn({ answers: { queue_status: queue } }), {}, tracing);
    const { page } = o;
    const cards = page.locator(".transfer-job-card");
    await expect.poll(() => cards.count()).toBe(6);
    await page.getByText("README.txt").first().waitFor();
    const commits = () => commitsOf(page);
    // Whatever the first polls and the listing drew has been drawn.
    await page.waitForTimeout(1_500);
    const before = await commits();
    expect(before.screen).toBeGreaterThan(0);
    await page.evaluate(async () => {
      const w = window as unknown as { __emitShellEvent: (e: string, p: unknown) => void };
      for (let i = 1; i <= 24; i++) {
        w.__emitShellEvent("transfer-progress", {
          transfer_id: "up-1", state: "Running", bytes_transferred: 4_000_000 + i * 250_000, total_bytes: 10_000_000, speed_bps: 500_000, eta_seconds: 6, chunks_completed: 0, chunks_total: 0,
        });
        if (i % 6 === 0) await new Promise((r) => requestAnimationFrame(r));
      }
    });
    const rushes = cards.filter({ hasText: "Day 1 rushes" });
    await expect.poll(() => rushes.locator(".transfer-job-meta").textContent()).toMatch(/^2 files · 9\.54 MB \/ 17\.2 MB/);
    const after = await commits();
    expect(after.drawer).toBeGreaterThan(before.drawer);
    expect({ screen: after.screen, browser: after.browser }).toEqual({ screen: before.screen, browser: before.browser });
    await finish(o);
  });

  it("shows and dismisses the toasts of a drop without drawing the screen or the file browser again", async () => {
    const queued = { jobId: "j-drop", label: "2 files", queued: [{ transferId: "t-a", path: "/home/u/a.mov" }, { transferId: "t-b", path: "/home/u/b.mov" }], failed: [] };
    const o = await open(signedIn({ answers: { queue_status: queue, enqueue_upload_many: queued } }), {}, tracing);
    const { page } = o;
    await expect.poll(() => page.locator(".transfer-job-card").count()).toBe(6);
    await page.getByText("README.txt").first().waitFor();
    // Whatever the first polls and the listing drew has been drawn.
    await page.waitForTimeout(1_500);
    const before = await commitsOf(page);
    await page.evaluate(() =>
      (window as unknown as { __emitShellEvent: (e: string, p: unknown) => void }).__emitShellEvent("drag-drop", { paths: ["/home/u/a.mov", "/home/u/b.mov"], position: { x: 1, y: 1 } }),
    );
    await expect.poll(() => toastTexts(page)).toContain("Queued 2 uploads");
    const dismiss = page.getByRole("button", { name: "Dismiss notification" });
    await expect.poll(async () => {
      if ((await dismiss.count()) > 0) await dismiss.first().click();
      return toastTexts(page);
    }).toEqual([]);
    const after = await commitsOf(page);
    expect({ screen: after.screen, browser: after.browser }).toEqual({ screen: before.screen, browser: before.browser });
    await finish(o);
  });

  it("says why a transfer waits on its own and shows a failure's sentence, not its raw text", async () => {
    const waiting = {
      transfers: [
        row("w-1", "j-wait", "download", "paused", 0, 5 * MB, { error: "offline" }),
        row("w-2", "j-wait", "download", "paused", 0, 5 * MB, { error: "offline" }),
        row("c-1", "j-circuit", "upload", "paused", 1 * MB, 5 * MB, { error: "Circuit Open" }),
        row("a-1", "j-auth", "download", "failed", 0, 5 * MB, { error: "authentication required" }),
        row("u-1", "j-user", "download", "paused", 1 * MB, 5 * MB),
      ],
      jobs: [job("j-wait", "download", "After the outage", 1), job("j-circuit", "upload", "Server trouble", 2), job("j-auth", "download", "Signed out", 3), job("j-user", "download", "Held by hand", 4)],
    };
    const o = await open(signedIn({ answers: { queue_status: waiting } }));
    const { page } = o;
    const cards = page.locator(".transfer-job-card");
    await expect.poll(() => cards.count()).toBe(4);
    const outage = cards.filter({ hasText: "After the outage" });
    expect(await outage.locator(".transfer-job-reason").textContent()).toBe("Waiting for the network: starts by itself once the server can be reached.");
    expect(await outage.getByRole("button", { name: "Resume" }).count()).toBe(0);
    expect(await outage.getByRole("button", { name: "Cancel" }).count()).toBe(1);
    await outage.getByRole("button", { name: "Show file progress" }).click();
    // The rows are drawn after the click has returned: wait for them.
    await expect.poll(() => outage.locator(".transfer-file-reason").allTextContents()).toEqual([
      "Waiting for the network: starts by itself once the server can be reached.",
      "Waiting for the network: starts by itself once the server can be reached.",
    ]);
    expect(await outage.locator(".transfer-file-row").getByRole("button", { name: "Resume" }).count()).toBe(0);

    const circuit = cards.filter({ hasText: "Server trouble" });
    expect(await circuit.locator(".transfer-job-reason").textContent()).toBe("Waiting for the server to recover: starts again by itself shortly.");

    const auth = cards.filter({ hasText: "Signed out" });
    await auth.getByRole("button", { name: "Show file progress" }).click();
    await expect.poll(() => auth.locator(".transfer-file-error").allTextContents()).toEqual(["Session expired or unauthorized. Please sign in again."]);

    // A transfer the user paused is no waiting one: no reason, and Resume.
    const held = cards.filter({ hasText: "Held by hand" });
    expect(await held.locator(".transfer-job-reason").count()).toBe(0);
    expect(await held.getByRole("button", { name: "Resume" }).count()).toBe(1);
    await finish(o);
  });

  it("keeps Retry off when only refused placeholders failed, and says when nothing waited", async () => {
    const o = await open(
      signedIn({
        answers: {
          queue_status: { transfers: [row("ok-1", "j1", "upload", "completed", 5, 5)], jobs: [job("j1", "upload", "One file", 0)] },
          retry_all_failed: 0,
          enqueue_upload_many: { jobId: "j2", label: "bad.mov", queued: [], failed: [{ path: "/home/u/bad.mov", error: "File is not readable" }] },
        },
      }),
    );
    const { page } = o;
    await expect.poll(() => page.locator(".transfer-job-card").count()).toBe(1);
    const retry = page.getByRole("button", { name: "Retry failed" });
    expect(await retry.isDisabled()).toBe(true);
    await page.evaluate(() =>
      (window as unknown as { __emitShellEvent: (e: string, p: unknown) => void }).__emitShellEvent("drag-drop", { paths: ["/home/u/bad.mov"], position: { x: 1, y: 1 } }),
    );
    await expect.poll(() => toastTexts(page)).toContain("1 upload failed to queue");
    expect(await retry.isDisabled()).toBe(true);
    await finish(o);
  });
});

describe("transfer settings", () => {
  it("pushes the stored settings at start, saves with a toast, and keeps the dialog open when saving fails", async () => {
    const stored = JSON.stringify({ maxConcurrentDownloads: 4, maxConcurrentUploads: 2, downloadBandwidthLimitBps: 2_500_000, uploadBandwidthLimitBps: null });
    const o = await open(
      signedIn({ sequence: { set_transfer_settings: [{ ok: null }, { fail: "permission denied" }, { ok: null }] } }),
      { "glimmerhold-transfer-settings": stored },
    );
    const { page } = o;
    await expect.poll(() => callsOf(o, "set_transfer_settings")).toEqual([
      { settings: { maxConcurrentDownloads: 4, maxConcurrentUploads: 2, downloadBandwidthLimitBps: 2_500_000, uploadBandwidthLimitBps: null } },
    ]);
    await page.getByRole("button", { name: "Transfer settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Transfer settings" });
    await dialog.waitFor();
    expect(await dialog.getByLabel("Download speed limit (MB/s)").inputValue()).toBe("2.5");
    await dialog.getByLabel("Upload speed limit (MB/s)").fill("0.5");
    await shoot(page, "transfer-settings", true);

    await dialog.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => toastTexts(page)).toContain("permission denied");
    expect(await dialog.isVisible()).toBe(true);

    await dialog.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => toastTexts(page)).toContain("Transfer settings saved");
    await dialog.waitFor({ state: "detached" });
    const pushes = await callsOf(o, "set_transfer_settings");
    expect(pushes[2]).toEqual({ settings: { maxConcurrentDownloads: 4, maxConcurrentUploads: 2, downloadBandwidthLimitBps: 2_500_000, uploadBandwidthLimitBps: 500_000 } });
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("glimmerhold-transfer-settings")))!).uploadBandwidthLimitBps).toBe(500_000);
    await finish(o);
  });

  it("keeps the session when the connection is saved unchanged, and signs out when the origin changes", async () => {
    const other = { serverUrl: "https://other.example.test", defaultServerUrl: "https://app.tessellane.io", isDefault: false };
    const o = await open(signedIn({ sequence: { set_backend_settings: [{ ok: settings }, { ok: other }] } }));
    const { page } = o;
    await page.locator(".file-browser").waitFor();
    const openConnection = async () => {
      await page.getByRole("button", { name: "Transfer settings" }).click();
      await page.getByRole("dialog", { name: "Transfer settings" }).getByRole("button", { name: "Connection" }).click();
      await expect.poll(() => page.locator(".backend-settings-modal input").inputValue()).toBe("https://files.example.test");
    };
    await openConnection();
    await page.locator(".backend-settings-modal").getByRole("button", { name: "Save" }).click();
    await expect.poll(() => toastTexts(page)).toContain("Connection settings saved");
    await page.waitForTimeout(300);
    expect(await callsOf(o, "logout")).toHaveLength(0);
    expect(await page.locator(".download-shell").count()).toBe(1);

    await page.keyboard.press("Escape");
    await openConnection();
    await page.locator(".backend-settings-modal input").fill("https://other.example.test");
    await page.locator(".backend-settings-modal").getByRole("button", { name: "Save" }).click();
    await page.locator(".login-screen").waitFor();
    expect(await callsOf(o, "logout")).toHaveLength(1);
    await finish(o);
  });
});

describe("update banner", () => {
  it("checks at start and hourly, shows failures only beside a known update, retries an install, and stays away after Later", async () => {
    const update = (latest: string) => ({ ok: { available: true, latestVersion: latest, currentVersion: "0.1.7" } });
    const o = await open(
      signedIn({
        sequence: { check_for_updates: [{ fail: "network error: timed out" }, update("0.2.0"), { fail: "network error: timed out" }, update("0.2.0"), update("0.3.0")] },
        fail: { install_update: "signature verification failed" },
      }),
      {},
      (page) => page.clock.install(),
    );
    const { page } = o;
    await page.locator(".file-browser").waitFor();
    const banner = page.locator(".update-banner");
    expect(await banner.count()).toBe(0);
    const hour = async () => {
      await page.clock.fastForward(3_600_000);
    };
    await hour();
    await banner.waitFor();
    expect(await banner.getAttribute("role")).toBe("status");
    expect(await banner.locator(".update-banner-message").textContent()).toBe("v0.2.0 available (you have v0.1.7)");
    expect(await banner.locator(".update-banner-badge").textContent()).toBe("Update");
    await hour();
    await expect.poll(() => banner.locator(".update-banner-error").count()).toBe(1);
    expect(await banner.locator(".update-banner-message").textContent()).toBe("v0.2.0 available (you have v0.1.7)");
    await hour();
    await expect.poll(() => banner.locator(".update-banner-error").count()).toBe(0);
    await shoot(page, "update-banner", true);

    await banner.getByRole("button", { name: "Install now" }).click();
    await expect.poll(() => banner.locator(".update-banner-error").count()).toBe(1);
    expect(await banner.getByRole("button", { name: "Install now" }).isEnabled()).toBe(true);
    expect(await callsOf(o, "install_update")).toHaveLength(1);

    await banner.getByRole("button", { name: "Later" }).click();
    await banner.waitFor({ state: "detached" });
    await hour();
    await expect.poll(async () => (await callsOf(o, "check_for_updates")).length).toBe(5);
    expect(await banner.count()).toBe(0);
    await finish(o);
  });

  it("shows a restart that did not happen and lets the user try again or dismiss", async () => {
    const o = await open(
      signedIn({
        answers: { check_for_updates: { available: true, latestVersion: "0.2.0", currentVersion: "0.1.7" }, install_update: null },
      }),
    );
    const { page } = o;
    const banner = page.locator(".update-banner");
    await banner.waitFor();
    const install = banner.getByRole("button", { name: "Install now" });
    await install.click();
    await expect.poll(() => banner.locator(".update-banner-error").textContent()).toBe(
      "The update could not be started. Try again, or restart the app yourself.",
    );
    expect(await install.isEnabled()).toBe(true);
    expect(await banner.getByRole("button", { name: "Later" }).isEnabled()).toBe(true);
    await install.click();
    await expect.poll(async () => (await callsOf(o, "install_update")).length).toBe(2);
    await expect.poll(() => install.isEnabled()).toBe(true);
    await banner.getByRole("button", { name: "Later" }).click();
    await banner.waitFor({ state: "detached" });
    await finish(o);
  });

  it("shows above the sign-in screen too", async () => {
    const o = await open({
      answers: { get_backend_settings: settings, restore_session: { restored: false }, check_for_updates: { available: true, latestVersion: "0.2.0", currentVersion: "" } },
    });
    const { page } = o;
    await page.locator(".login-screen").waitFor();
    expect(await page.locator(".update-banner-message").textContent()).toBe("v0.2.0 available");
    await finish(o);
  });
});
