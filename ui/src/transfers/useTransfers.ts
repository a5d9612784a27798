// The transfer model as a React hook: one controller for as long as the
// calling screen is shown, polling the queue and merging progress events.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";

import { invokeCommand } from "../lib/commands";
import { subscribeTransferProgress, subscribeTransferProgressLagged } from "../lib/events";
import { useToast } from "../toast/ToastProvider";
import { TransferController, type DownloadQueued } from "./transferController";
import type { TransferCommand, TransferJobView, TransferRow, TransferStats } from "./transferModel";

export interface UseTransfers {
  queue: TransferRow[];
  jobs: TransferJobView[];
  stats: TransferStats;
  enqueueDownload: (roomId: string, mediaIds: string[], destinationDir: string, label?: string | null) => Promise<DownloadQueued | null>;
  enqueueUpload: (roomId: string, paths: string[], folderPath?: string | null, label?: string | null) => Promise<void>;
  transferAction: (command: TransferCommand, transferId: string) => void;
  jobAction: (command: TransferCommand, jobKey: string) => Promise<void>;
  cancelAll: () => Promise<void>;
  clearCompleted: () => Promise<void>;
}

export function useTransfers(): UseTransfers {
  const { addToast } = useToast();
  const [controller] = useState(
    () =>
      new TransferController({
        invoke: (command, args) => invokeCommand(command, args),
        subscribe: subscribeTransferProgress,
        subscribeLag: (handler) => subscribeTransferProgressLagged(() => handler()),
        toast: (message, variant) => addToast(message, variant),
      }),
  );
  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);
  const snapshot = useSyncExternalStore(controller.subscribeChanges, controller.getSnapshot, controller.getSnapshot);
  // The operations keep their identity for the controller's life, so the
  // drawer's memoised cards and rows are not drawn again for new callbacks.
  const actions = useMemo(
    (): Omit<UseTransfers, "queue" | "jobs" | "stats"> => ({
      enqueueDownload: (...a) => controller.enqueueDownload(...a),
      enqueueUpload: (...a) => controller.enqueueUpload(...a),
      transferAction: (...a) => controller.transferAction(...a),
      jobAction: (...a) => controller.jobAction(...a),
      cancelAll: () => controller.cancelAll(),
      clearCompleted: () => controller.clearCompleted(),
    }),
    [controller],
  );
  return useMemo(() => ({ ...snapshot, ...actions }), [snapshot, actions]);
}
