import { FolderOpen, LogOut, RefreshCcw, Search, Settings } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { BrandWordmark, Button, Spinner, TextField } from "../components";
import { FileBrowser } from "../browser/FileBrowser";
import { normalizePath, type DownloadSelection, type RoomEntry } from "../files/fileModel";
import { useFileBrowser } from "../files/useFileBrowser";
import { useRooms } from "../files/useRooms";
import { traced, useRenderSpan } from "../lib/benchTrace";
import { invokeCommand } from "../lib/commands";
import { describeError } from "../lib/errors";
import { nextRequestId } from "../lib/requestIds";
import type { DeepLinkIntent, GlimmerholdClaimSummary } from "../lib/types";
import { ConnectionSettingsDialog } from "../login/ConnectionSettingsDialog";
import { useSession } from "../session/SessionProvider";
import { useToast } from "../toast/ToastProvider";
import { LiveTransferDrawer } from "../transfers/TransferDrawer";
import { TransferSettingsDialog } from "../transfers/TransferSettingsDialog";
import type { OutcomeToast } from "../transfers/downloadOutcome";
import { loadTransferSettings, pushTransferSettings, type TransferSettings } from "../transfers/transferSettings";
import type { TransferRow } from "../transfers/transferModel";
import { useTransferController, useTransferSnapshot } from "../transfers/useTransfers";
import { DownloadDestinationDialog } from "./DownloadDestinationDialog";
import { LaunchConfirmDialog } from "./LaunchConfirmDialog";
import { LaunchDownloadPanel } from "./LaunchDownloadPanel";
import { useDownloadCheck } from "./useDownloadCheck";
import {
  LAUNCH_FAILED_MESSAGE,
  browserDownloadRequest,
  claimFolder,
  downloadBatchLabel,
  fallbackDestination,
  loadRecentDownloadDirs,
  rememberDownloadDir,
  initialLaunchOf,
  resolveClaimMediaIds,
  roomFromClaim,
  type LaunchDownload,
} from "./launchModel";
import {
  ListingRefreshSchedule,
  commonFolderOfMedia,
  noteCompletedUploads,
  roomCountLine,
  searchRooms,
  sessionKind,
  sessionTitle,
  uploadsMovingInto,
  uploadsOffered,
} from "./mainModel";

export { searchRooms, uploadsOffered } from "./mainModel";

export interface MainScreenProps {
  initialRoomId: string;
  seedRoom: RoomEntry | null;
  /** A launch claimed before this screen opened; shown as a launch once. */
  seedGlimmerholdClaim?: GlimmerholdClaimSummary | null;
}

interface WaitingLaunch {
  server: string;
  launchToken: string;
}

/** A download batch the destination dialog started and the program has not answered yet. */
interface PendingStart {
  request: DownloadSelection;
  requestId: string;
  /** How many files already in the folder the program reads first; null until it says (download_check_status). */
  checkingFiles: number | null;
}

const listManifest = (roomId: string, folder: string) =>
  invokeCommand("list_manifest", folder ? { roomId, folder } : { roomId });

/**
 * The signed-in screen: the room sidebar with the session card, the file
 * browser (or a claimed download link) above the transfer drawer, the two
 * settings dialogs and the download destination dialog.
 *
 * A room-list entry's `id` names the entry (a room, or a subroom of it); the
 * backend knows rooms by `roomId`, so that is what the browser, the commands
 * and the transfer jobs carry, while the sidebar keys its selection by `id`.
 */
