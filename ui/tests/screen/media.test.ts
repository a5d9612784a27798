// Backend-given images and previews: the page loads them only from https
// addresses or the backend's own origin, and never makes a GET to this
// computer or the local network for a backend that is elsewhere.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { MockBridgeOptions } from "./browser";
import { finish, usePages } from "./pages";

const pages = usePages({ reducedMotion: true });

// A 1×1 transparent PNG, answered for every address the page asks for outside its own server.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=", "base64");

/** Every request the page sends outside the server it came from, answered with the PNG. */
async function recordMediaRequests(page: Page, ownOrigin: string): Promise<string[]> {
  const seen: string[] = [];
  await page.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(ownOrigin)) return route.continue();
    seen.push(url);
    return route.fulfill({ status: 200, contentType: "image/png", body: PNG });
  });
  return seen;
}

const file = (id: string, name: string, thumbnailUrl: string | null, mediaKind?: string) => ({
  id,
  originalName: name,
  folderPath: "",
  fileSize: "1000",
  updatedAt: new Date().toISOString(),
  thumbnailUrl,
  ...(mediaKind ? { mediaKind } : {}),
});

// What a backend at `serverUrl` hands out.
const THUMBS: Array<[string, string]> = [
  ["cdn.png", "https://cdn.example.net/thumbs/cdn.png"],
  ["own.png", "https://files.example.test/thumbs/own.png"],
  ["loopback.png", "http://127.0.0.1:6379/thumb.png"],
  ["loopback-tls.png", "https://localhost:8443/thumb.png"],
  ["loopback-v6.png", "http://[::1]:631/thumb.png"],
  ["decimal.png", "https://2130706433/thumb.png"],
  ["router.png", "https://192.168.1.1/admin.png"],
  ["lan.png", "https://10.0.0.7/thumb.png"],
  ["plain.png", "http://cdn.example.net/thumbs/plain.png"],
  ["inline.png", "data:image/png;base64,iVBORw0KGgo="],
];

const signedInAt = (serverUrl: string, preview: unknown): MockBridgeOptions => ({
  answers: {
    get_backend_settings: { serverUrl, defaultServerUrl: "https://app.tessellane.io", isDefault: false },
    restore_session: { restored: true, sessionType: "account", email: "demo@tessellane.test", resumedTransfers: 0 },
    list_rooms: { rooms: [{ id: "room-a", roomId: "room-a", name: "Aurora", slug: "aurora", storageBackend: "r2", viewerCanUpload: true, viewerCanDownload: true }] },
    list_manifest: {
      files: [...THUMBS.map(([name, url], i) => file(`m${i}`, name, url)), file("clip", "clip.mov", null, "video")],
      folders: [],
      hasMore: false,
    },
    get_preview_url: preview,
  },
});

const thumbSources = (page: Page) => page.locator(".file-browser img").evaluateAll((imgs) => imgs.map((i) => (i as HTMLImageElement).src));

// Records every image that fails to load, before the page's own scripts run.
const recordImageErrors = (page: Page) =>
  page.addInitScript(() => {
    const failed: string[] = [];
    (window as unknown as { __imageErrors: string[] }).__imageErrors = failed;
    window.addEventListener("error", (e) => e.target instanceof HTMLImageElement && failed.push(e.target.src), true);
  });

/** Waits for the browser's thumbnails to be `expected`; a wait that fails says what the page showed instead. */
async function expectThumbs(page: Page, expected: string[]): Promise<void> {
  try {
    await expect.poll(async () => (await thumbSources(page)).sort()).toEqual(expected);
  } catch (e) {
    const shown = await page.evaluate(() => ({
      images: [...document.querySelectorAll(".file-browser img")].map((i) => (i as HTMLImageElement).src),
      files: document.querySelectorAll(".file-browser [data-file-id]").length,
      failed: (window as unknown as { __imageErrors?: string[] }).__imageErrors ?? null,
    }));
    throw new Error(`${(e as Error).message}\nthe page showed ${JSON.stringify(shown)}`);
  }
}

describe("backend-given media", () => {
  it("come only from https or the backend's own origin, never from this computer or the local network", async () => {
    let seen: string[] = [];
    // The requests are recorded from before the page loads.
    const o = await open(signedInAt("https://files.example.test", "http://127.0.0.1:9200/preview.mp4"), {}, async (p) => {
      seen = await recordMediaRequests(p, pages.server.origin);
      await recordImageErrors(p);
    });
    const { page } = o;
    await page.getByRole("button", { name: "Aurora" }).click();
    await page.locator(".file-browser").waitFor();
    await page.getByRole("button", { name: /clip\.mov/ }).waitFor();
    // Lazy images load once on screen.
    await expectThumbs(page, ["https://cdn.example.net/thumbs/cdn.png", "https://files.example.test/thumbs/own.png"]);

    // The inspector shows the file-type icon for a refused thumbnail.
    await page.getByRole("button", { name: "Show inspector" }).click();
    await page.getByRole("button", { name: /^loopback\.png/ }).click();
    expect(await page.locator("img.inspector-thumb").count()).toBe(0);
    expect(await page.locator(".inspector-thumb-icon").count()).toBe(1);
    await page.getByRole("button", { name: /^cdn\.png/ }).click();
    await expect.poll(() => page.locator("img.inspector-thumb").getAttribute("src")).toBe("https://cdn.example.net/thumbs/cdn.png");

    // A preview address on this computer is not played.
    await page.getByRole("button", { name: /clip\.mov/ }).dblclick();
    await expect.poll(() => page.locator(".preview-fallback").textContent()).toBe("Preview unavailable");
    expect(await page.locator("video").count()).toBe(0);
    await page.keyboard.press("Escape");

    await expect.poll(() => [...new Set(seen)].sort()).toEqual(["https://cdn.example.net/thumbs/cdn.png", "https://files.example.test/thumbs/own.png"]);
    await finish(o);
  });

  it("from a backend on this computer, local addresses over https and its own origin are shown", async () => {
    let seen: string[] = [];
    const o = await open(signedInAt("http://127.0.0.1:8080", "http://127.0.0.1:8080/preview/clip.mp4"), {}, async (p) => {
      seen = await recordMediaRequests(p, pages.server.origin);
      await recordImageErrors(p);
    });
    const { page } = o;
    await page.getByRole("button", { name: "Aurora" }).click();
    await page.getByRole("button", { name: /clip\.mov/ }).waitFor();
    // This computer and the local network are the setup's own now; plain
    // http other than the backend's origin and inline data still are not.
    await expectThumbs(page, [
      "https://10.0.0.7/thumb.png",
      "https://127.0.0.1/thumb.png",
      "https://192.168.1.1/admin.png",
      "https://cdn.example.net/thumbs/cdn.png",
      "https://files.example.test/thumbs/own.png",
      "https://localhost:8443/thumb.png",
    ]);
    await page.getByRole("button", { name: /clip\.mov/ }).dblclick();
    await expect.poll(() => seen.includes("http://127.0.0.1:8080/preview/clip.mp4")).toBe(true);
    await page.keyboard.press("Escape");
    expect(seen).not.toContain("http://127.0.0.1:6379/thumb.png");
    await finish(o);
  });
});

const open = pages.open;
