// A stand-in for the desktop shell's IPC object, for tests that run in Node:
// rejections are strings and listeners get { event, id, payload }, as the
// shell does.
import { vi } from "vitest";
import { SHELL_IPC_GLOBAL } from "../../src/lib/shellIpc";

type Envelope = { event: string; id: number; payload: unknown };

export interface FakeShell {
  invoke: ReturnType<typeof vi.fn>;
  listen: ReturnType<typeof vi.fn>;
  unlisten: ReturnType<typeof vi.fn>;
  /** Delivers a payload to every handler listening to `event`. */
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
}

export function installFakeShell(
  answer: (command: string, args: Record<string, unknown>) => unknown = () => null,
): FakeShell {
  const handlers = new Map<number, { event: string; handler: (e: Envelope) => void }>();
  let nextId = 1;
  const shell: FakeShell = {
    invoke: vi.fn(async (command: string, args: Record<string, unknown>) => answer(command, args)),
    listen: vi.fn(async (event: string, handler: (e: Envelope) => void) => {
      const id = nextId++;
      handlers.set(id, { event, handler });
      return id;
    }),
    unlisten: vi.fn(async (_event: string, id: number) => {
      handlers.delete(id);
      return null;
    }),
    emit(event, payload) {
      for (const [id, h] of handlers) if (h.event === event) h.handler({ event, id, payload });
    },
    listenerCount: (event) => [...handlers.values()].filter((h) => h.event === event).length,
  };
  vi.stubGlobal("window", { [SHELL_IPC_GLOBAL]: shell });
  return shell;
}

/** A localStorage stand-in backed by a Map. */
export function installMemoryStorage(initial: Record<string, string> = {}): Map<string, string> {
  const data = new Map(Object.entries(initial));
  vi.stubGlobal("localStorage", {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, String(v)),
    removeItem: (k: string) => void data.delete(k),
  });
  return data;
}
