import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { cspViolations, launchChromium, preparePage, serveDist, type Browser, type StaticServer } from "./browser";

let server: StaticServer;
let browser: Browser;

beforeAll(async () => {
  [server, browser] = await Promise.all([serveDist(inject("appDist")), launchChromium()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const settings = { serverUrl: "https://files.example.test", defaultServerUrl: "https://app.tessellane.io", isDefault: false };

describe("application root", () => {
  it("renders inside the shell under the page's CSP and asks the backend settings once", async () => {
    const page = await browser.context.newPage();
    const problems = await preparePage(page, { answers: { get_backend_settings: settings } });
    const response = await page.goto(`${server.origin}/index.html`);
    expect(response?.headers()["content-security-policy"]).toContain("default-src 'self'");

    await expect.poll(() => page.locator(".app-root-status").textContent()).toContain(
      "Connected to https://files.example.test",
    );
    expect(await page.getByRole("img", { name: "app.tessellane.io" }).isVisible()).toBe(true);
    expect(await page.title()).toBe("Glimmerhold · app.tessellane.io");
    expect(await page.evaluate(() => (window as unknown as { __ipcCalls: unknown[] }).__ipcCalls)).toEqual([
      ["get_backend_settings", {}],
    ]);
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
    const page = await browser.context.newPage();
    await preparePage(page, { answers: { get_backend_settings: settings } });
    await page.goto(`${server.origin}/rooms`);
    await expect.poll(() => page.locator(".app-root-status").textContent()).toContain("Connected to");
    await page.close();
  });

  it("claims no connection when the settings call fails, and shows no error", async () => {
    const page = await browser.context.newPage();
    const problems = await preparePage(page, { fail: { get_backend_settings: "state error: store lock poisoned" } });
    await page.goto(server.origin);
    await expect.poll(() => page.locator(".app-root-status").getAttribute("data-status")).toBe("shell-unknown");
    const text = (await page.locator(".app-root").textContent()) ?? "";
    expect(text).not.toContain("Connected");
    expect(text).not.toContain("app.tessellane.io/");
    expect(text).not.toContain("https://");
    expect(await page.locator(".toast").count()).toBe(0);
    expect(problems.pageErrors).toEqual([]);
    await page.close();
  });

  it("says so when it runs outside the shell", async () => {
    const page = await browser.context.newPage();
    const problems = await preparePage(page, null);
    await page.goto(server.origin);
    await expect.poll(() => page.locator(".app-root-status").textContent()).toContain("Not running in the desktop app.");
    expect(await cspViolations(page)).toEqual([]);
    expect(problems).toEqual({ consoleErrors: [], pageErrors: [] });
    await page.close();
  });
});
