// The launch-claim flow and the download destination dialog, driven through
// the mock bridge: claims behind the splash and from the signed-in screen
// (which asks first), every launch-panel state, and downloads from the file
// browser that ask where to save.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { STEP_TIMEOUT_MS, release, type MockBridgeOptions } from "./browser";
import { callsOf, finish, toastTexts, usePages } from "./pages";
import { shoot } from "./shots";

const pages = usePages({
  reducedMotion: true,
  // Records every splash the page shows, however briefly, so a loaded machine cannot make one slip by.
  before: (page) =>
    page.addInitScript(() => {
      const seen: string[] = [];
      (window as unknown as { __splashes: string[] }).__splashes = seen;
      new MutationObserver(() => {
        const label = document.querySelector(".session-restore-splash")?.getAttribute("aria-label");
        if (label && seen[seen.length - 1] !== label) seen.push(label);
      }).observe(document, { childList: true, subtree: true, attributes: true });
    }),
});
const open = pages.open;

const settings = { serverUrl: "https://files.example.test", defaultServerUrl: "https://app.tessellane.io", isDefault: false };
const RECENT = "glimmerhold-recent-download-dirs";
const LAST = "last-download-dir";

const claimOf = (extra: Record<string, unknown> = {}) => ({
  claim: {
    roomId: "room-aurora",
    reviewRoomId: "rev-aurora",
    storageBackend: "r2",
    mediaIds: [],
    label: "Aurora day 1 selects",
    folderPath: "footage/day1",
    displayFolderPath: "Footage / Day 1",
    ...extra,
  },
  jobId: null,
  transferIds: [],
});
const launchIntent = (token: string) => ({
  action: "download",
  slug: null,
  subroom: null,
  token: null,
  server: "https://files.example.test",
  launchToken: token,
  mediaIds: [],
  rawUrl: `tessellane://download?server=https%3A%2F%2Ffiles.example.test&launchToken=${token}`,
});
const listing = (...ids: string[]) => inFolder("Footage/Day 1", ...ids);
const inFolder = (folderPath: string, ...ids: string[]) => ({
  files: ids.map((id) => ({ id, originalName: `${id}.mov`, folderPath, fileSize: "1000", updatedAt: new Date().toISOString() })),
  folders: [],
  hasMore: false,
});
const row = (id: string, state: string, done: number, total: number) => ({
  id,
  jobId: "j-launch",
  kind: "download",
  fileName: `${id}.mov`,
  state,
  transferredBytes: done,
  totalBytes: total,
  localPath: `/home/u/Picked/${id}.mov`,
  error: state === "failed" ? "Disk is full" : null,
  attempts: 0,
});
const queueOf = (...rows: ReturnType<typeof row>[]) => ({
  transfers: rows,
  jobs: [{ id: "j-launch", kind: "download", roomId: "room-aurora", label: "Aurora day 1 selects (2 files)", createdAt: new Date().toISOString(), updatedAt: new Date().toISOString() }],
});

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __emitShellEvent: (e: string, p: unknown) => void }).__emitShellEvent(e as string, p), [event, payload]);
const setAnswer = (page: Page, command: string, value: unknown) =>
  page.evaluate(([c, v]) => (window as unknown as { __setShellAnswer: (c: string, v: unknown) => void }).__setShellAnswer(c as string, v), [command, value]);
// Long enough for the transfer model's next queue poll.
const POLLED = { timeout: STEP_TIMEOUT_MS };
const eyebrow = (page: Page) => page.locator(".download-direct-panel .download-eyebrow").textContent();
const launchQuestion = (page: Page) => page.getByRole("alertdialog", { name: "Open this download link?" });
/** Says yes to the question a download link asks before it opens a session. */
const openLink = async (page: Page) => {
  const ask = launchQuestion(page);
  await ask.waitFor();
  await ask.getByRole("button", { name: "Open link" }).click();
  await ask.waitFor({ state: "detached" });
};

