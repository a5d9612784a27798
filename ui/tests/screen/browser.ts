// Helpers of the screen tests: a loopback server for a built page that sends
// the shell's CSP, Debian's Chromium through playwright-core, and a stand-in
// for the shell's IPC object injected before the page's own scripts.
import { readFile, mkdtemp, rm } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { pagePolicy } from "./csp";

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/**
 * How long one page step (a click, a navigation, a poll of a condition) may
 * take before it fails with its own name. Steps wait for their condition, so
 * this only matters on a machine loaded far beyond its cores.
 */
export const STEP_TIMEOUT_MS = 60_000;

/**
 * Lets the oldest call held under `key` (see `MockBridgeOptions.hold`) answer,
 * or the newest with `which`; when none is waiting yet, the next one answers
 * at once.
 */
export const release = (page: Page, key: string, which: "oldest" | "newest" = "oldest"): Promise<void> =>
  page.evaluate(
    ([k, w]) => (window as unknown as { __releaseShell: (k: string, w: string) => void }).__releaseShell(k, w),
    [key, which] as const,
  );

export interface StaticServer {
  origin: string;
  /** The backend origin the served policy is built for (as the program builds it); none: one elsewhere. */
  backendOrigin: string | null;
  close(): Promise<void>;
}

/** Serves `root` on 127.0.0.1 at a free port; unknown paths get index.html, as the shell does. */
export async function serveDist(root: string, apiOrigin?: string): Promise<StaticServer> {
  const served = { backendOrigin: null as string | null };
  const server: Server = createServer(async (req, res) => {
    // With an API origin, backend paths go there, so the page in the browser
    // talks to the backend on its own origin, as a development proxy does.
    if (apiOrigin && (req.url ?? "").startsWith("/api/")) {
      const chunks: Buffer[] = [];
      for await (const chunk of req) chunks.push(chunk as Buffer);
      const headers: Record<string, string> = {};
      for (const [k, v] of Object.entries(req.headers)) if (typeof v === "string" && k !== "host") headers[k] = v;
      try {
        const upstream = await fetch(apiOrigin + req.url, {
          method: req.method,
          headers,
          body: chunks.length > 0 ? Buffer.concat(chunks) : undefined,
        });
        const body = Buffer.from(await upstream.arrayBuffer());
        res.writeHead(upstream.status, { "content-type": upstream.headers.get("content-type") ?? "application/json" });
        res.end(body);
      } catch {
        res.writeHead(502).end();
      }
      return;
    }
    const urlPath = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = path.normalize(path.join(root, urlPath));
    if (!file.startsWith(root + path.sep) || urlPath === "/") file = path.join(root, "index.html");
    let body: Buffer;
    try {
      body = await readFile(file);
    } catch {
      file = path.join(root, "index.html");
      body = await readFile(file);
    }
    const type = CONTENT_TYPES[path.extname(file)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "content-type": type, "cache-control": "no-store" };
    if (type.startsWith("text/html")) headers["content-security-policy"] = pagePolicy(served.backendOrigin);
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    get backendOrigin() {
      return served.backendOrigin;
    },
    set backendOrigin(origin: string | null) {
      served.backendOrigin = origin;
    },
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

/** Debian's Chromium, headless, with a fresh profile; never a downloaded browser. */
export async function launchChromium(): Promise<Browser> {
  const profile = await mkdtemp(path.join(tmpdir(), "tl-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1280, height: 860 },
  });
  // Every page of the context, also one a test opens itself.
  context.setDefaultTimeout(STEP_TIMEOUT_MS);
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

export interface MockBridgeOptions {
  /** Answers by command name; a string under `fail` rejects with that text. */
  answers?: Record<string, unknown>;
  fail?: Record<string, string>;
  /** Answers taken in turn (the last one repeats); each answers `ok` or rejects with `fail`. */
  sequence?: Record<string, Array<{ ok?: unknown; fail?: string }>>;
  /**
   * Milliseconds a command waits before it answers; a key "command|text"
   * applies only to calls whose JSON arguments contain that text.
   */
  delayMs?: Record<string, number>;
  /**
   * Commands (or "command|text" keys, as for `delayMs`) whose answers wait,
   * one call at a time, until the test calls `release(page, key)`: a state
   * shown while a call is pending stays on screen while the test looks at it.
   */
  hold?: string[];
  /**
   * Commands whose held calls (see `hold`) answer what the command answered
   * when it was called, not at the release: a read taken before the wait,
   * whatever the test changed meanwhile.
   */
  readAtCall?: string[];
}

/**
 * Installs, before any page script, what the shell installs: its IPC object
 * (here a recorder with canned answers) and a frozen object prototype. Also
 * records CSP violations the page reports.
 */
export async function preparePage(
  page: Page,
  bridge: MockBridgeOptions | null,
  storage: Record<string, string> = {},
): Promise<PageProblems> {
  await page.addInitScript(
    ({ bridge, storage }) => {
      const w = window as unknown as Record<string, unknown>;
      const violations: string[] = [];
      w.__cspViolations = violations;
      document.addEventListener("securitypolicyviolation", (e) => {
        violations.push(`${e.violatedDirective} ${e.blockedURI}`);
      });
      if (bridge) {
        const calls: Array<[string, unknown]> = [];
        w.__ipcCalls = calls;
        const answers = bridge.answers ?? {};
        const fail = bridge.fail ?? {};
        const sequence = bridge.sequence ?? {};
        const delays = bridge.delayMs ?? {};
        const readAtCall = new Set(bridge.readAtCall ?? []);
        const held = new Map<string, { waiting: Array<() => void>; credits: number }>(
          (bridge.hold ?? []).map((key) => [key, { waiting: [], credits: 0 }]),
        );
        const holdKey = (command: string, json: string): string | undefined => {
          for (const key of held.keys()) {
            const cut = key.indexOf("|");
            if (cut < 0 ? key === command : key.slice(0, cut) === command && json.includes(key.slice(cut + 1))) return key;
          }
          return undefined;
        };
        const listeners = new Map<number, { event: string; handler: (e: unknown) => void }>();
        let nextListener = 1;
        const answer = (command: string): Promise<unknown> => {
          const turns = sequence[command];
          if (turns && turns.length > 0) {
            const turn = turns.length > 1 ? turns.shift()! : turns[0]!;
            return turn.fail !== undefined ? Promise.reject(turn.fail) : Promise.resolve(turn.ok ?? null);
          }
          if (Object.hasOwn(fail, command)) return Promise.reject(fail[command]);
          return Promise.resolve(Object.hasOwn(answers, command) ? answers[command] : null);
        };
        // What a call answers, after its delay or its hold; `onHeld` is told
        // how to take a held call out of the line.
        const answerCall = (command: string, args: unknown, onHeld: (unhold: () => void) => void): Promise<unknown> => {
          const json = JSON.stringify(args ?? {});
          let wait = delays[command] ?? 0;
          for (const [key, ms] of Object.entries(delays)) {
            const cut = key.indexOf("|");
            if (cut > 0 && key.slice(0, cut) === command && json.includes(key.slice(cut + 1))) wait = ms;
          }
          const key = holdKey(command, json);
          const gate = key === undefined ? undefined : held.get(key)!;
          if (gate && gate.credits > 0) gate.credits -= 1;
          else if (gate) {
            const read = readAtCall.has(command) ? answer(command) : null;
            return new Promise<void>((r) => {
              gate.waiting.push(r);
              onHeld(() => {
                const at = gate.waiting.indexOf(r);
                if (at >= 0) gate.waiting.splice(at, 1);
              });
            }).then(() => read ?? answer(command));
          }
          if (wait > 0) return new Promise((r) => setTimeout(r, wait)).then(() => answer(command));
          return answer(command);
        };
        // Calls made with a request id, which `cancel_listing` ends as the
        // program does: rejected "cancelled" at once, and out of any hold.
        // `download_check_status` names a download batch by its id, but asks
        // only about it: it is answered like any other call (null, unless
        // the test says otherwise: no batch checking files).
        const cancellable = new Map<string, () => void>();
        const ipc = Object.freeze({
          invoke(command: string, args: unknown) {
            calls.push([command, JSON.parse(JSON.stringify(args))]);
            const requestId = (args as { requestId?: unknown } | undefined)?.requestId;
            if (command === "cancel_listing") {
              if (typeof requestId === "string") cancellable.get(requestId)?.();
              return Promise.resolve(null);
            }
            if (typeof requestId !== "string" || command === "download_check_status") return answerCall(command, args, () => undefined);
            return new Promise((resolve, reject) => {
              let unhold = () => undefined as void;
              cancellable.set(requestId, () => {
                cancellable.delete(requestId);
                unhold();
                reject("cancelled");
              });
              answerCall(command, args, (u) => (unhold = u))
                .then(resolve, reject)
                .finally(() => cancellable.delete(requestId));
            });
          },
          listen(event: string, handler: (e: unknown) => void) {
            const id = nextListener++;
            listeners.set(id, { event, handler });
            return Promise.resolve(id);
          },
          unlisten(_event: string, id: number) {
            listeners.delete(id);
            return Promise.resolve(null);
          },
        });
        // Lets a test change what a command answers from now on.
        w.__setShellAnswer = (command: string, value: unknown) => {
          delete sequence[command];
          delete fail[command];
          answers[command] = value;
        };
        // Lets the oldest (or newest) held call under a key answer, or the next one at once.
        w.__releaseShell = (key: string, which: string) => {
          const gate = held.get(key);
          if (!gate) throw new Error(`nothing is held under ${key}`);
          const go = which === "newest" ? gate.waiting.pop() : gate.waiting.shift();
          if (go) go();
          else gate.credits += 1;
        };
        // Lets a test emit a shell event to the page.
        w.__emitShellEvent = (event: string, payload: unknown) => {
          for (const [id, l] of listeners) if (l.event === event) l.handler({ event, id, payload });
        };
        Object.defineProperty(window, "__TESSELLANE_IPC__", { value: ipc, writable: false, configurable: false });
      }
      // The profile is shared by the pages of a test file: each new tab starts
      // from empty local storage plus the values the test asks for.
      if (!sessionStorage.getItem("__seeded")) {
        sessionStorage.setItem("__seeded", "1");
        localStorage.clear();
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      }
      Object.freeze(Object.prototype);
    },
    { bridge, storage },
  );
  const problems: PageProblems = { consoleErrors: [], pageErrors: [] };
  page.on("console", (msg) => {
    if (msg.type() === "error") {
      problems.consoleErrors.push(msg.text());
    }
  });
  page.on("pageerror", (err) => problems.pageErrors.push(err.message));
  return problems;
}

export interface PageProblems {
  consoleErrors: string[];
  pageErrors: string[];
}

export async function cspViolations(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __cspViolations: string[] }).__cspViolations);
}
