// The page's only road to the desktop program: named commands with a plain
// argument object, answered with JSON or a failure text.
import { browserFallback } from "./browserFallback";
import { commandError, failureText } from "./errors";
import { recordConnectedServerOrigin } from "./serverUrl";
import { isDesktopShell, shellIpc } from "./shellIpc";
import type { BackendSettingsResponse, DeepLinkIntent } from "./types";

export type CommandArgs = Record<string, unknown>;

/**
 * Calls one command. Resolves with the command's result as it came; rejects
 * with a ClientCommandError carrying the failure text and its sentence. Outside
 * the desktop shell the browser fallback answers instead. No retry, caching or
 * time-out: each call stands alone.
 */
export async function invokeCommand<T = unknown>(command: string, args?: CommandArgs): Promise<T> {
  if (!isDesktopShell()) {
    return (await browserFallback(command, args ?? {})) as T;
  }
  // A shell whose IPC object is unusable fails here, before any call, and
  // that error reaches the caller as it is.
  const ipc = shellIpc();
  try {
    return (await ipc.invoke(command, args ?? {})) as T;
  } catch (rejection) {
    throw commandError(command, failureText(rejection));
  }
}

function recordSettings(answer: BackendSettingsResponse): BackendSettingsResponse {
  if (answer && typeof answer.serverUrl === "string") recordConnectedServerOrigin(answer.serverUrl);
  return answer;
}

export async function getBackendSettings(): Promise<BackendSettingsResponse> {
  return recordSettings(await invokeCommand<BackendSettingsResponse>("get_backend_settings"));
}

export async function setBackendSettings(serverUrl: string): Promise<BackendSettingsResponse> {
  return recordSettings(
    await invokeCommand<BackendSettingsResponse>("set_backend_settings", { input: { serverUrl } }),
  );
}

/** Deep links the program was started with; empty outside the shell or on failure. */
export async function fetchPendingDeepLinkIntents(): Promise<DeepLinkIntent[]> {
  if (!isDesktopShell()) return [];
  try {
    const intents = await invokeCommand<DeepLinkIntent[]>("current_deep_link_intents");
    return Array.isArray(intents) ? intents : [];
  } catch (err) {
    console.warn("current_deep_link_intents failed", err);
    return [];
  }
}


/**
 * Cancels the listing started under requestId (the `requestId` of
 * list_manifest or list_files), waiting or running; its call then rejects as
 * cancelled. Resolves whether or not one was running, also for one that has
 * not reached the program yet.
 */
export async function cancelListing(requestId: string): Promise<void> {
  await invokeCommand("cancel_listing", { requestId });
}