export function MainScreen({ initialRoomId, seedRoom, seedGlimmerholdClaim = null }: MainScreenProps) {
  const { sessionType, sessionLabel, email, logout, subscribeToIntent, consumeIntent, claimGlimmerholdLaunch } = useSession();
  const { addToast } = useToast();
  const fileState = useFileBrowser();
  const { rooms: accountRooms, loading: roomsLoading, loadRooms } = useRooms();
  const transfers = useTransferController();
  useRenderSpan("MainScreen");
  const [selectedRoomId, setSelectedRoomId] = useState(initialRoomId || seedRoom?.id || "");
  const [search, setSearch] = useState("");
  const [pendingMedia, setPendingMedia] = useState<string[]>([]);
  const [retrying, setRetrying] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [connectionOpen, setConnectionOpen] = useState(false);
  const [savingSettings, setSavingSettings] = useState(false);
  const [transferSettings, setTransferSettings] = useState<TransferSettings>(() => loadTransferSettings());
  const [recentDirs, setRecentDirs] = useState<string[]>(() => loadRecentDownloadDirs());
  const [defaultDir, setDefaultDir] = useState("");
  const [destination, setDestination] = useState(() => recentDirs[0] ?? "");
  const [downloadRequest, setDownloadRequest] = useState<DownloadSelection | null>(null);
  const [picking, setPicking] = useState(false);
  // The batch the dialog last started, until the program answers it (the
  // dialog may be closed meanwhile), and what a batch that queued nothing
  // came to, shown in the dialog that asked for it.
  const [pendingStart, setPendingStart] = useState<PendingStart | null>(null);
  const [startOutcome, setStartOutcome] = useState<{ request: DownloadSelection; lines: OutcomeToast[] } | null>(null);
  const starting = pendingStart !== null && pendingStart.request === downloadRequest;
  const shownRequest = useRef(downloadRequest);
  shownRequest.current = downloadRequest;
  // A seed claim shows its launch from the first frame, so the file browser never flashes under it.
  const [launch, setLaunch] = useState<LaunchDownload | null>(() => (seedGlimmerholdClaim ? initialLaunchOf(seedGlimmerholdClaim) : null));
  const [claimedRoom, setClaimedRoom] = useState<RoomEntry | null>(() => (seedGlimmerholdClaim ? roomFromClaim(seedGlimmerholdClaim) : null));
  const [waitingLaunch, setWaitingLaunch] = useState<WaitingLaunch | null>(null);
  const [claimingLaunch, setClaimingLaunch] = useState(false);

  const rooms = useMemo(() => {
    if (sessionType !== "link") return accountRooms;
    const room = claimedRoom ?? seedRoom;
    return room ? [room] : [];
  }, [sessionType, claimedRoom, seedRoom, accountRooms]);
  const shown = useMemo(() => searchRooms(rooms, search), [rooms, search]);
  const selected = rooms.find((r) => r.id === selectedRoomId) ?? null;
  const canUpload = uploadsOffered(selected);
  const retryable = useTransferSnapshot(transfers, (s) => s.stats.retryable);
  const launchShown = launch !== null && launch.roomId === selectedRoomId;
  const launchJobId = launch?.transferJobId ?? null;
  const launchJob = useTransferSnapshot(transfers, (s) => (launchJobId && s.jobs.find((j) => j.id === launchJobId)) || null);
  const launchNotDownloaded = useTransferSnapshot(transfers, (s) => (launchJobId && s.notDownloaded.get(launchJobId)) || 0);
  const title = sessionTitle(sessionType, email, sessionLabel);

  // What the asynchronous steps of the download flow read when they resume.
  const folders = useRef({ recentDirs, defaultDir });
  folders.current = { recentDirs, defaultDir };
  const fillDestination = useCallback(() => {
    setDestination((d) => d || fallbackDestination(folders.current.recentDirs, folders.current.defaultDir));
  }, []);
  const rememberFolder = useCallback((folder: string) => {
    const next = rememberDownloadDir(folder, folders.current.recentDirs);
    folders.current.recentDirs = next;
    setRecentDirs(next);
  }, []);

  const selectRoom = useCallback((id: string) => {
    setLaunch((l) => (l && l.roomId === id ? l : null));
    setSelectedRoomId(id);
  }, []);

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

  useEffect(() => {
    let mounted = true;
    invokeCommand<unknown>("default_download_directory")
      .then((dir) => {
        if (!mounted || typeof dir !== "string" || dir.trim() === "") return;
        folders.current.defaultDir = dir;
        setDefaultDir(dir);
        setDestination((d) => d || dir);
      })
      .catch(() => undefined);
    return () => {
      mounted = false;
    };
  }, []);

  // While the dialog waits for its batch, the program is asked how many files already in the folder it reads.
  useDownloadCheck(starting ? pendingStart.requestId : null, (requestId, files) =>
    setPendingStart((p) => (p && p.requestId === requestId ? { ...p, checkingFiles: files } : p)),
  );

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
      selectRoom(room.id);
      setPendingMedia(intent.mediaIds ?? []);
    },
    [addToast, selectRoom],
  );

  /** Turns a claim into the launch panel, working out its media and opening the destination dialog. */
  const openClaimedLaunch = useCallback(
    async (claim: GlimmerholdClaimSummary) => {
      const room = roomFromClaim(claim);
      const folder = claimFolder(claim);
      const base = claim.label || room.name;
      const opened = initialLaunchOf(claim);
      setClaimedRoom(room);
      setSelectedRoomId(room.id);
      setLaunch(opened);
      if (!opened) return;
      setPendingMedia([]);
      fillDestination();
      try {
        const media = await resolveClaimMediaIds(claim, room.roomId, folder, listManifest);
        if (media.length === 0) {
          setLaunch((l) =>
            l && l.roomId === room.id ? { ...l, mediaIds: [], status: "empty", message: "This link contains no downloadable files." } : l,
          );
          addToast("This link contains no downloadable files", "warning");
          return;
        }
        const label = downloadBatchLabel(base, media.length);
        setLaunch({ roomId: room.id, folderPath: folder, mediaIds: media, label, status: "ready" });
        setDownloadRequest({ mediaIds: media, label });
      } catch (err) {
        addToast(describeError(err).message || LAUNCH_FAILED_MESSAGE, "error");
      }
    },
    [addToast, fillDestination],
  );

  // A download link never replaces the open session unasked: it waits for the user's answer.
  const claimLaunchIntent = useCallback((intent: DeepLinkIntent) => {
    if (!intent.server || !intent.launchToken) return;
    setWaitingLaunch({ server: intent.server, launchToken: intent.launchToken });
  }, []);

  const confirmLaunch = async () => {
    const waiting = waitingLaunch;
    if (!waiting || claimingLaunch) return;
    setClaimingLaunch(true);
    let claim: GlimmerholdClaimSummary | null = null;
    try {
      claim = await claimGlimmerholdLaunch(waiting.server, waiting.launchToken);
    } catch (err) {
      addToast(describeError(err).message || LAUNCH_FAILED_MESSAGE, "error");
    } finally {
      setClaimingLaunch(false);
      setWaitingLaunch((w) => (w === waiting ? null : w));
    }
    if (claim) await openClaimedLaunch(claim);
  };

  // A launch claimed before the screen opened is shown once.
  const seedOpened = useRef(false);
  useEffect(() => {
    if (sessionType !== "link" || !seedGlimmerholdClaim || seedOpened.current) return;
    seedOpened.current = true;
    void openClaimedLaunch(seedGlimmerholdClaim);
  }, [sessionType, seedGlimmerholdClaim, openClaimedLaunch]);

  useEffect(() => {
    if (sessionType === "none") return;
    const handle = (intent: DeepLinkIntent) => {
      const action = intent.action.toLowerCase();
      if (action === "download" && intent.server && intent.launchToken) claimLaunchIntent(intent);
      else if (action === "room" || action === "review" || action === "download") openRoomIntent(intent);
      // "login" links are not handled on this screen.
    };
    const unsubscribe = subscribeToIntent(handle);
    const pending = consumeIntent();
    if (pending) handle(pending);
    return unsubscribe;
  }, [sessionType, subscribeToIntent, consumeIntent, openRoomIntent, claimLaunchIntent]);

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

  // Finished uploads into the open room reload its listing, shortly after
  // the last of a burst, and at least every few seconds while the room's
  // uploads go on finishing (ListingRefreshSchedule).
  const seenUploads = useRef(new Set<string>());
  const selectedBackendRoom = selected?.roomId ?? "";
  const scannedUploads = useRef(new Map<string, readonly TransferRow[]>());
  const { controller } = transfers;
  const refreshRoom = useRef(selectedBackendRoom);
  refreshRoom.current = selectedBackendRoom;
  const [refreshSchedule] = useState(
    () =>
      new ListingRefreshSchedule(
        { now: () => Date.now(), setTimer: (fn, ms) => setTimeout(fn, ms), clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
        () => uploadsMovingInto(controller.getSnapshot().jobs, refreshRoom.current),
        () => {
          const now = latest.current;
          return now.selected ? now.loadFiles(now.selected.roomId, now.currentFolder, { refresh: true }) : undefined;
        },
      ),
  );
  useEffect(() => {
    if (!selectedBackendRoom) return;
    // Told of every change of the rows, without drawing this screen again.
    const check = () => {
      const jobs = controller.getSnapshot().jobs;
      if (traced("effect:noteUploads", () => noteCompletedUploads(jobs, selectedBackendRoom, seenUploads.current, scannedUploads.current))) {
        refreshSchedule.noteFinished();
      }
    };
    check();
    return controller.subscribeChanges(check);
  }, [selectedBackendRoom, controller, refreshSchedule]);
  useEffect(() => () => refreshSchedule.stop(), [refreshSchedule]);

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
    fileState.noteUploadInto(currentFolder);
    void transfers.enqueueUpload(selected.roomId, paths, currentFolder || null);
  };

  const requestDownload = (mediaIds: string[], label: string) => {
    if (!selectedRoomId) {
      addToast("Choose a room first.", "warning");
      return;
    }
    if (selected?.viewerCanDownload !== true) {
      addToast("This room does not allow downloads for the current session.", "warning");
      return;
    }
    const request = browserDownloadRequest(mediaIds, label || "Selected files");
    if (!request) {
      addToast("There are no downloadable files in that selection.", "warning");
      return;
    }
    setDownloadRequest(request);
    fillDestination();
  };

  const chooseDownloadFolder = async () => {
    setPicking(true);
    try {
      const start = destination || recentDirs[0] || defaultDir || null;
      const chosen = await invokeCommand<unknown>("pick_download_directory", { defaultPath: start });
      if (typeof chosen === "string" && chosen.trim() !== "") {
        setDestination(chosen);
        rememberFolder(chosen);
      }
    } catch (err) {
      addToast(describeError(err).message || "Failed to pick download folder", "error");
    } finally {
      setPicking(false);
    }
  };

  const startDownload = async () => {
    const request = downloadRequest;
    if (!request || !selected || starting) return;
    const folder = destination.trim();
    if (!folder) {
      addToast("Choose a download destination first.", "warning");
      return;
    }
    const roomEntryId = selected.id;
    // The page asks how far the batch has come by this id.
    const requestId = nextRequestId("download");
    setPendingStart({ request, requestId, checkingFiles: null });
    setStartOutcome(null);
    // Remembered before queueing, so a refused batch still lands in the recent list.
    rememberFolder(folder);
    // A batch that queued nothing says why in its dialog while that is open, else in toasts.
    const showsNothingQueued = (lines: OutcomeToast[]) => {
      if (shownRequest.current !== request) return false;
      setStartOutcome({ request, lines });
      return true;
    };
    try {
      const queued = await transfers.enqueueDownload(selected.roomId, request.mediaIds, folder, request.label, { requestId, showsNothingQueued });
      if (!queued) return;
      setLaunch((l) =>
        l && l.roomId === roomEntryId ? { ...l, status: "queued", transferJobId: queued.jobId, message: "Added to Transfers." } : l,
      );
      setDownloadRequest((r) => (r === request ? null : r));
    } finally {
      setPendingStart((p) => (p?.requestId === requestId ? null : p));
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
          onClick={() => selectRoom(room.id)}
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
        {launchShown && launch ? (
          <LaunchDownloadPanel
            launch={launch}
            job={launchJob}
            notDownloaded={launchNotDownloaded}
            destination={destination}
            onChooseDestination={() => setDownloadRequest({ mediaIds: launch.mediaIds, label: launch.label })}
          />
        ) : (
          <div className="download-browser-panel download-browser-panel-filebrowser">
            {selectedRoomId && selected ? (
              <FileBrowser
                roomId={selected.roomId}
                roomName={selected.name}
                fileState={fileState}
                canUpload={canUpload}
                canDownload={selected.viewerCanDownload === true}
                onDownload={requestDownload}
                onUpload={requestUpload}
              />
            ) : (
              <div className="download-empty-state">
                <FolderOpen size={20} aria-hidden="true" />
                Choose a room to browse media.
              </div>
            )}
          </div>
        )}
        <LiveTransferDrawer
          transfers={transfers}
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
      <DownloadDestinationDialog
        request={downloadRequest}
        destination={destination}
        recentDirs={recentDirs}
        picking={picking}
        starting={starting}
        checkingFiles={starting ? pendingStart.checkingFiles : null}
        outcome={startOutcome?.request === downloadRequest ? startOutcome.lines : null}
        onCancel={() => setDownloadRequest(null)}
        onChangeDestination={setDestination}
        onChooseDestination={() => void chooseDownloadFolder()}
        onSelectRecent={setDestination}
        onStart={() => void startDownload()}
      />
      <LaunchConfirmDialog
        server={waitingLaunch?.server ?? null}
        sessionTitle={title}
        claiming={claimingLaunch}
        onCancel={() => setWaitingLaunch(null)}
        onConfirm={() => void confirmLaunch()}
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
