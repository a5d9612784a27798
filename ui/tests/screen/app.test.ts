import { describe, expect, it } from "vitest";
import { cspViolations, preparePage, release, type MockBridgeOptions } from "./browser";
import { callsOf, finish, toastTexts, usePages, type Opened } from "./pages";
import { shoot } from "./shots";

const pages = usePages();
const open = pages.open;

const settings = { serverUrl: "https://files.example.test", defaultServerUrl: "https://app.tessellane.io", isDefault: false };
const now = Date.now();
const ago = (s: number) => new Date(now - s * 1000).toISOString();

const rooms = {
  rooms: [
    { id: "rs-room-aurora", roomId: "room-aurora", name: "Aurora Campaign", slug: "aurora", storageBackend: "r2", viewerCanUpload: true, viewerCanDownload: true, subroomName: null },
    { id: "rs-room-harbor", roomId: "room-harbor", name: "Harbor Documentary", slug: "harbor", storageBackend: "bunny", viewerCanUpload: true, viewerCanDownload: true, subroomName: null },
  ],
};
const sha = "a".repeat(8) + "0".repeat(48) + "b".repeat(8);
const manifest = {
  files: [
    { id: "med-1", originalName: "README.txt", folderPath: "", fileSize: "1234", updatedAt: ago(5 * 3600 + 100), sha256: sha },
    { id: "med-2", originalName: "A001_C001.mov", folderPath: "Footage/Day 1", fileSize: "3145851", updatedAt: ago(2 * 3600 + 100), mediaKind: "video" },
    { id: "med-3", originalName: "A001_C002.mov", folderPath: "Footage/Day 1", fileSize: "12582912", updatedAt: ago(3600 + 100) },
    { id: "med-4", originalName: "B002_C010.mov", folderPath: "Footage/Day 2", fileSize: "5242887", updatedAt: ago(3 * 86400) },
    { id: "med-5", originalName: "call-sheet.pdf", folderPath: "Docs", fileSize: "250000", updatedAt: ago(40) },
    { id: "med-6", originalName: "frame_0001.jpg", folderPath: "Stills", fileSize: "41111", updatedAt: ago(86400 * 2) },
  ],
  folders: [{ path: "Footage" }, { path: "Footage/Day 1" }, { path: "Footage/Day 2" }, { path: "Docs" }, { path: "Stills" }],
  hasMore: false,
};

const signedIn: MockBridgeOptions = {
  answers: {
    get_backend_settings: settings,
    restore_session: { restored: true, sessionType: "account", email: "demo@tessellane.test", resumedTransfers: 0 },
    list_rooms: rooms,
    list_manifest: manifest,
    enqueue_upload_many: { jobId: "j1", label: "2 files", queued: [{ transferId: "t-a", path: "/home/u/a.mov" }, { transferId: "t-b", path: "/home/u/shots" }], failed: [] },
  },
  fail: {
    get_preview_url: "Media preview is not available in Glimmerhold v1.",
    rename_file: "Rename is not available in Glimmerhold v1.",
  },
};

const names = (calls: Array<[string, unknown]>) => calls.map(([c]) => c);

async function openRoom(o: Opened, name = "Aurora Campaign") {
  await o.page.getByRole("button", { name }).click();
  await o.page.locator(".file-browser").waitFor();
}

