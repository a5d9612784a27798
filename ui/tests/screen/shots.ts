// Screenshots of the screens, left in the build folder for people to look at.
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";

const repoRoot = fileURLToPath(new URL("../../..", import.meta.url));
export const SHOT_DIR = process.env.TL_UI_SCREENSHOT_DIR ?? path.join(repoRoot, "build", "ui-screens");

/** Saves the page at 1280×860 and, when asked, at 970 and 900 px wide as well. */
export async function shoot(page: Page, name: string, narrow = false): Promise<void> {
  await mkdir(SHOT_DIR, { recursive: true });
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.screenshot({ path: path.join(SHOT_DIR, `${name}-1280.png`) });
  if (narrow) {
    await page.setViewportSize({ width: 970, height: 860 });
    await page.screenshot({ path: path.join(SHOT_DIR, `${name}-970.png`) });
    await page.setViewportSize({ width: 900, height: 860 });
    await page.screenshot({ path: path.join(SHOT_DIR, `${name}-900.png`) });
    await page.setViewportSize({ width: 1280, height: 860 });
  }
}
