import { useEffect, useState } from "react";
import type { RoomEntry } from "./files/fileModel";
import { getBackendSettings } from "./lib/commands";
import { describeError } from "./lib/errors";
import { isDesktopShell } from "./lib/shellIpc";
import type { BackendSettingsResponse, GlimmerholdClaimSummary } from "./lib/types";
import { LoginScreen } from "./login/LoginScreen";
import { LaunchConfirmDialog } from "./main/LaunchConfirmDialog";
import { LAUNCH_FAILED_MESSAGE, roomFromClaim } from "./main/launchModel";
import { MainScreen } from "./main/MainScreen";
import { UpdateBanner } from "./main/UpdateBanner";
import { SessionProvider, useSession } from "./session/SessionProvider";
import { ToastProvider, useToast } from "./toast/ToastProvider";
import { ToastViewport } from "./toast/ToastViewport";

// Asked once per page load, however often the root mounts. The answer only
// feeds the origin named by the "cannot reach" sentence; a failure keeps the
// built-in default and shows nothing.
let startupSettings: Promise<BackendSettingsResponse> | null = null;
function startupBackendSettings(): Promise<BackendSettingsResponse> {
  startupSettings ??= getBackendSettings();
  return startupSettings;
}

/**
 * Chooses between the restore splash, the sign-in screen and the signed-in
 * screen. A download link that arrives while nobody is signed in is claimed
 * here, behind the splash, once the user has said yes to it (any page or
 * program can open such a link); one that arrives while a session is open
 * goes to the signed-in screen, which asks before replacing that session.
 */
export function AppRoot() {
  const { sessionType, restoring, pendingIntent, consumeIntent, claimGlimmerholdLaunch } = useSession();
  const { addToast } = useToast();
  const [initialRoomId, setInitialRoomId] = useState("");
  const [seedRoom, setSeedRoom] = useState<RoomEntry | null>(null);
  const [seedClaim, setSeedClaim] = useState<GlimmerholdClaimSummary | null>(null);
  const [claiming, setClaiming] = useState(false);
  const [askingLaunch, setAskingLaunch] = useState<{ server: string; launchToken: string } | null>(null);

  useEffect(() => {
    if (!isDesktopShell()) return;
    startupBackendSettings().catch(() => undefined);
  }, []);

  useEffect(() => {
    if (sessionType === "none" && !claiming) {
      setInitialRoomId("");
      setSeedRoom(null);
      setSeedClaim(null);
    }
  }, [sessionType, claiming]);

  useEffect(() => {
    if (sessionType !== "none") setAskingLaunch(null);
  }, [sessionType]);

  useEffect(() => {
    if (restoring || claiming || askingLaunch || sessionType !== "none") return;
    if (pendingIntent?.action !== "download" || !pendingIntent.server || !pendingIntent.launchToken) return;
    const taken = consumeIntent();
    // Another taker may have got there first.
    if (!taken?.server || !taken.launchToken) return;
    // Nothing is claimed until the user answers the question.
    setAskingLaunch({ server: taken.server, launchToken: taken.launchToken });
  }, [restoring, claiming, askingLaunch, sessionType, pendingIntent, consumeIntent]);

  const confirmLaunch = () => {
    const taken = askingLaunch;
    if (!taken || claiming) return;
    setAskingLaunch(null);
    setClaiming(true);
    claimGlimmerholdLaunch(taken.server, taken.launchToken)
      .then((claim) => {
        const room = roomFromClaim(claim);
        setSeedRoom(room);
        setInitialRoomId(room.id);
        setSeedClaim(claim);
      })
      .catch((err: unknown) => addToast(describeError(err).message || LAUNCH_FAILED_MESSAGE, "error"))
      .finally(() => setClaiming(false));
  };

  if (restoring || claiming) {
    return (
      <div className="session-restore-splash" role="status" aria-label={claiming ? "Opening download link" : "Restoring session"}>
        <div className="session-restore-spinner" />
      </div>
    );
  }
  if (sessionType === "none") {
    return (
      <>
        <LoginScreen
          onAccountLogin={() => {
            setInitialRoomId("");
            setSeedRoom(null);
            setSeedClaim(null);
          }}
          onLinkLogin={(room) => {
            setSeedClaim(null);
            setSeedRoom(room);
            setInitialRoomId(room.id);
          }}
        />
        <LaunchConfirmDialog
          server={askingLaunch?.server ?? null}
          sessionTitle={null}
          claiming={false}
          onCancel={() => setAskingLaunch(null)}
          onConfirm={confirmLaunch}
        />
      </>
    );
  }
  return <MainScreen initialRoomId={initialRoomId} seedRoom={seedRoom} seedGlimmerholdClaim={seedClaim} />;
}

export function App() {
  return (
    <ToastProvider>
      <SessionProvider>
        <UpdateBanner />
        <AppRoot />
        <ToastViewport />
      </SessionProvider>
    </ToastProvider>
  );
}