describe("application root", () => {
  it("renders inside the shell under the page's CSP and asks the backend settings once", async () => {
    const page = await pages.browser.context.newPage();
    const problems = await preparePage(page, { answers: { get_backend_settings: settings, restore_session: { restored: false } } });
    const response = await page.goto(`${pages.server.origin}/index.html`);
    expect(response?.headers()["content-security-policy"]).toContain("default-src 'self'");
    await page.locator(".login-screen").waitFor();
    expect(await page.getByRole("img", { name: "app.tessellane.io" }).isVisible()).toBe(true);
    expect(await page.title()).toBe("Glimmerhold · app.tessellane.io");
    const calls = await page.evaluate(() => (window as unknown as { __ipcCalls: Array<[string, unknown]> }).__ipcCalls);
    expect(calls.filter(([c]) => c === "get_backend_settings")).toEqual([["get_backend_settings", {}]]);
    expect(calls.filter(([c]) => c === "restore_session")).toEqual([["restore_session", {}]]);
    expect(calls.filter(([c]) => c === "current_deep_link_intents")).toEqual([["current_deep_link_intents", {}]]);
    // No toast viewport while there are no toasts.
    expect(await page.locator(".toast-container").count()).toBe(0);
    expect(await cspViolations(page)).toEqual([]);
    expect(problems).toEqual({ consoleErrors: [], pageErrors: [] });

    // The policy is really in force: an injected inline script is refused and reported.
    const ran = await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.body.append(s);
      return (window as unknown as { __inlineRan?: boolean }).__inlineRan ?? false;
    });
    expect(ran).toBe(false);
    await expect.poll(() => cspViolations(page)).toEqual([expect.stringMatching(/^script-src/)]);
    await page.close();
  });

  it("serves the page for paths it does not know, as the shell does", async () => {
    const page = await pages.browser.context.newPage();
    await preparePage(page, { answers: { get_backend_settings: settings, restore_session: { restored: false } } });
    await page.goto(`${pages.server.origin}/rooms`);
    await page.locator(".login-screen").waitFor();
    await page.close();
  });

  it("shows nothing about failed start-up calls beyond the sign-in screen", async () => {
    const page = await pages.browser.context.newPage();
    const consoleLines: string[] = [];
    page.on("console", (m) => consoleLines.push(m.text()));
    const problems = await preparePage(page, {
      fail: { get_backend_settings: "state error: store lock poisoned", restore_session: "network error: connection refused" },
    });
    await page.goto(pages.server.origin);
    await page.locator(".login-screen").waitFor();
    expect(await page.locator(".toast").count()).toBe(0);
    expect(consoleLines.some((l) => l.startsWith("restore_session failed"))).toBe(true);
    expect(problems.pageErrors).toEqual([]);
    await page.close();
  });

  it("runs outside the shell through the browser fallback", async () => {
    const page = await pages.browser.context.newPage();
    const problems = await preparePage(page, null);
    await page.goto(pages.server.origin);
    await page.locator(".login-screen").waitFor();
    expect(await cspViolations(page)).toEqual([]);
    expect(problems).toEqual({ consoleErrors: [], pageErrors: [] });
    await page.close();
  });
});