describe("launch claim", () => {
  it("claims a pending link behind the splash, lists its folders, queues to the picked folder and follows the job", async () => {
    const o = await open(
      {
        answers: {
          get_backend_settings: settings,
          restore_session: { restored: false },
          current_deep_link_intents: [launchIntent("launch-1")],
          claim_glimmerhold_launch: claimOf(),
          default_download_directory: "/home/u/Downloads",
          pick_download_directory: "/home/u/Picked",
          enqueue_download: { jobId: "j-launch", transferIds: ["t1", "t2"] },
          queue_status: { transfers: [], jobs: [] },
        },
        // The display folder holds nothing; the raw folder holds the files.
        sequence: { list_manifest: [{ ok: listing() }, { ok: listing("m1", "m2") }] },
        delayMs: { claim_glimmerhold_launch: 300 },
        hold: ["list_manifest|Footage/Day 1"],
      },
      { [RECENT]: JSON.stringify(["/srv/exports", "/srv/old"]) },
    );
    const { page } = o;
    await openLink(page);
    await page.locator(".download-direct-panel").waitFor();
    expect(await page.evaluate(() => (window as unknown as { __splashes: string[] }).__splashes)).toContain("Opening download link");
    expect(await page.locator(".login-screen").count()).toBe(0);
    expect(await eyebrow(page)).toBe("Preparing download");
    expect(await page.locator(".download-direct-path").textContent()).toBe("/Footage/Day 1");
    expect(await page.locator(".download-direct-summary dd").allTextContents()).toEqual(["Preparing…", "/srv/exports"]);
    await shoot(page, "launch-resolving", true);
    await release(page, "list_manifest|Footage/Day 1");

    const dialog = page.getByRole("dialog", { name: "Aurora day 1 selects (2 files)" });
    await dialog.waitFor();
    expect((await callsOf(o, "list_manifest")).map((a) => a.folder)).toEqual(["Footage/Day 1", "footage/day1"]);
    expect(await callsOf(o, "claim_glimmerhold_launch")).toEqual([
      { input: { server: "https://files.example.test", launchToken: "launch-1", enqueueDownload: false } },
    ]);
    expect(await page.locator(".download-session-kind").textContent()).toBe("Share link");
    expect(await page.locator(".download-room-item").allTextContents()).toEqual(["Aurora day 1 selects"]);
    const field = dialog.getByLabel("Save to");
    expect(await field.inputValue()).toBe("/srv/exports");
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await dialog.locator(".download-recent-dir").allTextContents()).toEqual(["/srv/exports", "/srv/old"]);
    expect(await dialog.locator(".download-recent-dir-active").textContent()).toBe("/srv/exports");
    expect(await dialog.locator(".download-dialog-count").textContent()).toBe("2 files");
    await shoot(page, "download-destination", true);

    await dialog.getByRole("button", { name: "Choose folder" }).click();
    await expect.poll(() => field.inputValue()).toBe("/home/u/Picked");
    expect(await callsOf(o, "pick_download_directory")).toEqual([{ defaultPath: "/srv/exports" }]);
    expect(await dialog.locator(".download-recent-dir").allTextContents()).toEqual(["/home/u/Picked", "/srv/exports", "/srv/old"]);

    await setAnswer(page, "queue_status", queueOf(row("t1", "queued", 0, 0), row("t2", "queued", 0, 0)));
    await dialog.getByRole("button", { name: "Download", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await callsOf(o, "enqueue_download")).toEqual([
      {
        input: {
          roomId: "room-aurora",
          mediaIds: ["m1", "m2"],
          destinationDir: "/home/u/Picked",
          label: "Aurora day 1 selects (2 files)",
          requestId: expect.stringMatching(/^download-/),
        },
      },
    ]);
    expect(await eyebrow(page)).toBe("Download queued");
    await expect.poll(() => page.locator(".download-direct-message").textContent(), POLLED).toBe("QueuedAdded to Transfers.");
    expect(await page.getByRole("progressbar", { name: "Download progress" }).getAttribute("class")).toContain("progress-bar-indeterminate");
    expect(await page.getByRole("button", { name: "Choose folder" }).count()).toBe(0);

    await setAnswer(page, "queue_status", queueOf(row("t1", "running", 500, 1000), row("t2", "queued", 0, 1000)));
    await expect.poll(() => eyebrow(page), POLLED).toBe("Download running");
    expect(await page.getByRole("progressbar", { name: "Download progress" }).getAttribute("aria-valuenow")).toBe("25");
    await shoot(page, "launch-running", true);
    await setAnswer(page, "queue_status", queueOf(row("t1", "paused", 500, 1000), row("t2", "paused", 0, 1000)));
    await expect.poll(() => eyebrow(page), POLLED).toBe("Download paused");
    expect(await page.locator(".download-direct-message").textContent()).toBe("PausedPaused in Transfers.");
    await setAnswer(page, "queue_status", queueOf(row("t1", "completed", 1000, 1000), row("t2", "completed", 1000, 1000)));
    await expect.poll(() => eyebrow(page), POLLED).toBe("Download complete");
    expect(await page.locator(".download-direct-message").textContent()).toBe("CompletedSaved to /home/u/Picked");
    expect(await page.getByRole("progressbar", { name: "Download progress" }).getAttribute("class")).toContain("progress-bar-success");
    await shoot(page, "launch-complete", true);
    // The claimed room in the sidebar keeps the panel; the recent list was stored.
    await page.getByRole("button", { name: "Aurora day 1 selects" }).click();
    expect(await page.locator(".download-direct-panel").count()).toBe(1);
    expect(JSON.parse((await page.evaluate((k) => localStorage.getItem(k), RECENT))!)).toEqual(["/home/u/Picked", "/srv/exports", "/srv/old"]);
    await finish(o);
  });

  it("asks before a link opens a session while nobody is signed in: naming the server, never the token; Cancel and Escape claim nothing", async () => {
    const o = await open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: false },
        current_deep_link_intents: [launchIntent("launch-first-start")],
        claim_glimmerhold_launch: claimOf({ mediaIds: ["m1"], folderPath: null, displayFolderPath: null, label: "One clip" }),
      },
    });
    const { page } = o;
    const ask = launchQuestion(page);
    await ask.waitFor();
    expect(await page.locator(".login-screen").count()).toBe(1);
    expect(await ask.locator(".launch-confirm-text").textContent()).toBe("This download link opens a session on files.example.test.");
    expect(await page.locator("body").textContent()).not.toContain("launch-first-start");
    await expect.poll(() => ask.getByRole("button", { name: "Cancel" }).evaluate((el) => el === document.activeElement)).toBe(true);
    await shoot(page, "launch-confirm-signed-out", true);
    await ask.getByRole("button", { name: "Cancel" }).click();
    await ask.waitFor({ state: "detached" });
    await page.waitForTimeout(200);
    expect(await callsOf(o, "claim_glimmerhold_launch")).toEqual([]);
    expect(await page.locator(".login-screen").count()).toBe(1);

    // A link from a later start asks again; Escape answers no as well.
    await emit(page, "deep-link-open", launchIntent("launch-later"));
    await ask.waitFor();
    expect(await page.locator("body").textContent()).not.toContain("launch-later");
    await page.keyboard.press("Escape");
    await ask.waitFor({ state: "detached" });
    await page.waitForTimeout(200);
    expect(await callsOf(o, "claim_glimmerhold_launch")).toEqual([]);

    // Yes claims that one link, and its session opens.
    await emit(page, "deep-link-open", launchIntent("launch-yes"));
    await openLink(page);
    await page.getByRole("dialog", { name: "One clip" }).waitFor();
    expect(await callsOf(o, "claim_glimmerhold_launch")).toEqual([
      { input: { server: "https://files.example.test", launchToken: "launch-yes", enqueueDownload: false } },
    ]);
    await finish(o);
  });

  it("asks before a link replaces the open session: Cancel claims nothing, Open link claims and offers its media at once", async () => {
    const o = await open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: true, sessionType: "account", email: "demo@tessellane.test", resumedTransfers: 0 },
        list_rooms: { rooms: [{ id: "room-harbor", roomId: "room-harbor", name: "Harbor", slug: "harbor", storageBackend: "r2", viewerCanUpload: false, viewerCanDownload: true }] },
        list_manifest: listing("h1"),
        claim_glimmerhold_launch: claimOf({ mediaIds: [" m1 ", "m1", ""], label: "One clip", folderPath: null, displayFolderPath: null }),
        enqueue_download: { jobId: "j-launch", transferIds: ["t1"] },
        queue_status: queueOf(row("t1", "failed", 10, 1000)),
      },
      hold: ["claim_glimmerhold_launch"],
    });
    const { page } = o;
    await page.locator(".file-browser").waitFor();
    await emit(page, "deep-link-open", launchIntent("launch-a"));
    const ask = page.getByRole("alertdialog", { name: "Open this download link?" });
    await ask.waitFor();
    expect(await ask.locator(".launch-confirm-text").textContent()).toBe(
      "This download link opens a session on files.example.test and replaces the current one (demo@tessellane.test).",
    );
    expect(await ask.textContent()).not.toContain("launch-a");
    await expect.poll(() => ask.getByRole("button", { name: "Cancel" }).evaluate((el) => el === document.activeElement)).toBe(true);
    await shoot(page, "launch-confirm", true);
    await ask.getByRole("button", { name: "Cancel" }).click();
    await ask.waitFor({ state: "detached" });
    await page.waitForTimeout(200);
    expect(await callsOf(o, "claim_glimmerhold_launch")).toEqual([]);
    expect(await page.locator(".download-session-title").textContent()).toBe("demo@tessellane.test");

    // Escape answers no as well.
    await emit(page, "deep-link-open", launchIntent("launch-b"));
    await ask.waitFor();
    await page.keyboard.press("Escape");
    await ask.waitFor({ state: "detached" });
    expect(await callsOf(o, "claim_glimmerhold_launch")).toEqual([]);

    await emit(page, "deep-link-open", launchIntent("launch-c"));
    await ask.getByRole("button", { name: "Open link" }).click();
    await expect.poll(() => ask.getByRole("button", { name: "Opening…" }).isDisabled()).toBe(true);
    await release(page, "claim_glimmerhold_launch");
    // The launch's own media need no listing: the dialog opens at once.
    const dialog = page.getByRole("dialog", { name: "One clip" });
    await dialog.waitFor();
    expect(await callsOf(o, "claim_glimmerhold_launch")).toEqual([
      { input: { server: "https://files.example.test", launchToken: "launch-c", enqueueDownload: false } },
    ]);
    expect((await callsOf(o, "list_manifest")).filter((a) => a.roomId === "room-aurora")).toEqual([]);
    expect(await page.locator(".download-session-kind").textContent()).toBe("Share link");
    expect(await page.locator(".download-room-item").allTextContents()).toEqual(["One clip"]);
    expect(await dialog.locator(".download-dialog-count").textContent()).toBe("1 file");
    // Nothing is queued before the user picks a folder: with none known, Download stays off.
    expect(await dialog.getByRole("button", { name: "Download", exact: true }).isDisabled()).toBe(true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await eyebrow(page)).toBe("Ready to download");
    expect(await page.locator(".download-direct-summary dd").allTextContents()).toEqual(["1", "Not selected"]);
    expect(await callsOf(o, "enqueue_download")).toEqual([]);

    await page.getByRole("button", { name: "Choose folder" }).click();
    await dialog.getByLabel("Save to").fill("  /home/u/Clips  ");
    await dialog.getByRole("button", { name: "Download", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    expect((await callsOf(o, "enqueue_download"))[0]).toMatchObject({ input: { mediaIds: ["m1"], destinationDir: "/home/u/Clips", label: "One clip" } });
    await expect.poll(() => eyebrow(page), POLLED).toBe("Download stopped");
    expect(await page.locator(".download-direct-message").textContent()).toBe("FailedCheck the transfer below.");
    await shoot(page, "launch-stopped");
    await finish(o);
  });

  it("shows an empty link, keeps a too-large one preparing, and returns to sign-in when the claim fails", async () => {
    const empty = await open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: false },
        current_deep_link_intents: [launchIntent("launch-empty")],
        claim_glimmerhold_launch: claimOf({ folderPath: null, displayFolderPath: null, label: "  " }),
        list_manifest: listing(),
      },
    });
    await openLink(empty.page);
    await expect.poll(() => eyebrow(empty.page)).toBe("Nothing to download");
    expect(await empty.page.locator(".download-direct-message").textContent()).toBe("This link contains no downloadable files.");
    expect(await empty.page.locator(".download-direct-panel h2").textContent()).toBe("Glimmerhold download");
    expect(await toastTexts(empty.page)).toContain("This link contains no downloadable files");
    // A claim with neither media nor folder lists the room root.
    expect(await callsOf(empty, "list_manifest")).toEqual([{ roomId: "room-aurora" }]);
    await shoot(empty.page, "launch-empty");
    await finish(empty);

    const big = await open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: false },
        current_deep_link_intents: [launchIntent("launch-big")],
        claim_glimmerhold_launch: claimOf({ folderPath: "Masters", displayFolderPath: null }),
        list_manifest: { ...listing("x1"), hasMore: true },
      },
    });
    await openLink(big.page);
    await expect.poll(() => toastTexts(big.page)).toContain("This link contains more than 10,000 files. Open a narrower folder in Harborkeep.");
    expect(await eyebrow(big.page)).toBe("Preparing download");
    expect(await big.page.getByRole("dialog").count()).toBe(0);
    await finish(big);

    const refused = await open({
      answers: { get_backend_settings: settings, restore_session: { restored: false }, current_deep_link_intents: [launchIntent("launch-used")] },
      fail: { claim_glimmerhold_launch: "launch token already claimed" },
    });
    await openLink(refused.page);
    await refused.page.locator(".login-screen").waitFor();
    await expect.poll(() => toastTexts(refused.page)).toHaveLength(1);
    expect(await refused.page.locator(".download-shell").count()).toBe(0);
    await finish(refused);
  });

  it("tells on the panel how many of the link's files were downloaded and how many its batch left out", async () => {
    const there = (id: string) => ({ fileName: `${id}.mov`, transferId: null, error: `invalid input: download destination already exists: /home/u/Clips/${id}.mov` });
    const o = await open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: false },
        current_deep_link_intents: [launchIntent("launch-again")],
        claim_glimmerhold_launch: claimOf({ mediaIds: ["m1", "m2", "m3"], label: "Three clips", folderPath: null, displayFolderPath: null }),
        default_download_directory: "/home/u/Clips",
        enqueue_download: { jobId: "j-launch", transferIds: ["m2"], failures: [there("m1"), there("m3")] },
        queue_status: queueOf(row("m2", "completed", 1000, 1000)),
      },
    });
    const { page } = o;
    await openLink(page);
    const dialog = page.getByRole("dialog", { name: "Three clips" });
    await dialog.waitFor();
    await expect.poll(() => dialog.getByLabel("Save to").inputValue()).toBe("/home/u/Clips");
    await dialog.getByRole("button", { name: "Download", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => eyebrow(page), POLLED).toBe("Download complete");
    expect(await page.locator(".download-direct-summary dd").first().textContent()).toBe("1 of 3 downloaded · 2 not downloaded");
    await finish(o);
  });

  it("names the files a claim's own batch left out, and opens the claimed room when every file was refused", async () => {
    const refusals = [
      { fileName: ".bashrc", transferId: null, error: "invalid input: download manifest path names a hidden file or folder: .bashrc" },
      {
        fileName: "evil.desktop",
        transferId: null,
        error: "invalid input: download manifest path names a hidden file or folder: .config/autostart/evil.desktop",
      },
    ];
    const nothing = await open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: false },
        current_deep_link_intents: [launchIntent("launch-refused")],
        claim_glimmerhold_launch: { ...claimOf({ mediaIds: ["m1", "m2"] }), failures: refusals },
      },
    });
    await openLink(nothing.page);
    // The sign-in the claim brought is in force: the claimed room, not the sign-in screen.
    await nothing.page.locator(".download-shell").waitFor();
    expect(await nothing.page.locator(".login-screen").count()).toBe(0);
    expect(await nothing.page.locator(".download-session-kind").textContent()).toBe("Share link");
    expect(await nothing.page.locator(".download-room-item").allTextContents()).toEqual(["Aurora day 1 selects"]);
    await expect.poll(() => toastTexts(nothing.page)).toContain(
      "2 files not downloaded: 2 have names that cannot be saved on this computer (.bashrc, evil.desktop).",
    );
    expect(await toastTexts(nothing.page)).toContain("Connected to Aurora day 1 selects");
    expect((await toastTexts(nothing.page)).filter((t) => t.startsWith("Download queued"))).toEqual([]);
    await finish(nothing);

    const some = await open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: false },
        current_deep_link_intents: [launchIntent("launch-some")],
        claim_glimmerhold_launch: { ...claimOf({ mediaIds: ["m0", "m1", "m2"] }), jobId: "j-claim", transferIds: ["t0"], failures: refusals },
        queue_status: { transfers: [], jobs: [] },
      },
    });
    await openLink(some.page);
    await expect.poll(() => toastTexts(some.page)).toContain("Download queued: 1 of 3 files");
    expect((await toastTexts(some.page)).filter((t) => t.includes("not downloaded"))).toHaveLength(1);
    await finish(some);
  });
});

