import { useEffect, useState } from "react";
import type { RoomEntry } from "./files/fileModel";
import { getBackendSettings } from "./lib/commands";
import { isDesktopShell } from "./lib/shellIpc";
import type { BackendSettingsResponse } from "./lib/types";
import { LoginScreen } from "./login/LoginScreen";
import { MainScreen } from "./main/MainScreen";
import { UpdateBanner } from "./main/UpdateBanner";
import { SessionProvider, useSession } from "./session/SessionProvider";
import { ToastProvider } from "./toast/ToastProvider";
import { ToastViewport } from "./toast/ToastViewport";

// Asked once per page load, however often the root mounts. The answer only
// feeds the origin named by the "cannot reach" sentence; a failure keeps the
// built-in default and shows nothing.
let startupSettings: Promise<BackendSettingsResponse> | null = null;
function startupBackendSettings(): Promise<BackendSettingsResponse> {
  startupSettings ??= getBackendSettings();
  return startupSettings;
}

/** Chooses between the restore splash, the sign-in screen and the signed-in screen. */
export function AppRoot() {
  const { sessionType, restoring } = useSession();
  const [initialRoomId, setInitialRoomId] = useState("");
  const [seedRoom, setSeedRoom] = useState<RoomEntry | null>(null);

  useEffect(() => {
    if (!isDesktopShell()) return;
    startupBackendSettings().catch(() => undefined);
  }, []);

  useEffect(() => {
    if (sessionType === "none") {
      setInitialRoomId("");
      setSeedRoom(null);
    }
  }, [sessionType]);

  if (restoring) {
    return (
      <div className="session-restore-splash" role="status" aria-label="Restoring session">
        <div className="session-restore-spinner" />
      </div>
    );
  }
  if (sessionType === "none") {
    return (
      <LoginScreen
        onAccountLogin={() => {
          setInitialRoomId("");
          setSeedRoom(null);
        }}
        onLinkLogin={(room) => {
          setSeedRoom(room);
          setInitialRoomId(room.id);
        }}
      />
    );
  }
  return <MainScreen initialRoomId={initialRoomId} seedRoom={seedRoom} />;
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
