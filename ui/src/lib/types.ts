// Records the page receives from the desktop program.

/** Answer of get_backend_settings and set_backend_settings. */
export interface BackendSettingsResponse {
  serverUrl: string;
  defaultServerUrl: string;
  isDefault: boolean;
}

export type DeepLinkAction = "login" | "room" | "review" | "download";

/** A parsed "tessellane" link. */
export interface DeepLinkIntent {
  action: DeepLinkAction;
  slug: string | null;
  subroom: string | null;
  token: string | null;
  server: string | null;
  launchToken: string | null;
  mediaIds: string[];
  rawUrl?: string;
}

export type TransferState =
  | "Queued"
  | "Running"
  | "Finalizing"
  | "Paused"
  | "Completed"
  | "Failed"
  | "Cancelled";

/** Live progress of one transfer, as carried by "transfer-progress". */
export interface ProgressEvent {
  transfer_id: string;
  state: TransferState;
  bytes_transferred: number;
  total_bytes: number;
  speed_bps: number;
  eta_seconds: number | null;
  chunks_completed: number;
  chunks_total: number;
}

/** The signed-in account. */
export interface UserInfo {
  id: string;
  email: string;
  role: string;
}

/** Who a share-link session acts as. */
export interface LinkLoginActor {
  kind: string;
  scopeType: string;
  scopeKey?: string | null;
  roomId: string;
  reviewRoomId?: string | null;
  subroomId?: string | null;
  role: string;
  canUpload: boolean;
  canDownload: boolean;
}

/** Answer of login_link. */
export interface LinkLoginAnswer {
  actor: LinkLoginActor;
  label: string;
  storageBackend: string | null;
}

/** Answer of resolve_link (the page reads only requiresPassword). */
export interface LinkResolveResponse {
  kind?: string;
  slug?: string;
  label?: string;
  requiresPassword?: boolean;
  roomId?: string;
  canDownload?: boolean;
  canUpload?: boolean;
}

/** What a launch-token claim gives the page. */
export interface GlimmerholdClaimSummary {
  roomId: string;
  reviewRoomId: string | null;
  storageBackend: string | null;
  mediaIds: string[];
  label: string;
  folderPath?: string | null;
  displayFolderPath?: string | null;
}

/** One file of a room listing. */
export interface RemoteFile {
  id: string;
  originalName: string;
  displayName?: string | null;
  folderPath?: string | null;
  displayFolderPath?: string | null;
  fileSize?: string | null;
  sha256?: string | null;
  thumbnailUrl?: string | null;
  mediaKind?: string | null;
  updatedAt?: string | null;
}

export interface RemoteFolder {
  path: string;
}

/** Answer of list_manifest. */
export interface RoomManifestResponse {
  files?: RemoteFile[];
  folders?: RemoteFolder[];
  hasMore?: boolean;
}
