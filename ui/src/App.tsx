import { useEffect, useState } from "react";
import { Badge, BrandWordmark, Spinner } from "./components";
import { getBackendSettings } from "./lib/commands";
import type { BackendSettingsResponse } from "./lib/types";
import { isDesktopShell } from "./lib/shellIpc";
import { ToastProvider } from "./toast/ToastProvider";
import { ToastViewport } from "./toast/ToastViewport";

type ShellStatus =
  | { kind: "checking" }
  | { kind: "shell"; serverUrl: string }
  | { kind: "shell-unknown" }
  | { kind: "browser" };

// Asked once per page load, however often the root mounts.
let startupSettings: Promise<BackendSettingsResponse> | null = null;
function startupBackendSettings(): Promise<BackendSettingsResponse> {
  startupSettings ??= getBackendSettings();
  return startupSettings;
}

/** The start-up question to the program: which backend it talks to. */
function useShellStatus(): ShellStatus {
  const [status, setStatus] = useState<ShellStatus>(() =>
    isDesktopShell() ? { kind: "checking" } : { kind: "browser" },
  );
  useEffect(() => {
    if (!isDesktopShell()) return;
    let live = true;
    startupBackendSettings()
      .then((settings) => live && setStatus({ kind: "shell", serverUrl: settings.serverUrl }))
      // Only an answer names a server: on failure the page claims no connection.
      .catch(() => live && setStatus({ kind: "shell-unknown" }));
    return () => {
      live = false;
    };
  }, []);
  return status;
}

export function AppRoot() {
  const status = useShellStatus();
  return (
    <main className="app-root">
      <BrandWordmark />
      <p className="app-root-status" data-status={status.kind}>
        {status.kind === "checking" && (
          <>
            <Spinner size="sm" />
            <span>Connecting to the desktop app…</span>
          </>
        )}
        {status.kind === "shell" && (
          <>
            <Badge variant="success">Desktop app</Badge>
            <span>Connected to {status.serverUrl}</span>
          </>
        )}
        {status.kind === "shell-unknown" && <Badge variant="success">Desktop app</Badge>}
        {status.kind === "browser" && (
          <>
            <Badge>Browser</Badge>
            <span>Not running in the desktop app.</span>
          </>
        )}
      </p>
    </main>
  );
}

export function App() {
  return (
    <ToastProvider>
      <AppRoot />
      <ToastViewport />
    </ToastProvider>
  );
}
