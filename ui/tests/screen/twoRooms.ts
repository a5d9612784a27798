// The mock bridge of a signed-in account with two rooms, Aurora Campaign and
// Harbor Documentary, an empty queue, and a backend elsewhere; a test adds
// its own options and answers (its listings) on top.
import type { MockBridgeOptions } from "./browser";

export const twoRoomBridge = (extra: MockBridgeOptions = {}): MockBridgeOptions => ({
  ...extra,
  answers: {
    get_backend_settings: { serverUrl: "https://files.example.test", defaultServerUrl: "https://app.tessellane.io", isDefault: false },
    restore_session: { restored: true, sessionType: "account", email: "demo@tessellane.test", resumedTransfers: 0 },
    list_rooms: {
      rooms: [
        { id: "rs-aurora", roomId: "room-aurora", name: "Aurora Campaign", slug: "aurora", storageBackend: "r2", viewerCanUpload: true, viewerCanDownload: true },
        { id: "rs-harbor", roomId: "room-harbor", name: "Harbor Documentary", slug: "harbor", storageBackend: "r2", viewerCanUpload: true, viewerCanDownload: true },
      ],
    },
    queue_status: { transfers: [], jobs: [] },
    ...extra.answers,
  },
});
