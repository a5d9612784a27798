// Keyboard focus must be visible: every element Tab reaches draws a focus
// indicator whose colour stands out at least 3:1 from what lies behind it.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { finish, usePages } from "./pages";

const pages = usePages({ reducedMotion: true });

const settings = { serverUrl: "https://files.example.test", defaultServerUrl: "https://app.tessellane.io", isDefault: false };
const rooms = {
  rooms: [{ id: "rs-a", roomId: "room-a", name: "Aurora Campaign", slug: "aurora", storageBackend: "r2", viewerCanUpload: true, viewerCanDownload: true }],
};
const manifest = {
  files: [
    { id: "m1", originalName: "A001.mov", folderPath: "Footage", fileSize: "3145851", updatedAt: new Date().toISOString() },
    { id: "m2", originalName: "notes.txt", folderPath: "", fileSize: "120", updatedAt: new Date().toISOString() },
  ],
  folders: [{ path: "Footage" }],
  hasMore: false,
};

interface Ring {
  what: string;
  ring: string;
  behind: string;
  contrast: number;
}

/** The focused element's indicator colour against its backdrop, worked out in the page. */
function focusedRing(page: Page): Promise<Ring | null> {
  return page.evaluate(async () => {
    // Let the focus styles apply (transitions are cut short by reduced motion).
    for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return null;
    type Rgba = [number, number, number, number];
    const parse = (text: string): Rgba | null => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      if (!m) return null;
      const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top: Rgba, under: Rgba): Rgba => {
      const a = top[3];
      return [top[0] * a + under[0] * (1 - a), top[1] * a + under[1] * (1 - a), top[2] * a + under[2] * (1 - a), 1];
    };
    // What lies behind the element: the backgrounds of its ancestors, composed.
    const chain: Rgba[] = [];
    for (let e = el.parentElement; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c[3] > 0) chain.push(c);
    }
    let behind: Rgba = [0, 0, 0, 1];
    for (const c of chain.reverse()) behind = over(c, behind);
    const style = getComputedStyle(el);
    // The indicator: an outline, else a box-shadow ring (a shadow with a
    // spread of at least 1 px), else a focus border.
    const rings: string[] = [];
    if (style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 1) rings.push(style.outlineColor);
    for (const shadow of (style.boxShadow || "").split(/,(?![^(]*\))/)) {
      const lengths = shadow.replace(/rgba?\([^)]*\)/, "").match(/-?[\d.]+px/g) ?? [];
      if (lengths.length >= 4 && parseFloat(lengths[3]) >= 1) rings.push(shadow.trim());
    }
    if (rings.length === 0 && parseFloat(style.borderTopWidth) >= 1) rings.push(style.borderTopColor);
    const lum = (c: Rgba) => {
      const f = (v: number) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    };
    const what = `${el.tagName.toLowerCase()}.${el.className || ""} "${(el.getAttribute("aria-label") || el.textContent || "").trim().slice(0, 30)}"`;
    let best = { ring: "none", contrast: 0 };
    for (const text of rings) {
      const ring = parse(text);
      if (!ring) continue;
      const [hi, lo] = [lum(over(ring, behind)), lum(behind)].sort((x, y) => y - x);
      const contrast = (hi + 0.05) / (lo + 0.05);
      if (contrast > best.contrast) best = { ring: text, contrast };
    }
    return { what, ...best, behind: String(behind.map(Math.round)) };
  });
}

/** Tabs through the page and returns each stop's ring that falls short of 3:1. */
async function weakRings(page: Page, stops: number): Promise<Ring[]> {
  const weak: Ring[] = [];
  const seen = new Set<string>();
  for (let i = 0; i < stops; i++) {
    await page.keyboard.press("Tab");
    const ring = await focusedRing(page);
    if (!ring || seen.has(ring.what)) continue;
    seen.add(ring.what);
    if (!(ring.contrast >= 3)) weak.push(ring);
  }
  expect(seen.size).toBeGreaterThan(4);
  return weak;
}

describe("focus indicators", () => {
  it("stand out at least 3:1 on the sign-in screen", async () => {
    const o = await pages.open({ answers: { get_backend_settings: settings, restore_session: { restored: false } } });
    await o.page.locator(".login-screen").waitFor();
    expect(await weakRings(o.page, 12)).toEqual([]);
    await finish(o);
  });

  it("stand out at least 3:1 on the main screen", async () => {
    const o = await pages.open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: true, sessionType: "account", email: "demo@tessellane.test", resumedTransfers: 0 },
        list_rooms: rooms,
        list_manifest: manifest,
        queue_status: { jobs: [], transfers: [] },
      },
    });
    await o.page.getByRole("button", { name: "Aurora Campaign" }).click();
    await o.page.locator(".file-browser").waitFor();
    expect(await weakRings(o.page, 30)).toEqual([]);
    await finish(o);
  });
});
