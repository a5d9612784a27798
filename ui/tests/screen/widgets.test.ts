import type { Page } from "playwright-core";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cspViolations, preparePage, type PageProblems } from "./browser";
import { usePages } from "./pages";

const pages = usePages({ dist: "harnessDist" });
let page: Page;
let problems: PageProblems;

beforeEach(async () => {
  page = await pages.browser.context.newPage();
  problems = await preparePage(page, { answers: {} });
  await page.goto(pages.server.origin);
  await page.getByRole("button", { name: "Add info" }).waitFor();
});
afterEach(async () => {
  if (clockHeld) {
    await page.clock.resume();
    clockHeld = false;
  }
  // Every test runs under the page's CSP and must leave it unviolated.
  expect(await cspViolations(page)).toEqual([]);
  expect(problems).toEqual({ consoleErrors: [], pageErrors: [] });
  await page.close();
});

// Stops the page's timers: a toast then stays until it is dismissed or the test
// moves the clock, however slowly the steps run on a loaded machine.
// The clock belongs to the browser context the test files' pages share, so it
// runs again after the test.
let clockHeld = false;
async function holdClock(page: Page): Promise<void> {
  await page.clock.install({ time: 0 });
  clockHeld = true;
  // The installed clock runs until it is paused, and a loaded machine may
  // take longer than any fixed margin between these steps: pause a second
  // ahead of the page's time, read again if that time has already passed.
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 1000);
      return;
    } catch (e) {
      if (!String(e).includes("to the past")) throw e;
    }
  }
}

const style = (page: Page, selector: string, property: string) =>
  page.locator(selector).first().evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);

describe("toasts", () => {
  it("appear in order with their role and are removed by their dismiss button", async () => {
    await holdClock(page);
    await page.getByRole("button", { name: "Add info" }).click();
    await page.getByRole("button", { name: "Add error" }).click();

    const toasts = page.locator(".toast");
    await expect.poll(() => toasts.count()).toBe(2);
    const container = page.locator(".toast-container");
    expect(await container.getAttribute("aria-live")).toBe("polite");
    expect(await container.getAttribute("aria-relevant")).toBe("additions removals");
    expect(await toasts.nth(0).getAttribute("class")).toBe("toast toast-info");
    expect(await toasts.nth(0).getAttribute("role")).toBe("status");
    expect(await toasts.nth(1).getAttribute("role")).toBe("alert");
    expect(await page.getByRole("alert").textContent()).toBe("Download failed");

    // The newest toast sits above the oldest, and the icon takes its variant's colour.
    const [infoBox, errorBox] = await Promise.all([toasts.nth(0).boundingBox(), toasts.nth(1).boundingBox()]);
    expect(errorBox!.y).toBeLessThan(infoBox!.y);
    expect(await style(page, ".toast-error .toast-icon svg", "stroke")).toBe("rgb(239, 68, 68)");

    await page.getByRole("alert").getByRole("button", { name: "Dismiss notification" }).click();
    await expect.poll(() => toasts.count()).toBe(1);
    expect(await toasts.first().textContent()).toBe("Queued 3 files");

    await page.getByRole("button", { name: "Dismiss notification" }).click();
    await expect.poll(() => container.count()).toBe(0);
  });

  it("show an action button that calls back", async () => {
    await holdClock(page);
    await page.getByRole("button", { name: "Add with action" }).click();
    await page.locator(".toast-action").click();
    await page.locator(".toast-action").click();
    expect(await page.locator("output").textContent()).toBe("2");
    expect(await page.locator(".toast").count()).toBe(1);
  });

  it("go away by themselves after their timeout", async () => {
    await holdClock(page);
    await page.getByRole("button", { name: "Add success" }).click();
    await page.getByRole("button", { name: "Add error" }).click();
    await expect.poll(() => page.locator(".toast").count()).toBe(2);
    await page.clock.runFor(5000);
    await expect.poll(() => page.locator(".toast").count()).toBe(1);
    expect(await page.locator(".toast").getAttribute("class")).toBe("toast toast-error");
    await page.clock.runFor(3000);
    await expect.poll(() => page.locator(".toast-container").count()).toBe(0);
  });
});

describe("widgets", () => {
  it("expose their roles and labels", async () => {
    const upload = page.getByRole("progressbar", { name: "clip.mov" });
    expect(await upload.getAttribute("aria-valuenow")).toBe("30");
    expect(await upload.getAttribute("aria-valuemax")).toBe("120");
    const fill = await upload.locator(".progress-bar-fill").boundingBox();
    const track = await upload.boundingBox();
    expect(fill!.width / track!.width).toBeCloseTo(0.25, 2);
    expect(await page.getByRole("progressbar", { name: "Preparing" }).getAttribute("aria-valuenow")).toBeNull();

    expect(await page.getByRole("status", { name: "Loading" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Search rooms" }).getAttribute("class")).toBe("btn btn-secondary btn-icon");
    const email = page.getByLabel("Email address");
    expect(await email.getAttribute("id")).toBe("input-email-address");
    expect(await email.getAttribute("placeholder")).toBe("you@example.com");
    expect(await page.locator(".badge").allTextContents()).toEqual(["Info", "Cancelled", "Finalizing"]);
    expect(await page.getByRole("img", { name: "app.tessellane.io" }).count()).toBe(2);
  });

  it("take the theme's look", async () => {
    expect(await style(page, "body", "background-color")).toBe("rgb(7, 7, 10)");
    expect(await style(page, ".btn-primary", "background-color")).toBe("rgb(219, 39, 119)");
    expect(await style(page, ".btn-sm", "min-height")).toBe("28px");
    expect(await style(page, ".progress-bar-upload .progress-bar-fill", "background-color")).toBe("rgb(96, 165, 250)");
    expect(await style(page, ".brand-wordmark", "font-size")).toBe("22px");
    expect(await style(page, ".brand-wordmark-compact", "font-size")).toBe("17px");
    expect(await style(page, ".spinner-md", "width")).toBe("20px");
    expect(await style(page, ".input-with-icon", "padding-left")).toBe("36px");
  });

  it("do not animate when the system asks for reduced motion", async () => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.getByRole("button", { name: "Add info" }).click();
    expect(await style(page, ".toast", "animation-duration")).toBe("1e-05s");
    expect(await style(page, ".spinner", "animation-iteration-count")).toBe("1");
  });
});

describe("focus trap", () => {
  const focused = () => page.evaluate(() => document.activeElement?.textContent || document.activeElement?.id || "");

  it("moves focus in, wraps Tab at both ends, skips unusable elements and gives focus back", async () => {
    const opener = page.getByRole("button", { name: "Open dialog" });
    await opener.focus();
    await page.keyboard.press("Enter");
    await expect.poll(focused).toBe("input-server-url");

    await page.keyboard.press("Tab");
    expect(await focused()).toBe("Close");
    await page.keyboard.press("Tab");
    expect(await focused()).toBe("input-server-url");
    await page.keyboard.press("Shift+Tab");
    expect(await focused()).toBe("Close");

    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    expect(await focused()).toBe("Open dialog");
  });

  it("pulls focus back in when it is outside the dialog", async () => {
    await page.getByRole("button", { name: "Open dialog" }).click();
    await expect.poll(focused).toBe("input-server-url");
    await page.getByRole("button", { name: "Outside" }).focus();
    await page.keyboard.press("Tab");
    expect(await focused()).toBe("input-server-url");
    await page.getByRole("button", { name: "Outside" }).focus();
    await page.keyboard.press("Shift+Tab");
    expect(await focused()).toBe("Close");
  });
});
