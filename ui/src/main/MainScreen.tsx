import { FolderOpen, LogOut, RefreshCcw, Search, Settings } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { BrandWordmark, Button, Spinner, TextField } from "../components";
import { FileBrowser } from "../browser/FileBrowser";
import { normalizePath, type RoomEntry } from "../files/fileModel";
import { useFileBrowser } from "../files/useFileBrowser";
import { useRooms } from "../files/useRooms";
import { invokeCommand } from "../lib/commands";
import { describeError } from "../lib/errors";
import type { DeepLinkIntent } from "../lib/types";
import { ConnectionSettingsDialog } from "../login/ConnectionSettingsDialog";
import { useSession } from "../session/SessionProvider";
import { useToast } from "../toast/ToastProvider";
import { retryableCount as countRetryable } from "../transfers/drawerModel";
import { TransferDrawer } from "../transfers/TransferDrawer";
import { TransferSettingsDialog } from "../transfers/TransferSettingsDialog";
import { loadTransferSettings, pushTransferSettings, type TransferSettings } from "../transfers/transferSettings";
import { useTransfers } from "../transfers/useTransfers";
import {
  LISTING_REFRESH_DELAY_MS,
  commonFolderOfMedia,
  noteCompletedUploads,
  roomCountLine,
  searchRooms,
  sessionKind,
  sessionTitle,
  uploadsOffered,
} from "./mainModel";

export { searchRooms, uploadsOffered } from "./mainModel";

export interface MainScreenProps {
  initialRoomId: string;
  seedRoom: RoomEntry | null;
}

/**
 * The signed-in screen: the room sidebar with the session card, the file
 * browser above the transfer drawer, and the two settings dialogs.
 *
 * A room-list entry's `id` names the entry (a room, or a subroom of it); the
 * backend knows rooms by `roomId`, so that is what the browser, the commands
 * and the transfer jobs carry, while the sidebar keys its selection by `id`.
 */
