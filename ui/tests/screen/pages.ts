// The page set-up the screen tests share: one loopback server for a built
// bundle and one Chromium per test file, pages opened on the mock bridge, and
// the closing check that a page ends without CSP violations or page errors.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, inject } from "vitest";
import { STEP_TIMEOUT_MS, cspViolations, launchChromium, preparePage, serveDist, type Browser, type MockBridgeOptions, type PageProblems, type StaticServer } from "./browser";

export interface Opened {
  page: Page;
  problems: PageProblems;
  /** Every bridge call the page made so far, with its arguments. */
  calls: () => Promise<Array<[string, Record<string, unknown>]>>;
}

/** Runs after the bridge is installed and before the page loads (init scripts, a fake clock). */
export type BeforeLoad = (page: Page) => Promise<unknown>;

export interface PagesOptions {
  /** The bundle to serve: the app (default) or the widget harness. */
  dist?: "appDist" | "harnessDist";
  /** Pages prefer reduced motion, so no transition races an assertion. */
  reducedMotion?: boolean;
  /** Runs on every page of the file before it loads. */
  before?: BeforeLoad;
}

export interface Pages {
  readonly server: StaticServer;
  readonly browser: Browser;
  /** A new tab on the served page, with the mock bridge and the given local storage. */
  open(bridge: MockBridgeOptions, storage?: Record<string, string>, before?: BeforeLoad): Promise<Opened>;
}

/** Serves the bundle and starts Chromium before the file's tests, and stops both after them. */
export function usePages(options: PagesOptions = {}): Pages {
  let server: StaticServer | undefined;
  let browser: Browser | undefined;
  beforeAll(async () => {
    [server, browser] = await Promise.all([serveDist(inject(options.dist ?? "appDist")), launchChromium()]);
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  const started = <T>(value: T | undefined): T => {
    if (value === undefined) throw new Error("the screen test's browser is not started (usePages outside a test file's top level?)");
    return value;
  };
  return {
    get server() {
      return started(server);
    },
    get browser() {
      return started(browser);
    },
    async open(bridge, storage = {}, before) {
      const page = await started(browser).context.newPage();
      // A step that does not happen fails with its own name well before the
      // test's hang guard; the limit itself is long enough for a loaded machine.
      page.setDefaultTimeout(STEP_TIMEOUT_MS);
      if (options.reducedMotion) await page.emulateMedia({ reducedMotion: "reduce" });
      const problems = await preparePage(page, bridge, storage);
      if (options.before) await options.before(page);
      if (before) await before(page);
      // The page's policy is the one the program builds for the backend the bridge reports.
      const settings = bridge.answers?.get_backend_settings as { serverUrl?: unknown } | undefined;
      started(server).backendOrigin = typeof settings?.serverUrl === "string" ? settings.serverUrl : null;
      await page.goto(started(server).origin);
      return {
        page,
        problems,
        calls: () => page.evaluate(() => (window as unknown as { __ipcCalls: Array<[string, Record<string, unknown>]> }).__ipcCalls),
      };
    },
  };
}

/** The page ends without CSP violations or page errors; then it is closed. */
export async function finish({ page, problems }: Opened): Promise<void> {
  expect(await cspViolations(page)).toEqual([]);
  expect(problems.pageErrors).toEqual([]);
  await page.close();
}

export const toastTexts = (page: Page) => page.locator(".toast-message").allTextContents();

/**
 * The arguments of each call of `command` so far, without the request id a
 * page gives its listings (its own name for a call; `o.calls()` keeps it).
 */
export const callsOf = async (o: Opened, command: string) =>
  (await o.calls())
    .filter(([c]) => c === command)
    .map(([, a]) => {
      const { requestId: _id, ...rest } = a;
      return rest;
    });
