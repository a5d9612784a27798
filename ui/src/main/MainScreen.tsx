import { FolderOpen, LogOut, Settings } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { BrandWordmark, Button, Spinner } from "../components";
import { FileBrowser } from "../browser/FileBrowser";
import type { RoomEntry } from "../files/fileModel";
import { useFileBrowser } from "../files/useFileBrowser";
import { useRooms } from "../files/useRooms";
import { invokeCommand } from "../lib/commands";
import { describeError } from "../lib/errors";
import { ConnectionSettingsDialog } from "../login/ConnectionSettingsDialog";
import { useSession } from "../session/SessionProvider";
import { useToast } from "../toast/ToastProvider";

export interface MainScreenProps {
  initialRoomId: string;
  seedRoom: RoomEntry | null;
}

/** Rooms whose name, slug or subroom name hold the search text. */
export function searchRooms(rooms: RoomEntry[], text: string): RoomEntry[] {
  const q = text.trim().toLowerCase();
  if (!q) return rooms;
  return rooms.filter((r) => `${r.name} ${r.slug} ${r.subroomName ?? ""}`.toLowerCase().includes(q));
}

export function uploadsOffered(room: RoomEntry | null): boolean {
  return Boolean(room && room.viewerCanUpload === true && (room.storageBackend ?? "").trim().toLowerCase() === "r2");
}

/**
 * The signed-in screen: the room sidebar and the file browser. Uploads and
 * downloads are handed straight to the program's queue here.
 *
 * A room-list entry's `id` names the entry (a room, or a subroom of it); the
 * backend knows rooms by `roomId`, so that is what the browser and the
 * commands get, while the sidebar keys its selection by `id`.
 */
export function MainScreen({ initialRoomId, seedRoom }: MainScreenProps) {
  const { sessionType, sessionLabel, email, logout } = useSession();
  const { addToast } = useToast();
  const fileState = useFileBrowser();
  const { rooms: accountRooms, loading: roomsLoading, loadRooms } = useRooms();
  const [selectedRoomId, setSelectedRoomId] = useState(initialRoomId || seedRoom?.id || "");
  const [search, setSearch] = useState("");
  const [connectionOpen, setConnectionOpen] = useState(false);

  // A share-link sign-in hands its room over right after the session changed.
  const seedId = initialRoomId || seedRoom?.id || "";
  useEffect(() => {
    if (seedId) setSelectedRoomId(seedId);
  }, [seedId]);

  useEffect(() => {
    if (sessionType === "account") void loadRooms();
  }, [sessionType, loadRooms]);

  const rooms = sessionType === "link" ? (seedRoom ? [seedRoom] : []) : accountRooms;
  const shown = useMemo(() => searchRooms(rooms, search), [rooms, search]);
  const selected = rooms.find((r) => r.id === selectedRoomId) ?? null;
  const canUpload = uploadsOffered(selected);

  const title = sessionType === "account" ? email || "Signed in" : sessionLabel || "Link session";
  const kind = sessionType === "account" ? "Account" : "Share link";

  const onUpload = async (paths: string[]) => {
    if (!selectedRoomId) {
      addToast("Choose a room first.", "warning");
      return;
    }
    if (!canUpload) {
      addToast("Direct uploads are not available in this room", "warning");
      return;
    }
    try {
      const input: Record<string, unknown> = { roomId: selected!.roomId, paths };
      if (fileState.currentFolder) input.folderPath = fileState.currentFolder;
      const answer = await invokeCommand<{ queued?: unknown[]; failed?: unknown[] }>("enqueue_upload_many", { input });
      const queued = answer?.queued?.length ?? 0;
      addToast(`Queued ${queued} file${queued === 1 ? "" : "s"} for upload`, queued > 0 ? "success" : "warning");
    } catch (err) {
      addToast(describeError(err).message || "Upload failed", "error");
    }
  };

  const onDownload = async (mediaIds: string[], label: string) => {
    if (!selected) return;
    try {
      await invokeCommand("enqueue_download", { input: { roomId: selected.roomId, mediaIds, label: label || "Selected files" } });
      addToast(`Queued ${label || "Selected files"} for download`, "success");
    } catch (err) {
      addToast(describeError(err).message || "Download failed", "error");
    }
  };

  return (
    <div className="download-shell">
      <aside className="download-sidebar">
        <div className="download-sidebar-brand">
          <BrandWordmark compact />
          <Button variant="ghost" size="sm" icon title="Connection settings" aria-label="Connection settings" onClick={() => setConnectionOpen(true)}>
            <Settings size={15} />
          </Button>
        </div>
        <section className="download-section" aria-label="Rooms">
          <div className="download-section-header">
            <span>Rooms</span>
            {roomsLoading && <Spinner size="sm" />}
          </div>
          <input
            type="search"
            className="download-room-search-input"
            placeholder="Search rooms"
            aria-label="Search rooms"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <div className="download-room-list">
            {shown.length === 0 && !roomsLoading && <p className="download-empty-inline">No rooms</p>}
            {shown.map((room) => (
              <button
                key={room.id}
                type="button"
                className={room.id === selectedRoomId ? "download-room-item download-room-item-active" : "download-room-item"}
                aria-current={room.id === selectedRoomId ? "true" : undefined}
                onClick={() => setSelectedRoomId(room.id)}
              >
                <span className="download-room-name">{room.name}</span>
              </button>
            ))}
          </div>
        </section>
        <div className="download-session-card">
          <div className="download-session-title" title={title}>
            {title}
          </div>
          <div className="download-session-kind">{kind}</div>
          <Button variant="ghost" size="sm" onClick={() => void logout()}>
            <LogOut size={14} />
            Sign out
          </Button>
        </div>
      </aside>
      <main className="download-main">
        <div className="download-browser-panel">
          {selectedRoomId && selected ? (
            <FileBrowser
              roomId={selected.roomId}
              fileState={fileState}
              canUpload={canUpload}
              canDownload={selected.viewerCanDownload === true}
              onDownload={(ids, label) => void onDownload(ids, label)}
              onUpload={(paths) => void onUpload(paths)}
            />
          ) : (
            <div className="download-empty-state">
              <FolderOpen size={20} aria-hidden="true" />
              {sessionType === "link" && !seedRoom ? "Open the share link again to browse its room." : "Choose a room to see its files."}
            </div>
          )}
        </div>
      </main>
      <ConnectionSettingsDialog open={connectionOpen} onClose={() => setConnectionOpen(false)} onApplied={() => void logout()} />
    </div>
  );
}