export function MainScreen({ initialRoomId, seedRoom }: MainScreenProps) {
  const { sessionType, sessionLabel, email, logout, subscribeToIntent, consumeIntent } = useSession();
  const { addToast } = useToast();
  const fileState = useFileBrowser();
  const { rooms: accountRooms, loading: roomsLoading, loadRooms } = useRooms();
  const transfers = useTransfers();
  const [selectedRoomId, setSelectedRoomId] = useState(initialRoomId || seedRoom?.id || "");
  const [search, setSearch] = useState("");
  const [pendingMedia, setPendingMedia] = useState<string[]>([]);
  const [retrying, setRetrying] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [connectionOpen, setConnectionOpen] = useState(false);
  const [savingSettings, setSavingSettings] = useState(false);
  const [transferSettings, setTransferSettings] = useState<TransferSettings>(() => loadTransferSettings());

  const rooms = useMemo(
    () => (sessionType === "link" ? (seedRoom ? [seedRoom] : []) : accountRooms),
    [sessionType, seedRoom, accountRooms],
  );
  const shown = useMemo(() => searchRooms(rooms, search), [rooms, search]);
  const selected = rooms.find((r) => r.id === selectedRoomId) ?? null;
  const canUpload = uploadsOffered(selected);
  const retryable = useMemo(() => countRetryable(transfers.queue), [transfers.queue]);

  // What the refresh timer and the intent handler read when they run.
  const latest = useRef({ selected, rooms, currentFolder: fileState.currentFolder, loadFiles: fileState.loadFiles });
  latest.current = { selected, rooms, currentFolder: fileState.currentFolder, loadFiles: fileState.loadFiles };

  // The stored settings go to the program once per screen; its answer is what is in force.
  useEffect(() => {
    let mounted = true;
    pushTransferSettings(loadTransferSettings())
      .then((applied) => {
        if (mounted) setTransferSettings(applied);
      })
      .catch(() => undefined);
    return () => {
      mounted = false;
    };
  }, []);

  useEffect(() => {
    if (sessionType === "account") void loadRooms();
  }, [sessionType, loadRooms]);

  // A share-link sign-in may hand its room over after the screen opened.
  useEffect(() => {
    if (sessionType === "link" && seedRoom) setSelectedRoomId((current) => current || seedRoom.id);
  }, [sessionType, seedRoom]);

  // With nothing selected, the first room (or the one asked for) is opened.
  useEffect(() => {
    if (selectedRoomId || rooms.length === 0) return;
    const wanted = rooms.find((r) => r.id === initialRoomId);
    setSelectedRoomId((wanted ?? rooms[0]).id);
  }, [selectedRoomId, rooms, initialRoomId]);

  const openRoomIntent = useCallback(
    (intent: DeepLinkIntent) => {
      if (!intent.slug) return;
      const room = latest.current.rooms.find((r) => r.slug === intent.slug || r.roomId === intent.slug);
      if (!room) {
        addToast(`Deep link room "${intent.slug}" is not available in this session.`, "error");
        return;
      }
      setSelectedRoomId(room.id);
      setPendingMedia(intent.mediaIds ?? []);
    },
    [addToast],
  );

  useEffect(() => {
    if (sessionType === "none") return;
    const handle = (intent: DeepLinkIntent) => {
      const action = intent.action.toLowerCase();
      if (action === "room" || action === "review" || (action === "download" && !(intent.server && intent.launchToken))) {
        openRoomIntent(intent);
      }
      // Launch links and "login" links are not handled on this screen.
    };
    const unsubscribe = subscribeToIntent(handle);
    const pending = consumeIntent();
    if (pending) handle(pending);
    return unsubscribe;
  }, [sessionType, subscribeToIntent, consumeIntent, openRoomIntent]);

  // Media named by a deep link are selected once the listing shows them.
  const { files, visibleFiles, loading: filesLoading, clearSelection, selectFile, currentFolder, loadFiles } = fileState;
  useEffect(() => {
    if (pendingMedia.length === 0 || filesLoading) return;
    const visible = new Set(visibleFiles.map((f) => f.id));
    const hits = pendingMedia.filter((id) => visible.has(id));
    if (hits.length > 0) {
      clearSelection();
      for (const id of hits) selectFile(id, { cmd: true, shift: false });
      setPendingMedia([]);
      return;
    }
    const folder = normalizePath(commonFolderOfMedia(files, pendingMedia));
    if (folder && folder !== currentFolder && selected) {
      void loadFiles(selected.roomId, folder);
      return;
    }
    setPendingMedia([]);
  }, [pendingMedia, filesLoading, visibleFiles, files, currentFolder, selected, clearSelection, selectFile, loadFiles]);

  // A burst of finished uploads into the open room gives one reload, shortly after the last.
  const seenUploads = useRef(new Set<string>());
  const refreshTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const selectedBackendRoom = selected?.roomId ?? "";
  useEffect(() => {
    if (!selectedBackendRoom) return;
    if (!noteCompletedUploads(transfers.jobs, selectedBackendRoom, seenUploads.current)) return;
    if (refreshTimer.current) clearTimeout(refreshTimer.current);
    refreshTimer.current = setTimeout(() => {
      refreshTimer.current = null;
      const now = latest.current;
      if (now.selected) void now.loadFiles(now.selected.roomId, now.currentFolder, { refresh: true });
    }, LISTING_REFRESH_DELAY_MS);
  }, [selectedBackendRoom, transfers.jobs]);
  useEffect(
    () => () => {
      if (refreshTimer.current) clearTimeout(refreshTimer.current);
    },
    [],
  );

  const refreshRoomsAndFiles = () => {
    if (sessionType === "account") void loadRooms();
    if (selected) void loadFiles(selected.roomId, currentFolder, { refresh: true });
  };

  const requestUpload = (paths: string[]) => {
    if (!selectedRoomId) {
      addToast("Choose a room first.", "warning");
      return;
    }
    if (!canUpload || !selected) {
      addToast("Direct uploads are not available in this room", "warning");
      return;
    }
    void transfers.enqueueUpload(selected.roomId, paths, currentFolder || null);
  };

  // Until downloads pick their folder, they go to the program's default download folder.
  const requestDownload = async (mediaIds: string[], label: string) => {
    if (!selected) return;
    const shownLabel = label || "Selected files";
    try {
      await invokeCommand("enqueue_download", { input: { roomId: selected.roomId, mediaIds, label: shownLabel } });
      addToast(`Queued ${shownLabel} for download`, "success");
    } catch (err) {
      addToast(describeError(err).message || "Download failed", "error");
    }
  };

  const retryFailedTransfers = async () => {
    setRetrying(true);
    try {
      const n = Number(await invokeCommand<number>("retry_all_failed"));
      if (n > 0) addToast(`Retrying ${n} stopped transfer${n === 1 ? "" : "s"}.`, "success");
      else addToast("No stopped transfers were waiting for retry.", "info");
    } catch (err) {
      addToast(describeError(err).message || "Retry failed", "error");
    } finally {
      setRetrying(false);
    }
  };

  const saveTransferSettings = async (settings: TransferSettings) => {
    setSavingSettings(true);
    try {
      const applied = await pushTransferSettings(settings);
      setTransferSettings(applied);
      setSettingsOpen(false);
      addToast("Transfer settings saved", "success");
    } catch (err) {
      addToast(describeError(err).message || "Failed to save transfer settings", "error");
    } finally {
      setSavingSettings(false);
    }
  };

  const title = sessionTitle(sessionType, email, sessionLabel);
  const searching = search.trim() !== "";

  let roomList;
  if (roomsLoading && rooms.length === 0) {
    roomList = (
      <div className="download-empty-inline">
        <Spinner size="sm" />
        Loading rooms
      </div>
    );
  } else if (rooms.length === 0) {
    roomList = <p className="download-empty-inline">No rooms are available for this session.</p>;
  } else if (shown.length === 0) {
    roomList = <p className="download-empty-inline">No rooms match your search.</p>;
  } else {
    roomList = shown.map((room) => {
      const active = room.id === selectedRoomId;
      return (
        <button
          key={room.id}
          type="button"
          className={active ? "download-room-item download-room-item-active" : "download-room-item"}
          aria-pressed={active}
          onClick={() => setSelectedRoomId(room.id)}
        >
          <span className="download-room-name">{room.name}</span>
        </button>
      );
    });
  }

  return (
    <div className="download-shell">
      <aside className="download-sidebar">
        <div className="download-sidebar-brand">
          <BrandWordmark compact />
          <span className="download-sidebar-label">Glimmerhold</span>
          <Button
            variant="ghost"
            size="sm"
            icon
            title="Transfer settings"
            aria-label="Transfer settings"
            onClick={() => setSettingsOpen(true)}
          >
            <Settings size={14} />
          </Button>
        </div>
        <section className="download-section" aria-label="Rooms">
          <div className="download-section-header">
            <span>Rooms</span>
            <Button
              variant="ghost"
              size="sm"
              icon
              title="Refresh rooms and files"
              aria-label="Refresh rooms and files"
              onClick={refreshRoomsAndFiles}
            >
              <RefreshCcw size={14} />
            </Button>
          </div>
          {rooms.length > 0 && (
            <TextField
              type="search"
              className="download-room-search-input"
              icon={<Search size={14} />}
              placeholder="Search rooms and share links"
              aria-label="Search rooms and share links"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          )}
          {searching && rooms.length > 0 && <p className="download-room-count">{roomCountLine(shown.length, rooms.length)}</p>}
          <div className="download-room-list">{roomList}</div>
        </section>
        <div className="download-session-card">
          <div className="download-session-text">
            <div className="download-session-title" title={title}>
              {title}
            </div>
            <div className="download-session-kind">{sessionKind(sessionType)}</div>
          </div>
          <Button variant="ghost" size="sm" icon title="Sign out" aria-label="Sign out" onClick={() => void logout()}>
            <LogOut size={15} />
          </Button>
        </div>
      </aside>
      <main className="download-main">
        <div className="download-browser-panel download-browser-panel-filebrowser">
          {selectedRoomId && selected ? (
            <FileBrowser
              roomId={selected.roomId}
              fileState={fileState}
              canUpload={canUpload}
              canDownload={selected.viewerCanDownload === true}
              onDownload={(ids, label) => void requestDownload(ids, label)}
              onUpload={requestUpload}
            />
          ) : (
            <div className="download-empty-state">
              <FolderOpen size={20} aria-hidden="true" />
              Choose a room to browse media.
            </div>
          )}
        </div>
        <TransferDrawer
          transferState={transfers}
          retryableCount={retryable}
          retryingFailed={retrying}
          onRetryFailed={() => void retryFailedTransfers()}
        />
      </main>
      <TransferSettingsDialog
        open={settingsOpen}
        settings={transferSettings}
        saving={savingSettings}
        onClose={() => setSettingsOpen(false)}
        onSave={saveTransferSettings}
        onOpenConnectionSettings={() => {
          setSettingsOpen(false);
          setConnectionOpen(true);
        }}
      />
      <ConnectionSettingsDialog
        open={connectionOpen}
        onClose={() => setConnectionOpen(false)}
        onApplied={(_settings, originChanged) => {
          if (originChanged) void logout();
        }}
      />
    </div>
  );
}