describe("sign-in", () => {
  it("signs in with two-factor after a wrong code, without a token on screen or in the console", async () => {
    const consoleLines: string[] = [];
    const o = await open(
      {
        answers: { get_backend_settings: settings, restore_session: { restored: false }, list_rooms: rooms },
        sequence: {
          login: [{ ok: { requires2FA: true, pendingToken: "pending-secret-1", user: null } }],
          verify_2fa: [{ fail: "server error 401: Invalid credentials: the two-factor code is not valid" }, { ok: { user: { id: "u", email: "t@x", role: "member" } } }],
        },
      },
      { "remember-login": "0" },
    );
    o.page.on("console", (m) => consoleLines.push(m.text()));
    const { page } = o;
    await page.locator(".login-screen").waitFor();
    // The stored choice of last time: unticked.
    expect(await page.getByLabel("Keep me signed in").isChecked()).toBe(false);
    await shoot(page, "login-account", true);

    // Blank password: refused without a call.
    await page.getByLabel("Email").fill("twofactor@tessellane.test");
    await page.getByLabel("Password").fill("   ");
    await page.getByRole("button", { name: "Sign in" }).click();
    expect(await page.getByRole("alert").textContent()).toBe("Email and password are required.");
    expect(names(await o.calls())).not.toContain("login");

    await page.getByLabel("Password").fill(" demo-password ");
    await page.getByRole("button", { name: "Sign in" }).click();
    const code = page.getByLabel("Authentication code");
    await code.waitFor();
    expect(await page.locator(".toast").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Verify" }).isDisabled()).toBe(true);
    await code.fill("  ");
    expect(await page.getByRole("button", { name: "Verify" }).isDisabled()).toBe(true);
    await code.fill("000000");
    await page.getByRole("button", { name: "Verify" }).click();
    await expect.poll(() => page.locator(".login-error-card").textContent()).toContain("The authentication code is incorrect or expired.");
    expect(await page.locator(".login-error-card").textContent()).not.toContain("email or password");
    expect(await page.locator(".login-error-raw").textContent()).toBe("server error 401: Invalid credentials: the two-factor code is not valid");
    await shoot(page, "login-2fa-wrong-code");

    await code.fill("123456");
    await page.getByRole("button", { name: "Verify" }).click();
    await page.locator(".download-shell").waitFor();
    expect(await toastTexts(page)).toContain("Signed in successfully");
    // verify_2fa leaves the e-mail unknown: the card shows the fallback title.
    expect(await page.locator(".download-session-title").textContent()).toBe("Signed in");

    const calls = await o.calls();
    expect(calls.find(([c]) => c === "login")![1]).toEqual({ input: { email: "twofactor@tessellane.test", password: " demo-password ", remember: false } });
    expect(calls.filter(([c]) => c === "verify_2fa").map(([, a]) => a)).toEqual([
      { input: { pendingToken: "pending-secret-1", code: "000000", remember: false } },
      { input: { pendingToken: "pending-secret-1", code: "123456", remember: false } },
    ]);
    expect(await page.evaluate(() => localStorage.getItem("remember-login"))).toBe("0");
    expect(consoleLines.join("\n")).not.toContain("pending-secret-1");
    await finish(o);
  });

  it("opens a share link that needs a password", async () => {
    const o = await open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: false },
        resolve_link: { requiresPassword: true },
        list_manifest: manifest,
      },
      sequence: {
        login_link: [
          { fail: "server error 401: Invalid password" },
          { ok: { actor: { roomId: "room-harbor", scopeKey: "harbor-locked", canUpload: false, canDownload: true }, label: "", storageBackend: null } },
        ],
      },
    });
    const { page } = o;
    await page.getByRole("button", { name: "Share link" }).click();
    expect(await page.getByRole("button", { name: "Share link" }).getAttribute("aria-pressed")).toBe("true");
    await page.getByRole("button", { name: "Open link" }).click();
    expect(await page.getByRole("alert").textContent()).toBe("Paste a share link to continue.");

    await page.getByLabel("Tessellane link").fill("harbor-locked");
    await page.getByRole("button", { name: "Open link" }).click();
    await page.getByText("This link needs a password.").waitFor();
    expect(await page.locator(".login-error-card").count()).toBe(0);
    expect(names(await o.calls())).not.toContain("login_link");
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("placeholder"))).toBe("Enter link password");
    await shoot(page, "login-link-password");

    await page.getByLabel("Password").fill("wrong");
    await page.getByRole("button", { name: "Open link" }).click();
    await expect.poll(() => page.locator(".login-error-card").textContent()).toContain("Link password is missing or incorrect.");
    expect(await page.locator(".login-password-hint").textContent()).toBe("Enter the link password to continue.");
    // The password is selected so that typing replaces it.
    expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).selectionEnd)).toBe(5);

    await page.keyboard.type("harbor-pass");
    await page.getByRole("button", { name: "Open link" }).click();
    await page.locator(".download-shell").waitFor();
    expect(await toastTexts(page)).toContain("Connected to harbor-locked");
    expect(await page.locator(".download-session-kind").textContent()).toBe("Share link");
    // The link's room is shown at once; uploads are not offered for it.
    await page.locator(".file-browser").waitFor();
    expect(await page.getByRole("button", { name: "Upload", exact: true }).count()).toBe(0);
    const calls = (await o.calls()).filter(([c]) => c === "login_link").map(([, a]) => a);
    expect(calls).toEqual([{ input: { link: "harbor-locked", password: "wrong" } }, { input: { link: "harbor-locked", password: "harbor-pass" } }]);
    await finish(o);
  });

  it("restores the last session at start without showing the sign-in screen", async () => {
    const o = await open({
      ...signedIn,
      answers: { ...signedIn.answers, restore_session: { restored: true, sessionType: "account", email: "demo@tessellane.test", resumedTransfers: 2 } },
      hold: ["restore_session"],
    });
    const { page } = o;
    await page.locator(".session-restore-splash").waitFor();
    expect(await page.locator(".login-screen").count()).toBe(0);
    await release(page, "restore_session");
    await page.locator(".download-shell").waitFor();
    expect(await page.locator(".login-screen").count()).toBe(0);
    expect(await toastTexts(page)).toContain("Resumed 2 interrupted transfers.");
    expect(await page.locator(".download-session-title").textContent()).toBe("demo@tessellane.test");
    await shoot(page, "main-rooms", true);
    await finish(o);
  });

  it("fills a pending share link, and opens one that carries a token without showing it", async () => {
    const o = await open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: false },
        resolve_link: { requiresPassword: false },
        login_link: { actor: { roomId: "room-x", scopeKey: "x", canUpload: false, canDownload: true }, label: "Shared X", storageBackend: "r2" },
        list_rooms: rooms,
        list_manifest: manifest,
        current_deep_link_intents: [
          { action: "room", slug: "aurora-review", subroom: null, token: null, server: null, launchToken: null, mediaIds: [], rawUrl: "tessellane://room/aurora-review" },
        ],
      },
    });
    const { page } = o;
    await page.getByText("Ready to open").waitFor();
    expect(await page.getByLabel("Tessellane link").inputValue()).toBe("tessellane://room/aurora-review");
    await shoot(page, "login-pending-link");
    await page.evaluate(() =>
      (window as unknown as { __emitShellEvent: (e: string, p: unknown) => void }).__emitShellEvent("deep-link-open", {
        action: "room",
        slug: "x",
        token: "share-secret",
        mediaIds: [],
        rawUrl: "tessellane://room/x?token=share-secret",
      }),
    );
    // The token link replaces the earlier one; its text stays off screen.
    await expect.poll(() => page.getByLabel("Tessellane link").inputValue()).toBe("");
    expect(await page.locator(".login-link-held").textContent()).toContain("ready");
    expect(await page.content()).not.toContain("share-secret");
    // Only the newest undelivered intent waits; a repeat of a handled link is dropped silently.
    const emit = (payload: unknown) =>
      page.evaluate((p) => (window as unknown as { __emitShellEvent: (e: string, p: unknown) => void }).__emitShellEvent("deep-link-open", p), payload);
    await emit({ action: "ROOM", slug: "b", mediaIds: [], rawUrl: "tessellane://room/b" });
    await emit({ action: "login", mediaIds: [], rawUrl: "tessellane://login" });
    await expect.poll(() => page.getByLabel("Tessellane link").inputValue()).toBe("tessellane://login");
    await emit({ action: "room", slug: "b", mediaIds: [], rawUrl: "tessellane://room/b" });
    await emit({ action: "share", mediaIds: [], rawUrl: "tessellane://share/z" });
    await expect.poll(() => toastTexts(page)).toContain("Ignored unsupported deep link action: share");
    expect(await page.getByLabel("Tessellane link").inputValue()).toBe("tessellane://login");
    expect(await toastTexts(page)).toContain("Opening sign-in from a Tessellane link");

    // A token link that arrives later is opened as it came when the user opens it.
    await emit({ action: "room", slug: "x2", token: "share-secret-2", mediaIds: [], rawUrl: "tessellane://room/x2?token=share-secret-2" });
    await expect.poll(() => page.getByLabel("Tessellane link").inputValue()).toBe("");
    expect(await page.content()).not.toContain("share-secret-2");
    await page.getByRole("button", { name: "Open link" }).click();
    await page.locator(".download-shell").waitFor();
    expect(await callsOf(o, "resolve_link")).toEqual([{ input: { link: "tessellane://room/x2?token=share-secret-2" } }]);
    expect(await callsOf(o, "login_link")).toEqual([{ input: { link: "tessellane://room/x2?token=share-secret-2" } }]);
    await finish(o);
  });
});

