// The one place that knows how the desktop shell exposes itself to the page.
//
// The shell installs a frozen IPC object on the window before any page script
// runs (desktop/IPC.md). Everything else in the page goes through the
// functions below, so a change in the shell's page interface is a change to
// this file only.

/** Handler of one shell event; receives the event's payload. */
export type ShellEventHandler = (payload: unknown) => void;

/** What the shell hands a listener for each emitted event. */
interface ShellEventEnvelope {
  event: string;
  id: number;
  payload: unknown;
}

/** The IPC object exactly as the shell installs it. */
interface RawShellIpc {
  /** Rejects with the command's error text (a string). */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (envelope: ShellEventEnvelope) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<unknown>;
}

/** The shell's IPC as the rest of the page uses it: event handlers get the payload. */
export interface ShellIpc {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: ShellEventHandler): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

/** Global the shell always installs: its internal IPC object. */
export const SHELL_IPC_GLOBAL = "__TESSELLANE_IPC__";
/** Global of the shell's public page interface; the app's configuration leaves it unpublished. */
export const SHELL_PUBLIC_GLOBAL = "__TESSELLANE__";

function globalWindow(): Record<string, unknown> | undefined {
  if (typeof window === "undefined") return undefined;
  return window as unknown as Record<string, unknown>;
}

/** True when the page runs inside the desktop window shell. */
export function isDesktopShell(): boolean {
  const w = globalWindow();
  if (!w) return false;
  return w[SHELL_IPC_GLOBAL] != null || w[SHELL_PUBLIC_GLOBAL] != null;
}

/**
 * The shell's IPC object. Throws when the page is not inside the shell or the
 * object is not usable; callers decide what that means for them.
 */
export function shellIpc(): ShellIpc {
  const ipc = globalWindow()?.[SHELL_IPC_GLOBAL] as Partial<RawShellIpc> | undefined;
  if (
    !ipc ||
    typeof ipc.invoke !== "function" ||
    typeof ipc.listen !== "function" ||
    typeof ipc.unlisten !== "function"
  ) {
    throw new Error("The desktop shell's IPC interface is not available.");
  }
  const raw = ipc as RawShellIpc;
  return {
    invoke: (command, args) => raw.invoke(command, args),
    listen: (event, handler) =>
      raw.listen(event, (envelope) => handler(envelope == null ? undefined : envelope.payload)),
    unlisten: async (event, id) => {
      await raw.unlisten(event, id);
    },
  };
}
