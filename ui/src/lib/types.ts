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
  rawUrl: string;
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