describe("connection settings", () => {
  it("saves, shows failures inline, ignores Escape while saving, and resets", async () => {
    const o = await open({
      answers: { get_backend_settings: settings, restore_session: { restored: false } },
      sequence: {
        set_backend_settings: [
          { fail: "Backend URL must use HTTPS outside this computer." },
          { ok: { serverUrl: "http://localhost:8080", defaultServerUrl: "https://app.tessellane.io", isDefault: false } },
          { ok: { serverUrl: "https://app.tessellane.io", defaultServerUrl: "https://app.tessellane.io", isDefault: true } },
        ],
      },
      hold: ["set_backend_settings"],
    });
    const { page } = o;
    await page.getByRole("button", { name: "Connection settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Connection" });
    const field = page.getByLabel("Server URL");
    await expect.poll(() => field.inputValue()).toBe("https://files.example.test");
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("input-server-url");
    await shoot(page, "connection-dialog");

    await field.fill("http://files.example.test");
    await release(page, "set_backend_settings");
    await page.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => page.locator(".backend-settings-error").textContent()).toBe("Backend URL must use HTTPS outside this computer.");
    expect(await field.inputValue()).toBe("http://files.example.test");

    await field.fill("http://localhost:8080");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByRole("button", { name: "Saving…" }).waitFor();
    await page.keyboard.press("Escape");
    expect(await dialog.isVisible()).toBe(true);
    await release(page, "set_backend_settings");
    await dialog.waitFor({ state: "detached" });
    expect(await toastTexts(page)).toContain("Connection settings saved");

    // Reopened: asks again and shows the newest answer; Reset keeps the dialog open.
    await page.getByRole("button", { name: "Connection settings" }).click();
    await release(page, "set_backend_settings");
    await page.getByRole("button", { name: "Reset" }).click();
    await expect.poll(() => toastTexts(page)).toContain("Connection reset to app.tessellane.io");
    expect(await dialog.isVisible()).toBe(true);
    expect(await field.inputValue()).toBe("https://app.tessellane.io");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    const calls = (await o.calls()).filter(([c]) => c.endsWith("backend_settings"));
    expect(calls.map(([c, a]) => `${c} ${JSON.stringify(a)}`)).toEqual([
      "get_backend_settings {}",
      "get_backend_settings {}",
      'set_backend_settings {"input":{"serverUrl":"http://files.example.test"}}',
      'set_backend_settings {"input":{"serverUrl":"http://localhost:8080"}}',
      "get_backend_settings {}",
      'set_backend_settings {"input":{"serverUrl":"https://app.tessellane.io"}}',
    ]);
    await finish(o);
  });

  it("Show logs falls back to the log path, naming the file manager", async () => {
    const o = await open({
      answers: { get_backend_settings: settings, restore_session: { restored: false }, get_log_path: "/home/u/.local/state/x/log" },
      fail: { reveal_log_folder: "log folder unavailable" },
    });
    const { page } = o;
    const dialog = new Promise<string>((resolve) =>
      page.once("dialog", (d) => {
        resolve(`${d.message()} | ${d.defaultValue()}`);
        void d.dismiss();
      }),
    );
    await page.getByRole("button", { name: "Show logs" }).click();
    expect(await dialog).toBe("Log file path (copy to open in your file manager): | /home/u/.local/state/x/log");
    await finish(o);
  });
});

