// The page in a plain browser (no shell), talking to the development backend
// through the browser fallback. The page's server forwards "/api/" to the
// backend, so the page reaches it on its own origin.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, inject, it } from "vitest";
import { STEP_TIMEOUT_MS, cspViolations, launchChromium, preparePage, serveDist, type Browser, type PageProblems, type StaticServer } from "./browser";
import { shoot } from "./shots";

const repoRoot = fileURLToPath(new URL("../../..", import.meta.url));

let backend: ChildProcess;
let backendOrigin: string;
let work: string;
let server: StaticServer;
let browser: Browser;

async function startBackend(): Promise<string> {
  work = await mkdtemp(path.join(tmpdir(), "tl-ui-backend-"));
  const portFile = path.join(work, "port");
  backend = spawn(
    "/usr/bin/python3",
    [path.join(repoRoot, "tools/dev-backend/server.py"), "--enable-control", "--port-file", portFile, "--data-dir", path.join(work, "data"), "--exit-with-parent"],
    { stdio: ["ignore", "ignore", "inherit"] },
  );
  let exited: string | null = null;
  backend.once("exit", (code, signal) => {
    exited = `exit ${code ?? signal}`;
  });
  // It starts in well under a second on an idle machine; the guard is for a
  // loaded one, and a backend that dies says so at once.
  const deadline = Date.now() + 120_000;
  while (Date.now() < deadline) {
    try {
      const port = (await readFile(portFile, "utf8")).trim();
      if (port) return `http://127.0.0.1:${port}`;
    } catch {
      // Not written yet.
    }
    if (exited !== null) throw new Error(`development backend did not start (${exited})`);
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("development backend did not start within 120 s");
}

beforeAll(async () => {
  backendOrigin = await startBackend();
  [server, browser] = await Promise.all([serveDist(inject("appDist"), backendOrigin), launchChromium()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  backend?.kill("SIGTERM");
  if (work) await rm(work, { recursive: true, force: true });
});
beforeEach(async () => {
  await fetch(`${backendOrigin}/__control/reset`, { method: "POST" });
});

async function open(): Promise<{ page: Page; problems: PageProblems }> {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const problems = await preparePage(page, null, { tllink_backend_server_url: server.origin });
  await page.goto(server.origin);
  return { page, problems };
}

async function signIn(page: Page, email: string) {
  await page.getByLabel("Email").fill(email);
  await page.getByLabel("Password").fill("demo-password");
  await page.getByRole("button", { name: "Sign in" }).click();
}

describe("browser fallback against the development backend", () => {
  it("signs in with two-factor after a wrong code, browses a room, and restores after a reload", async () => {
    const { page, problems } = await open();
    await page.locator(".login-screen").waitFor();
    await signIn(page, "twofactor@tessellane.test");
    const code = page.getByLabel("Authentication code");
    await code.fill("999999");
    await page.getByRole("button", { name: "Verify" }).click();
    await expect.poll(() => page.locator(".login-error-card").textContent()).toContain("The authentication code is incorrect or expired.");
    await code.fill("123456");
    await page.getByRole("button", { name: "Verify" }).click();
    await page.getByRole("button", { name: "Aurora Campaign" }).click();

    await page.getByRole("button", { name: "Open folder Footage" }).click();
    await page.getByRole("button", { name: "Open folder Day 1" }).click();
    await page.getByRole("region", { name: "Day 1 folder contents" }).waitFor();
    expect(await page.locator(".column-pane-current .file-row-name").allTextContents()).toEqual(["A001_C001.mov", "A001_C002.mov", "A001_C003.mov"]);
    await page.getByRole("button", { name: "List view" }).click();
    await page.getByRole("button", { name: "Size" }).click();
    await page.getByRole("button", { name: "Size" }).click();
    expect(await page.locator(".list-body .list-cell-size").allTextContents()).toEqual(["12.0 MB", "3.00 MB", "684 KB"]);
    await shoot(page, "fallback-browse", true);
    // The refresh token is in session storage, never in local storage.
    expect(await page.evaluate(() => [localStorage.getItem("tllink_refresh_token"), sessionStorage.getItem("tllink_refresh_token") !== null])).toEqual([null, true]);

    await page.reload();
    await page.locator(".download-shell").waitFor();
    expect(await page.locator(".download-session-title").textContent()).toBe("twofactor@tessellane.test");
    // Outside the shell uploads go nowhere: the picker names the desktop app.
    await page.getByRole("button", { name: "Aurora Campaign" }).click();
    await page.getByRole("button", { name: "Upload", exact: true }).click();
    await expect.poll(() => page.locator(".toast-message").allTextContents()).toContain(
      "File picker requires the desktop app (Tessellane Glimmerhold for Linux)",
    );
    expect(await cspViolations(page)).toEqual([]);
    expect(problems.pageErrors).toEqual([]);
    await page.close();
  });

  it("asks where a download goes and hands the selection to the backend", async () => {
    const { page, problems } = await open();
    await signIn(page, "demo@tessellane.test");
    await page.getByRole("button", { name: "Aurora Campaign" }).click();
    await page.getByRole("button", { name: "Open folder Footage" }).click();
    await page.getByRole("button", { name: "Open folder Day 1" }).click();
    await page.getByRole("region", { name: "Day 1 folder contents" }).waitFor();
    await page.getByRole("button", { name: /A001_C001\.mov/ }).click();
    await page.keyboard.press("Control+a");
    await page.getByRole("button", { name: "Download (3)" }).click();
    const dialog = page.getByRole("dialog", { name: "3 files selected (3 files)" });
    await dialog.waitFor();
    const field = dialog.getByLabel("Save to");
    expect(await field.inputValue()).toBe("~/Downloads");
    // A plain browser has no folder picker; the field stays as it was.
    await dialog.getByRole("button", { name: "Choose folder" }).click();
    await expect.poll(() => page.locator(".toast-message").allTextContents()).toContain(
      "Folder picker requires the desktop app (Tessellane Glimmerhold for Linux)",
    );
    expect(await field.inputValue()).toBe("~/Downloads");
    await field.fill("~/Takes");
    const created = page.waitForRequest((r) => r.url().endsWith("/api/desktop-transfer/v1/downloads/create") && r.method() === "POST");
    await dialog.getByRole("button", { name: "Download", exact: true }).click();
    const body = (await created).postDataJSON() as { roomId: string; mediaIds: string[] };
    await dialog.waitFor({ state: "detached" });
    expect(body.roomId).toBe("room-aurora");
    expect(body.mediaIds).toHaveLength(3);
    await expect.poll(() => page.locator(".toast-message").allTextContents()).toContain("Download queued: 3 files selected (3 files)");
    expect(await page.evaluate(() => localStorage.getItem("glimmerhold-recent-download-dirs"))).toBe(JSON.stringify(["~/Takes"]));
    expect(await cspViolations(page)).toEqual([]);
    expect(problems.pageErrors).toEqual([]);
    await page.close();
  });

  it("opens a share link with a password and shows the link room", async () => {
    const { page, problems } = await open();
    await page.getByRole("button", { name: "Share link" }).click();
    await page.getByLabel("Tessellane link").fill("harbor-locked");
    await page.getByRole("button", { name: "Open link" }).click();
    await page.getByText("This link needs a password.").waitFor();
    await page.getByLabel("Password").fill("nope");
    await page.getByRole("button", { name: "Open link" }).click();
    await expect.poll(() => page.locator(".login-error-card").textContent()).toContain("Link password is missing or incorrect.");
    await page.getByLabel("Password").fill("harbor-pass");
    await page.getByRole("button", { name: "Open link" }).click();
    await page.locator(".file-browser").waitFor();
    await page.getByRole("button", { name: "Open folder Interviews" }).waitFor();
    expect(await page.locator(".download-session-kind").textContent()).toBe("Share link");
    await shoot(page, "fallback-link-room");
    expect(problems.pageErrors).toEqual([]);
    await page.close();
  });
});
