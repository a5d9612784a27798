// The page's only road to the desktop program: named commands with a plain
// argument object, answered with JSON or a failure text.
import { browserFallback } from "./browserFallback";
import { commandError, failureText } from "./errors";
import { recordConnectedServerOrigin } from "./serverUrl";
import { isDesktopShell, shellIpc } from "./shellIpc";
import { ClientCommandError } from "./errors";
import type { BackendSettingsResponse, DeepLinkIntent, RoomManifestResponse } from "./types";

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

/** What a listing cancelled by cancelListing rejects with (its rawMessage). */
export const LISTING_CANCELLED = "the listing was cancelled";

/** True for the rejection of a listing that was cancelled. */
export function isListingCancelled(err: unknown): boolean {
  return err instanceof ClientCommandError && err.rawMessage === LISTING_CANCELLED;
}

/**
 * The merged listing of a room's folder (the room's root without one). With a
 * requestId, cancelListing(requestId) ends it while it waits or runs; give
 * each listing an id of its own.
 */
export function listManifest(roomId: string, folder?: string, requestId?: string): Promise<RoomManifestResponse> {
  const args: CommandArgs = { roomId };
  if (folder) args.folder = folder;
  if (requestId !== undefined) args.requestId = requestId;
  return invokeCommand<RoomManifestResponse>("list_manifest", args);
}

export interface ListFilesInput {
  roomId: string;
  folder?: string;
  query?: string;
  page?: number;
  pageSize?: number;
}

/** One page of a room's files; cancellable by requestId as listManifest is. */
export function listFiles<T = unknown>(input: ListFilesInput, requestId?: string): Promise<T> {
  const args: CommandArgs = { input };
  if (requestId !== undefined) args.requestId = requestId;
  return invokeCommand<T>("list_files", args);
}

/**
 * Cancels the listing started under requestId, waiting or running; its call
 * then rejects as cancelled (isListingCancelled). Resolves whether or not one
 * was running, also for one that has not reached the program yet.
 */
export async function cancelListing(requestId: string): Promise<void> {
  await invokeCommand("cancel_listing", { requestId });
}