describe("file browser", () => {
  it("browses in the column layout with breadcrumbs, search and keyboard navigation", async () => {
    const o = await open(signedIn);
    const { page } = o;
    await openRoom(o);
    const rootPane = page.getByRole("region", { name: "Root folder contents" });
    await rootPane.getByRole("button", { name: "Open folder Footage" }).waitFor();
    expect(await rootPane.getByRole("button", { name: /README\.txt/ }).getAttribute("title")).toMatch(/^README\.txt\n1\.21 KB · 5h ago$/);
    await rootPane.getByRole("button", { name: "Open folder Footage" }).click();
    const footage = page.getByRole("region", { name: "Footage folder contents" });
    await footage.waitFor();
    expect(await footage.locator(".column-pane-current-pill").textContent()).toBe("Current");
    // The opened folder is selected, and its row stays marked as an open level.
    expect(await page.locator(".file-status-left").textContent()).toBe("1 folder selected");
    await footage.getByRole("button", { name: "Open folder Day 1" }).click();
    await page.getByRole("region", { name: "Day 1 folder contents" }).waitFor();
    expect(await page.locator(".breadcrumb-item").allTextContents()).toEqual(["", "Footage", "Day 1"]);
    expect(await page.locator(".breadcrumb-active").textContent()).toBe("Day 1");
    // Counts show only where the loaded listing (Day 1's) tells them: none for
    // the outer levels' other folders, never a made-up 0.
    const countsIn = (name: string) =>
      page.getByRole("region", { name: `${name} folder contents` }).locator(".folder-row-count").allTextContents();
    expect(await countsIn("Root")).toEqual(["", "", ""]);
    expect(await countsIn("Footage")).toEqual(["2", ""]);
    await shoot(page, "browser-column", true);

    // Keyboard: Escape clears, arrows move through the visible items, Shift adds.
    await page.locator(".file-status-left").click();
    await page.keyboard.press("Escape");
    expect(await page.locator(".file-status-left").textContent()).toBe("0 folders · 2 files");
    await page.keyboard.press("ArrowDown");
    expect(await page.locator(".file-row-selected .file-row-name").allTextContents()).toEqual(["A001_C001.mov"]);
    await page.keyboard.press("Shift+ArrowDown");
    expect(await page.locator(".file-status-left").textContent()).toBe("2 files selected");
    expect(await page.locator(".file-status-right").textContent()).toBe("15.0 MB");
    expect(await page.locator(".file-download-button").textContent()).toBe("Download (2)");
    await page.keyboard.press("Backspace");
    await page.getByRole("region", { name: "Day 1 folder contents" }).waitFor({ state: "detached" });
    expect(await page.locator(".file-status-left").textContent()).toBe("2 folders · 0 files");

    // Search filters the current folder's files only.
    await page.getByRole("button", { name: "Room root" }).click();
    await page.getByLabel("Search files").fill("read");
    expect(await page.locator(".column-pane-current .file-row-name").allTextContents()).toEqual(["README.txt"]);
    // Opening a cached folder calls nothing (and clears the search); refresh does.
    const before = (await o.calls()).filter(([c]) => c === "list_manifest").length;
    await page.getByRole("button", { name: "Open folder Footage" }).dblclick();
    await page.getByRole("button", { name: "Open folder Day 1" }).dblclick();
    await page.getByRole("region", { name: "Day 1 folder contents" }).waitFor();
    expect(await page.getByLabel("Search files").inputValue()).toBe("");
    expect((await o.calls()).filter(([c]) => c === "list_manifest").length).toBe(before);
    await page.getByLabel("Search files").fill("zzz");
    expect(await page.locator(".column-pane-current .empty-state-description").textContent()).toBe("No matching files.");
    await page.getByRole("button", { name: "Refresh files" }).click();
    await expect.poll(async () => (await o.calls()).filter(([c]) => c === "list_manifest").length).toBe(before + 1);
    await finish(o);
  });

  it("shows the list and grid layouts, sorts from the headers and keeps the layout", async () => {
    const o = await open(signedIn);
    const { page } = o;
    await openRoom(o);
    await page.getByRole("button", { name: "List view" }).click();
    expect(await page.getByRole("button", { name: "List view" }).getAttribute("aria-pressed")).toBe("true");
    await page.getByRole("button", { name: "Open folder Footage" }).dblclick();
    await page.getByRole("button", { name: "Open folder Day 1" }).dblclick();
    await page.locator(".list-row").first().waitFor();
    const rowNames = () => page.locator(".list-body .list-cell-name").allTextContents();
    expect(await rowNames()).toEqual(["A001_C001.mov", "A001_C002.mov"]);
    await page.getByRole("button", { name: "Modified" }).click();
    expect(await rowNames()).toEqual(["A001_C002.mov", "A001_C001.mov"]);
    expect(await page.getByLabel("Sort files").inputValue()).toBe("updated:desc");
    await page.getByRole("button", { name: "Modified" }).click();
    expect(await rowNames()).toEqual(["A001_C001.mov", "A001_C002.mov"]);
    await page.getByLabel("Sort files").selectOption("size:desc");
    expect(await rowNames()).toEqual(["A001_C002.mov", "A001_C001.mov"]);
    expect(await page.locator(".list-cell-kind").allTextContents()).toEqual(["Video", "Video"]);
    await shoot(page, "browser-list", true);

    await page.getByRole("button", { name: "Room root" }).click();
    await page.getByRole("button", { name: "Grid view" }).click();
    await page.locator(".grid-view").waitFor();
    expect(await page.locator(".file-card .file-card-meta").allTextContents()).toEqual(["1 file", "3 files", "1 file", "1.21 KB · 5h ago"]);
    expect(await page.locator(".file-card-name").allTextContents()).toEqual(["Docs", "Footage", "Stills", "README.txt"]);
    await shoot(page, "browser-grid", true);

    // Rubber band over the cards selects them.
    const first = await page.locator(".file-card").first().boundingBox();
    const grid = await page.locator(".grid-view").boundingBox();
    await page.mouse.move(grid!.x + grid!.width - 4, grid!.y + grid!.height - 4);
    await page.mouse.down();
    await page.mouse.move(first!.x + 10, first!.y + 10, { steps: 4 });
    await page.mouse.up();
    expect(await page.locator(".file-status-left").textContent()).toBe("1 file, 3 folders selected");

    await page.reload();
    await openRoom(o);
    expect(await page.getByRole("button", { name: "Grid view" }).getAttribute("aria-pressed")).toBe("true");
    expect(await page.evaluate(() => [localStorage.getItem("file-view-mode"), localStorage.getItem("file-browser-sort-field")])).toEqual(["grid", "size"]);
    await finish(o);
  });

  it("creates new folders, refusing empty, dot and duplicate names", async () => {
    const o = await open(signedIn);
    const { page } = o;
    await openRoom(o);
    await page.getByRole("button", { name: "New folder" }).click();
    const prompt = page.getByRole("dialog", { name: "New folder" });
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("placeholder"))).toBe("Folder name");
    await page.getByRole("button", { name: "Create" }).click();
    await expect.poll(() => toastTexts(page)).toContain("Enter a folder name");
    for (const name of ["..", "."]) {
      await page.getByLabel("Folder name").fill(name);
      await page.keyboard.press("Enter");
      await expect.poll(() => toastTexts(page)).toContain(`"${name}" cannot be used as a folder name`);
    }
    await page.getByLabel("Folder name").fill("docs");
    await page.keyboard.press("Enter");
    await expect.poll(() => toastTexts(page)).toContain('A folder named "docs" already exists here');
    expect(await prompt.isVisible()).toBe(true);
    await shoot(page, "new-folder");
    await page.getByLabel("Folder name").fill("Day 3/selects");
    await page.getByRole("button", { name: "Create" }).click();
    await prompt.waitFor({ state: "detached" });
    expect(await toastTexts(page)).toContain("Folder ready for uploads");
    await page.getByRole("button", { name: "Open folder Day 3-selects" }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem("file-browser-virtual-folders:room-aurora"))).toBe('["Day 3-selects"]');
    // The new folder opens as an empty folder without asking the backend,
    // which knows no such folder until something is uploaded into it.
    const listings = (await callsOf(o, "list_manifest")).length;
    await page.getByRole("button", { name: "Open folder Day 3-selects" }).dblclick();
    await page.getByRole("region", { name: "Day 3-selects folder contents" }).waitFor();
    expect(await page.locator(".column-pane-current .empty-state-title").textContent()).toBe("Empty");
    expect(await toastTexts(page)).not.toContain("not found");
    expect((await callsOf(o, "list_manifest")).slice(listings)).toEqual([]);
    await page.getByRole("button", { name: "Room root" }).click();
    // Escape closes the prompt (once it has the focus).
    await page.getByRole("button", { name: "New folder" }).click();
    await expect.poll(() => prompt.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    await page.keyboard.press("Escape");
    await prompt.waitFor({ state: "detached" });
    await finish(o);
  });

  it("shows the inspector and the preview, and the context menu stays inside the window", async () => {
    const o = await open(signedIn);
    const { page } = o;
    await openRoom(o);
    await page.getByRole("button", { name: "Show inspector" }).click();
    expect(await page.locator(".inspector-empty").textContent()).toBe("Select a file to see details.");
    await page.getByRole("button", { name: /README\.txt/ }).click();
    expect(await page.locator(".inspector-meta").textContent()).toBe(`KindFileSize1.21 KBModified5h agoSHA-256aaaaaaaa…bbbbbbbb`);
    expect(await page.locator(".inspector-sha").getAttribute("title")).toBe(sha);
    await page.getByRole("button", { name: "Open folder Docs" }).click({ modifiers: ["Control"] });
    expect(await page.locator(".inspector-title").textContent()).toBe("2 items selected");
    await page.getByRole("button", { name: "Open folder Footage" }).click();
    await page.getByRole("button", { name: "Open folder Day 1" }).click();
    await page.getByRole("button", { name: /A001_C001\.mov/ }).click();
    expect(await page.locator(".inspector-path").textContent()).toBe("/Footage/Day 1");
    await shoot(page, "inspector", true);

    await page.getByRole("button", { name: /A001_C001\.mov/ }).dblclick();
    const preview = page.getByRole("dialog", { name: "A001_C001.mov" });
    await expect.poll(() => page.locator(".preview-fallback").textContent()).toBe("Media preview is not available in Glimmerhold v1.");
    expect(await page.locator(".preview-meta-row").textContent()).toBe("3.00 MB·2h ago·video");
    await shoot(page, "preview");
    await page.keyboard.press("Escape");
    await preview.waitFor({ state: "detached" });
    expect((await o.calls()).filter(([c]) => c === "get_preview_url").map(([, a]) => a)).toEqual([{ roomId: "room-aurora", mediaId: "med-2" }]);

    // A right-click on an unselected file makes it the selection; the menu stays 8 px inside.
    await page.getByRole("button", { name: /A001_C002\.mov/ }).click({ button: "right", position: { x: 5, y: 5 } });
    const menu = page.getByRole("menu", { name: "File actions" });
    expect(await page.locator(".file-status-left").textContent()).toBe("1 file selected");
    expect(await menu.getByRole("menuitem").allTextContents()).toEqual(["Quick Look", "Download file", "Rename"]);
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe("Quick Look");
    await page.keyboard.press("ArrowUp");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Rename");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Hide inspector" }).click();
    const content = (await page.locator(".file-browser-content").boundingBox())!;
    await page.mouse.click(content.x + content.width - 3, content.y + content.height - 3, { button: "right" });
    const box = await menu.boundingBox();
    expect(box!.x + box!.width).toBeLessThanOrEqual(1280 - 8 + 0.5);
    expect(box!.y + box!.height).toBeLessThanOrEqual(860 - 8 + 0.5);
    expect(await menu.getByRole("menuitem").allTextContents()).toEqual(["New folder", "Upload files…"]);
    await shoot(page, "context-menu");
    await page.mouse.click(600, 400);
    await menu.waitFor({ state: "detached" });
    await finish(o);
  });

  it("takes drops from the shell into the open folder, and only warns where uploads are not offered", async () => {
    const o = await open(signedIn);
    const { page } = o;
    await openRoom(o);
    await page.getByRole("button", { name: "Open folder Footage" }).click();
    await page.getByRole("region", { name: "Footage folder contents" }).waitFor();
    const emit = (event: string, payload: unknown) =>
      page.evaluate(
        ([e, p]) => (window as unknown as { __emitShellEvent: (e: string, p: unknown) => void }).__emitShellEvent(e as string, p),
        [event, payload] as const,
      );
    await emit("drag-enter", { paths: ["/home/u/a.mov", "/home/u/shots"], position: { x: 600, y: 400 } });
    await page.locator(".upload-overlay").waitFor();
    expect(await page.locator(".upload-overlay").textContent()).toBe("Drop files or folders to uploadto /Footage");
    await shoot(page, "drop-overlay", true);
    await emit("drag-leave", null);
    await page.locator(".upload-overlay").waitFor({ state: "detached" });
    await emit("drag-enter", { paths: ["/home/u/a.mov"], position: { x: 10, y: 10 } });
    await emit("drag-drop", { paths: ["/home/u/a.mov", "", "/home/u/shots"], position: { x: 10, y: 10 } });
    await page.locator(".upload-overlay").waitFor({ state: "detached" });
    await expect.poll(async () => (await o.calls()).filter(([c]) => c === "enqueue_upload_many").map(([, a]) => a)).toEqual([
      { input: { roomId: "room-aurora", paths: ["/home/u/a.mov", "/home/u/shots"], folderPath: "Footage" } },
    ]);
    await expect.poll(() => toastTexts(page)).toContain("Queued 2 uploads");

    // Harbor is stored on bunny: no uploads, no overlay, a warning on drop.
    await page.getByRole("button", { name: "Harbor Documentary" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Upload", exact: true }).count()).toBe(0);
    await emit("drag-enter", { paths: ["/x"], position: { x: 1, y: 1 } });
    await emit("drag-drop", { paths: ["/x"], position: { x: 1, y: 1 } });
    await expect.poll(() => toastTexts(page)).toContain("Uploads are disabled in this room.");
    expect(await page.locator(".upload-overlay").count()).toBe(0);
    expect((await o.calls()).filter(([c]) => c === "enqueue_upload_many")).toHaveLength(1);
    await finish(o);
  });
  it("drops a folder answer that arrives after a newer navigation", async () => {
    const o = await open({ ...signedIn, hold: ["list_manifest|Stills"] });
    const { page } = o;
    await openRoom(o);
    await page.getByRole("button", { name: "Open folder Stills" }).dblclick();
    await page.locator(".loading-skeleton").waitFor();
    // The root is cached: going back applies it at once and makes the Stills answer stale.
    await page.getByRole("button", { name: "Room root" }).click();
    await page.locator(".loading-skeleton").waitFor({ state: "detached" });
    await release(page, "list_manifest|Stills");
    await page.waitForTimeout(1200);
    expect((await o.calls()).filter(([c, a]) => c === "list_manifest" && a.folder === "Stills")).toHaveLength(1);
    expect(await page.locator(".breadcrumb-active").getAttribute("aria-label")).toBe("Room root");
    expect(await page.getByRole("region", { name: "Stills folder contents" }).count()).toBe(0);
    await finish(o);
  });

  it("renames with F2, downloads with Enter, keeps its own drags from the overlay, and signs out even when that fails", async () => {
    const o = await open({ ...signedIn, fail: { ...signedIn.fail, logout: "network error: connection refused" } });
    const { page } = o;
    await openRoom(o);
    await page.getByRole("button", { name: "Open folder Footage" }).click();
    await page.getByRole("button", { name: "Open folder Day 1" }).click();
    await page.getByRole("button", { name: /A001_C001\.mov/ }).click();
    await page.keyboard.press("F2");
    const field = page.getByLabel("New name");
    await expect.poll(() => field.evaluate((el: HTMLInputElement) => [el.selectionStart, el.selectionEnd])).toEqual([0, 9]);
    // Enter on the unchanged name cancels.
    await page.keyboard.press("Enter");
    await field.waitFor({ state: "detached" });
    const focused = () => expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("F2");
    await focused();
    await page.keyboard.press("Control+A");
    await page.keyboard.type("..");
    await page.keyboard.press("Enter");
    await expect.poll(() => toastTexts(page)).toContain('".." cannot be used as a name');
    await page.keyboard.press("F2");
    await focused();
    await expect.poll(() => field.evaluate((el: HTMLInputElement) => el.selectionEnd)).toBe(9);
    await page.keyboard.type("take2");
    await page.keyboard.press("Enter");
    await expect.poll(() => toastTexts(page)).toContain("Rename is not available in Glimmerhold v1.");
    expect((await o.calls()).filter(([c]) => c === "rename_file").map(([, a]) => a)).toEqual([
      { roomId: "room-aurora", mediaId: "med-2", newName: "take2.mov" },
    ]);
    expect(await page.locator(".file-row-name").filter({ hasText: "A001_C001.mov" }).count()).toBe(1);

    await page.getByRole("button", { name: /A001_C001\.mov/ }).focus();
    await page.keyboard.press("Shift+ArrowDown");
    await page.locator(".file-status-left").click();
    await page.keyboard.press("Enter");
    // The batch asks where to go before anything is queued.
    const destination = page.getByRole("dialog", { name: "2 files selected (2 files)" });
    await destination.getByLabel("Save to").fill("/home/u/Takes");
    expect((await o.calls()).filter(([c]) => c === "enqueue_download")).toEqual([]);
    await destination.getByRole("button", { name: "Download", exact: true }).click();
    await destination.waitFor({ state: "detached" });
    await expect.poll(async () => (await o.calls()).filter(([c]) => c === "enqueue_download").map(([, a]) => a)).toEqual([
      {
        input: {
          roomId: "room-aurora",
          mediaIds: ["med-2", "med-3"],
          destinationDir: "/home/u/Takes",
          label: "2 files selected (2 files)",
          requestId: expect.stringMatching(/^download-/),
        },
      },
    ]);

    // A drag of the page's own rows carries the download type and shows no overlay.
    const payload = await page.evaluate(() => {
      const row = document.querySelector<HTMLElement>("[data-file-id=med-3]")!;
      const data = new DataTransfer();
      row.dispatchEvent(new DragEvent("dragstart", { bubbles: true, dataTransfer: data }));
      row.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: data }));
      return data.getData("application/x-tessellane-download");
    });
    expect(JSON.parse(payload)).toEqual({ ids: ["med-2", "med-3"], label: "2 files selected" });
    expect(await page.locator(".upload-overlay").count()).toBe(0);

    await page.getByRole("button", { name: "Sign out" }).click();
    await page.locator(".login-screen").waitFor();
    expect(await toastTexts(page)).toContain("Cannot reach https://files.example.test. Check your connection or Connection settings and try again.");
    await finish(o);
  });
});

