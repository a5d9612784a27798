// Toasts and the transfer drawer share the bottom right of the window: a
// toast must never stand over a control of the drawer.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { MockBridgeOptions } from "./browser";
import { finish, toastTexts, usePages } from "./pages";

const pages = usePages({ reducedMotion: true });

const MB = 1_000_000;
const row = (id: string, state: string, done: number) => ({
  id,
  jobId: "j-run",
  kind: "upload",
  fileName: `${id}.mov`,
  state,
  transferredBytes: done,
  totalBytes: 10 * MB,
  localPath: `/home/u/${id}.mov`,
  error: null,
  attempts: 0,
});
const now = new Date().toISOString();

const bridge: MockBridgeOptions = {
  answers: {
    get_backend_settings: { serverUrl: "https://files.example.test", defaultServerUrl: "https://app.tessellane.io", isDefault: false },
    restore_session: { restored: true, sessionType: "account", email: "demo@tessellane.test", resumedTransfers: 0 },
    list_rooms: {
      rooms: [{ id: "rs-aurora", roomId: "room-aurora", name: "Aurora Campaign", slug: "aurora", storageBackend: "r2", viewerCanUpload: true, viewerCanDownload: true }],
    },
    list_manifest: { files: [], folders: [], hasMore: false },
    queue_status: {
      transfers: [row("up-1", "running", 4 * MB), row("up-2", "queued", 0)],
      jobs: [{ id: "j-run", kind: "upload", roomId: "room-aurora", label: "Day 1 rushes", createdAt: now, updatedAt: now }],
    },
  },
};

/** Shows one warning toast per slug (a deep link to a room the session does not have). */
const showToasts = (page: Page, slugs: string[]) =>
  page.evaluate((slugs) => {
    const w = window as unknown as { __emitShellEvent: (e: string, p: unknown) => void };
    for (const slug of slugs) {
      w.__emitShellEvent("deep-link-open", {
        action: "room",
        slug,
        subroom: null,
        token: null,
        server: null,
        launchToken: null,
        mediaIds: [],
        rawUrl: `tessellane://room/${slug}`,
      });
    }
  }, slugs);

/**
 * The drawer's enabled buttons whose centre shows something else than the
 * button itself, each scrolled into view first (a narrow window scrolls the
 * whole screen) and looked at once the toasts had a frame to follow.
 */
const coveredControls = (page: Page) =>
  page.evaluate(async () => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const drawer = document.querySelector<HTMLElement>('section[aria-label="Transfers"]')!;
    const covered: string[] = [];
    for (const button of drawer.querySelectorAll<HTMLButtonElement>("button:not(:disabled)")) {
      button.scrollIntoView({ block: "nearest" });
      await frame();
      const r = button.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (hit === null || !button.contains(hit)) covered.push(button.textContent!.trim());
    }
    return covered;
  });

describe("toasts beside the transfer drawer", () => {
  it.each([
    [1280, 860],
    [900, 860],
  ])("at %i px wide stand clear of every control of the open drawer", async (width, height) => {
    const o = await pages.open(bridge);
    const { page } = o;
    await page.setViewportSize({ width, height });
    const card = page.locator(".transfer-job-card");
    await card.getByRole("button", { name: "Pause" }).waitFor();

    await showToasts(page, ["one", "two", "three"]);
    await expect.poll(async () => (await toastTexts(page)).length).toBe(3);
    console.log(await page.evaluate(() => [window.scrollY, document.documentElement.scrollHeight, document.querySelector(".toast-container")!.getBoundingClientRect().toJSON(), document.querySelector(".transfer-job-actions button")!.getBoundingClientRect().toJSON()]));
    expect(await coveredControls(page)).toEqual([]);

    // Unfolding the file list makes the drawer taller: the toasts move up with it.
    await card.getByRole("button", { name: "Show file progress" }).click();
    await page.locator(".transfer-file-row").nth(1).waitFor();
    await expect.poll(() => coveredControls(page)).toEqual([]);
    // And folding the drawer lets them down again, still clear of its header.
    await page.locator(".transfer-drawer-toggle").click();
    await card.waitFor({ state: "detached" });
    await expect.poll(() => coveredControls(page)).toEqual([]);

    // The first click on Pause after a toast shows lands on Pause.
    await page.locator(".transfer-drawer-toggle").click();
    await showToasts(page, ["four"]);
    await expect.poll(async () => (await toastTexts(page)).length).toBe(4);
    await card.locator(".transfer-job-actions").getByRole("button", { name: "Pause" }).click();
    await expect
      .poll(async () => (await o.calls()).filter(([c]) => c === "pause_job").map(([, a]) => a.jobId))
      .toEqual(["j-run"]);
    await finish(o);
  });
});

describe("a toast with a long text", () => {
  it("stays inside an 800-px window with its dismiss button in reach", async () => {
    const o = await pages.open(bridge);
    const { page } = o;
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.locator(".transfer-job-card").waitFor();
    // A reason that quotes a backend's token of 4,001 characters whole.
    const reason = `the backend sent the listing cursor ${"Qx7".repeat(1334)} twice`;
    await page.evaluate(
      (reason) =>
        (window as unknown as { __emitShellEvent: (e: string, p: unknown) => void }).__emitShellEvent("deep-link-error", {
          reason,
          rawUrl: null,
        }),
      reason,
    );
    const toast = page.locator(".toast-error");
    await toast.waitFor();
    const box = (await toast.boundingBox())!;
    expect(box.y).toBeGreaterThanOrEqual(0);
    expect(box.y + box.height).toBeLessThanOrEqual(800);
    const [text] = await toastTexts(page);
    expect(text.length).toBeLessThanOrEqual(300);
    expect(text.startsWith("Invalid deep link: the backend sent the listing cursor Qx7")).toBe(true);
    expect(text.endsWith("…")).toBe(true);
    // The dismiss button is what a click at its centre reaches.
    const dismiss = toast.getByRole("button", { name: "Dismiss notification" });
    const hit = await dismiss.evaluate((button) => {
      const r = button.getBoundingClientRect();
      return button.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    });
    expect(hit).toBe(true);
    await dismiss.click();
    await toast.waitFor({ state: "detached" });
    await finish(o);
  });
});