describe("download destination", () => {
  const room = { id: "room-aurora", roomId: "room-aurora", name: "Aurora Campaign", slug: "aurora", storageBackend: "r2", viewerCanUpload: true, viewerCanDownload: true };
  const signedIn = (extra: MockBridgeOptions): MockBridgeOptions => ({
    ...extra,
    answers: {
      get_backend_settings: settings,
      restore_session: { restored: true, sessionType: "account", email: "demo@tessellane.test", resumedTransfers: 0 },
      list_rooms: { rooms: [room] },
      list_manifest: inFolder("", "a1", "a2", "a3"),
      default_download_directory: "/home/u/Downloads",
      ...extra.answers,
    },
  });

  it("asks where browser downloads go: picker cancel and failure, blank folders, a refused batch, the backdrop while starting", async () => {
    const o = await open(
      signedIn({
        sequence: {
          pick_download_directory: [{ ok: null }, { fail: "portal unavailable" }, { ok: "/home/u/Picked" }],
          enqueue_download: [{ fail: "destination folder is not writable" }, { ok: { jobId: "j1", transferIds: ["t1", "t2", "t3"] } }],
        },
        hold: ["enqueue_download"],
      }),
      { [RECENT]: "not json", [LAST]: "/srv/last" },
    );
    const { page } = o;
    await page.locator(".file-browser").waitFor();
    await page.getByRole("button", { name: /a1\.mov/ }).click();
    await page.keyboard.press("Control+a");
    await page.getByRole("button", { name: "Download (3)" }).click();
    const dialog = page.getByRole("dialog", { name: "3 files selected (3 files)" });
    await dialog.waitFor();
    const field = dialog.getByLabel("Save to");
    // A stored list that is not JSON falls back to the last folder used.
    expect(await field.inputValue()).toBe("/srv/last");
    expect(await dialog.locator(".download-recent-dir").allTextContents()).toEqual(["/srv/last"]);

    await dialog.getByRole("button", { name: "Choose folder" }).click();
    await expect.poll(async () => (await callsOf(o, "pick_download_directory")).length).toBe(1);
    expect(await field.inputValue()).toBe("/srv/last");
    await dialog.getByRole("button", { name: "Choose folder" }).click();
    await expect.poll(() => toastTexts(page)).toContain("portal unavailable");
    expect(await field.inputValue()).toBe("/srv/last");
    expect(await dialog.locator(".download-recent-dir").allTextContents()).toEqual(["/srv/last"]);

    await field.fill("   ");
    expect(await dialog.getByRole("button", { name: "Download", exact: true }).isDisabled()).toBe(true);
    await dialog.getByRole("button", { name: "/srv/last" }).click();
    expect(await field.inputValue()).toBe("/srv/last");

    // A refused batch keeps the dialog open with the same request.
    await field.fill("/home/u/New");
    await dialog.getByRole("button", { name: "Download", exact: true }).click();
    await expect.poll(() => dialog.getByRole("button", { name: "Starting…" }).isDisabled()).toBe(true);
    await release(page, "enqueue_download");
    await expect.poll(() => toastTexts(page)).toContain("destination folder is not writable");
    expect(await dialog.isVisible()).toBe(true);
    // The folder was remembered before queueing.
    expect(await dialog.locator(".download-recent-dir").allTextContents()).toEqual(["/home/u/New", "/srv/last"]);
    expect(await page.evaluate((k) => localStorage.getItem(k), LAST)).toBe("/home/u/New");

    // A click on the backdrop while starting closes the dialog; the batch is still queued.
    await dialog.getByRole("button", { name: "Download", exact: true }).click();
    await dialog.getByRole("button", { name: "Starting…" }).waitFor();
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: "detached" });
    await release(page, "enqueue_download");
    await expect.poll(() => toastTexts(page)).toContain("Download queued: 3 files selected (3 files)");
    const queued = await callsOf(o, "enqueue_download");
    expect(queued).toHaveLength(2);
    expect(queued[1]).toEqual({
      input: {
        roomId: "room-aurora",
        mediaIds: ["a1", "a2", "a3"],
        destinationDir: "/home/u/New",
        label: "3 files selected (3 files)",
        requestId: expect.stringMatching(/^download-/),
      },
    });
    // Each batch has its own request id.
    expect(new Set(queued.map((q) => (q as { input: { requestId: string } }).input.requestId)).size).toBe(2);
    await finish(o);
  });

  it("downloads a folder again: queues the missing file and says in one line how many were already there", async () => {
    const there = (id: string) => ({ fileName: `${id}.mov`, transferId: null, error: `invalid input: download destination already exists: /home/u/Downloads/${id}.mov` });
    const o = await open(
      signedIn({
        sequence: {
          enqueue_download: [
            { ok: { jobId: "j1", transferIds: ["t2"], failures: [there("a1"), there("a3")] } },
            { ok: { jobId: null, transferIds: [], failures: [there("a1"), there("a2"), there("a3")] } },
          ],
        },
      }),
    );
    const { page } = o;
    await page.locator(".file-browser").waitFor();
    const startAll = async () => {
      await page.getByRole("button", { name: /a1\.mov/ }).click();
      await page.keyboard.press("Control+a");
      await page.getByRole("button", { name: "Download (3)" }).click();
      const dialog = page.getByRole("dialog", { name: "3 files selected (3 files)" });
      await dialog.waitFor();
      await expect.poll(() => dialog.getByLabel("Save to").inputValue()).toBe("/home/u/Downloads");
      await dialog.getByRole("button", { name: "Download", exact: true }).click();
      return dialog;
    };
    const dialog = await startAll();
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => toastTexts(page)).toContain("2 files were already there and were left as they were.");
    expect(await toastTexts(page)).toContain("Download queued: 1 of 3 files");
    expect((await toastTexts(page)).filter((t) => t.includes("already"))).toHaveLength(1);
    expect((await toastTexts(page)).filter((t) => t.includes("invalid input") || t.includes("/home/u/"))).toEqual([]);

    // Nothing missing: nothing is queued, and the dialog, still open, says so in itself.
    const again = await startAll();
    const outcome = again.locator(".download-dialog-outcome");
    await expect.poll(() => outcome.textContent()).toBe("All 3 files were already there and were left as they were.");
    expect(await again.getByRole("button", { name: "Download", exact: true }).isDisabled()).toBe(false);
    expect((await toastTexts(page)).filter((t) => t.startsWith("All 3 files"))).toEqual([]);
    expect(await callsOf(o, "enqueue_download")).toHaveLength(2);
    await shoot(page, "download-nothing-queued", true);
    // Asked again, the dialog tells the new answer in place of the old one.
    await again.getByRole("button", { name: "Download", exact: true }).click();
    await expect.poll(async () => (await callsOf(o, "enqueue_download")).length).toBe(3);
    await expect.poll(() => again.locator(".download-dialog-outcome-line").allTextContents()).toEqual([
      "All 3 files were already there and were left as they were.",
    ]);
    await finish(o);
  });

  it("can be left while the batch checks the files already in the folder, says how many as the program answers, and tells what came of it in toasts and on the card", async () => {
    const inTheWay = (id: string) => ({
      fileName: `${id}.mov`,
      transferId: null,
      error: `invalid input: download destination holds a different file: /home/u/Downloads/${id}.mov`,
    });
    const o = await open(
      signedIn({
        answers: {
          enqueue_download: { jobId: "j1", transferIds: ["t2"], failures: [inTheWay("a1"), inTheWay("a3")] },
          queue_status: { transfers: [], jobs: [] },
        },
        // Not checking yet, a failed ask, then the count.
        sequence: { download_check_status: [{ ok: null }, { fail: "the program is busy" }, { ok: { files: 120 } }] },
        hold: ["enqueue_download", "download_check_status"],
      }),
    );
    const { page } = o;
    await page.locator(".file-browser").waitFor();
    await page.getByRole("button", { name: /a1\.mov/ }).click();
    await page.keyboard.press("Control+a");
    await page.getByRole("button", { name: "Download (3)" }).click();
    const dialog = page.getByRole("dialog", { name: "3 files selected (3 files)" });
    await expect.poll(() => dialog.getByLabel("Save to").inputValue()).toBe("/home/u/Downloads");
    await dialog.getByRole("button", { name: "Download", exact: true }).click();
    await dialog.getByRole("button", { name: "Starting…" }).waitFor();
    const [asked] = await callsOf(o, "enqueue_download");
    const requestId = (asked as { input: { requestId: string } }).input.requestId;
    // The program is asked about this batch, again once each ask has answered.
    const asks = async () => (await o.calls()).filter(([c]) => c === "download_check_status").map(([, a]) => a);
    await expect.poll(asks).toEqual([{ requestId }]);
    await release(page, "download_check_status");
    await expect.poll(async () => (await asks()).length).toBe(2);
    expect(await dialog.getByRole("status").count()).toBe(0);
    // A failed ask shows nothing and changes nothing else.
    await release(page, "download_check_status");
    await expect.poll(async () => (await asks()).length).toBe(3);
    expect(await dialog.getByRole("status").count()).toBe(0);
    expect(await dialog.getByRole("button", { name: "Starting…" }).isDisabled()).toBe(true);
    expect((await toastTexts(page)).filter((t) => t.includes("busy"))).toEqual([]);
    await release(page, "download_check_status");
    await expect.poll(() => dialog.getByRole("status").textContent()).toBe("Checking 120 files already in the folder…");
    expect(new Set((await asks()).map((a) => (a as { requestId: string }).requestId))).toEqual(new Set([requestId]));
    expect(await dialog.getByRole("button", { name: "Close", exact: true }).isDisabled()).toBe(false);
    expect(await dialog.getByRole("button", { name: "Close download dialog" }).isDisabled()).toBe(false);
    await shoot(page, "download-checking", true);
    // The batch counts those files once: no ask follows the count while the
    // queue is polled twice (over two seconds).
    const pollsAtCount = (await callsOf(o, "queue_status")).length;
    await expect.poll(async () => (await callsOf(o, "queue_status")).length, POLLED).toBeGreaterThan(pollsAtCount + 1);
    expect((await asks()).length).toBe(3);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    // The batch goes on; its answer comes as toasts, and the card keeps the files it left out.
    await setAnswer(page, "queue_status", {
      transfers: [{ id: "t2", jobId: "j1", kind: "download", fileName: "a2.mov", state: "completed", transferredBytes: 1000, totalBytes: 1000, attempts: 1 }],
      jobs: [{ id: "j1", kind: "download", roomId: "room-aurora", label: "3 files selected (3 files)" }],
    });
    await release(page, "enqueue_download");
    await expect.poll(() => toastTexts(page)).toContain(
      "2 files not downloaded: 2 files of the same name with other contents are in the way (a1.mov, a3.mov).",
    );
    expect(await toastTexts(page)).toContain("Download queued: 1 of 3 files");
    const meta = page.locator(".transfer-job-meta");
    await expect.poll(() => meta.textContent(), POLLED).toBe("1 file · 1000 B · Complete · 2 not downloaded");
    // Later polls keep it.
    const polls = (await callsOf(o, "queue_status")).length;
    await expect.poll(async () => (await callsOf(o, "queue_status")).length, POLLED).toBeGreaterThan(polls + 1);
    expect(await meta.textContent()).toBe("1 file · 1000 B · Complete · 2 not downloaded");
    expect(await page.getByRole("dialog").count()).toBe(0);
    await finish(o);
  });

  it("lays the dialog out for narrow windows, keeps long folders on one line, and keeps Enter to itself", async () => {
    const long = "/home/u/" + "very-long-folder-name/".repeat(12) + "end";
    const o = await open(signedIn({ answers: { enqueue_download: { jobId: "j1", transferIds: ["t1"] } } }), {
      [RECENT]: JSON.stringify([long, "/srv/b", "/srv/c", "/srv/d"]),
    });
    const { page } = o;
    await page.locator(".file-browser").waitFor();
    await page.getByRole("button", { name: /a2\.mov/ }).click();
    await page.locator(".file-status-left").click();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "1 file selected" });
    await dialog.waitFor();
    expect(await dialog.locator(".download-recent-dir").count()).toBe(3);
    const recent = dialog.locator(".download-recent-dir").first();
    const [boxHeight, textOverflow] = await recent.evaluate((el) => [el.getBoundingClientRect().height, getComputedStyle(el.querySelector("span")!).textOverflow]);
    expect(boxHeight).toBeLessThan(40);
    expect(textOverflow).toBe("ellipsis");
    await page.setViewportSize({ width: 700, height: 700 });
    expect(await dialog.locator(".download-dialog-footer").evaluate((el) => getComputedStyle(el).flexDirection)).toBe("column");
    await page.setViewportSize({ width: 1280, height: 860 });

    // Enter on the dialog's Download button starts this batch only: the file
    // browser's Enter shortcut must not open a second request behind it.
    await dialog.getByRole("button", { name: "Download", exact: true }).focus();
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    await page.waitForTimeout(300);
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(await callsOf(o, "enqueue_download")).toEqual([
      { input: { roomId: "room-aurora", mediaIds: ["a2"], destinationDir: long, label: "1 file selected", requestId: expect.stringMatching(/^download-/) } },
    ]);
    await finish(o);
  });
});
