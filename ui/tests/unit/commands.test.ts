import { afterEach, describe, expect, it, vi } from "vitest";
import {
  fetchPendingDeepLinkIntents,
  getBackendSettings,
  invokeCommand,
  setBackendSettings,
} from "../../src/lib/commands";
import { ClientCommandError, friendlyErrorMessage } from "../../src/lib/errors";
import { FALLBACK_SERVER_URL_KEY } from "../../src/lib/fallbackOrigin";
import { DEFAULT_SERVER_URL, recordConnectedServerOrigin } from "../../src/lib/serverUrl";
import { SHELL_IPC_GLOBAL } from "../../src/lib/shellIpc";
import { installFakeShell, installMemoryStorage } from "./fakeShell";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  recordConnectedServerOrigin(DEFAULT_SERVER_URL);
});

async function rejection(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  throw new Error("expected the promise to reject");
}

describe("invokeCommand inside the shell", () => {
  it("passes the name and arguments through and returns the result as it came", async () => {
    const status = { jobs: [], transfers: [{ id: "t1", state: "queued" }] };
    const shell = installFakeShell(() => status);
    await expect(invokeCommand("queue_status")).resolves.toBe(status);
    await invokeCommand("pause_transfer", { transferId: "t1" });
    await invokeCommand("login", { input: { email: "a@b.c", password: "pw", remember: true } });
    expect(shell.invoke.mock.calls).toEqual([
      ["queue_status", {}],
      ["pause_transfer", { transferId: "t1" }],
      ["login", { input: { email: "a@b.c", password: "pw", remember: true } }],
    ]);
  });

  it("turns a rejected text into a ClientCommandError with its sentence", async () => {
    installFakeShell(() => {
      throw "server error 401: Invalid credentials";
    });
    const err = await rejection(invokeCommand("login", { input: {} }));
    expect(err).toBeInstanceOf(ClientCommandError);
    expect(err).toMatchObject({
      name: "ClientCommandError",
      command: "login",
      rawMessage: "server error 401: Invalid credentials",
      message: "Login failed: email or password is incorrect.",
    });
  });

  it("takes the message of a rejected error object", async () => {
    installFakeShell(() => {
      throw new Error("not found");
    });
    const err = await rejection(invokeCommand("list_files", { roomId: "r" }));
    expect(err).toMatchObject({ rawMessage: "not found", message: "Room was not found for this session scope." });
  });

  it("keeps concurrent answers apart", async () => {
    installFakeShell(async (command, args) => {
      await new Promise((r) => setTimeout(r, command === "slow" ? 20 : 1));
      if (args.fail) throw `failed ${command}`;
      return command;
    });
    const [slow, fast, bad] = await Promise.allSettled([
      invokeCommand("slow"),
      invokeCommand("fast"),
      invokeCommand("bad", { fail: true }),
    ]);
    expect(slow).toEqual({ status: "fulfilled", value: "slow" });
    expect(fast).toEqual({ status: "fulfilled", value: "fast" });
    expect(bad.status === "rejected" && bad.reason).toMatchObject({ command: "bad", rawMessage: "failed bad" });
  });

  it("lets a broken shell interface fail the call unchanged", async () => {
    vi.stubGlobal("window", { [SHELL_IPC_GLOBAL]: { invoke: "not a function" } });
    const err = await rejection(invokeCommand("queue_status"));
    expect(err).not.toBeInstanceOf(ClientCommandError);
    expect((err as Error).message).toMatch(/IPC interface is not available/);
  });
});

describe("invokeCommand outside the shell", () => {
  it("answers from the browser fallback without touching any shell", async () => {
    installMemoryStorage();
    await expect(invokeCommand("get_backend_settings")).resolves.toEqual({
      serverUrl: DEFAULT_SERVER_URL,
      defaultServerUrl: DEFAULT_SERVER_URL,
      isDefault: true,
    });
    await expect(invokeCommand("pause_transfer", { transferId: "x" })).rejects.toThrow(
      "Unsupported command in web fallback: pause_transfer",
    );
  });

  it("uses a valid stored origin and drops one the address rule refuses", async () => {
    const storage = installMemoryStorage({ [FALLBACK_SERVER_URL_KEY]: "http://localhost:8080/" });
    await expect(getBackendSettings()).resolves.toMatchObject({ serverUrl: "http://localhost:8080", isDefault: false });
    expect(friendlyErrorMessage("list_rooms", "network error: timed out")).toContain("Cannot reach http://localhost:8080.");

    storage.set(FALLBACK_SERVER_URL_KEY, "http://files.example.com");
    await expect(getBackendSettings()).resolves.toMatchObject({ serverUrl: DEFAULT_SERVER_URL, isDefault: true });
    expect(storage.has(FALLBACK_SERVER_URL_KEY)).toBe(false);
  });

  it("counts unreachable storage as empty", async () => {
    vi.stubGlobal("localStorage", {
      getItem: () => {
        throw new Error("SecurityError");
      },
      removeItem: () => {
        throw new Error("SecurityError");
      },
    });
    await expect(getBackendSettings()).resolves.toMatchObject({ serverUrl: DEFAULT_SERVER_URL });
  });
});

describe("backend settings and the connected origin", () => {
  it("names the origin of the latest settings answer in the unreachable sentence", async () => {
    let current = "https://one.example.test";
    installFakeShell((command, args) => {
      if (command === "set_backend_settings") current = (args.input as { serverUrl: string }).serverUrl;
      if (command === "list_rooms") throw "network error: connection refused";
      return { serverUrl: current, defaultServerUrl: DEFAULT_SERVER_URL, isDefault: false };
    });
    const reach = async () => ((await rejection(invokeCommand("list_rooms"))) as ClientCommandError).message;

    expect(await reach()).toContain(`Cannot reach ${DEFAULT_SERVER_URL}.`);
    await getBackendSettings();
    expect(await reach()).toContain("Cannot reach https://one.example.test.");
    await setBackendSettings("https://two.example.test");
    expect(await reach()).toContain("Cannot reach https://two.example.test.");
  });

  it("keeps the recorded origin when the settings call fails", async () => {
    installFakeShell((command) => {
      if (command === "get_backend_settings") throw "state error: poisoned";
      throw "network error: dns";
    });
    await expect(getBackendSettings()).rejects.toBeInstanceOf(ClientCommandError);
    await expect(invokeCommand("list_rooms")).rejects.toThrow(`Cannot reach ${DEFAULT_SERVER_URL}.`);
  });
});

describe("fetchPendingDeepLinkIntents", () => {
  const intent = {
    action: "download",
    slug: null,
    subroom: null,
    token: null,
    server: "https://files.example.test",
    launchToken: "lt",
    mediaIds: ["m1"],
    rawUrl: "tessellane://download?launchToken=lt",
  };

  it("returns the program's intents", async () => {
    const shell = installFakeShell(() => [intent]);
    await expect(fetchPendingDeepLinkIntents()).resolves.toEqual([intent]);
    expect(shell.invoke).toHaveBeenCalledWith("current_deep_link_intents", {});
  });

  it("gives an empty list and a console warning when the command fails", async () => {
    installFakeShell(() => {
      throw "read current deep link failed: boom";
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await expect(fetchPendingDeepLinkIntents()).resolves.toEqual([]);
    expect(warn).toHaveBeenCalledWith("current_deep_link_intents failed", expect.any(ClientCommandError));
  });

  it("asks nothing outside the shell", async () => {
    await expect(fetchPendingDeepLinkIntents()).resolves.toEqual([]);
  });
});
