// The transfer model as React hooks: one controller for as long as the
// calling screen is shown, polling the queue and merging progress events.
//
// The screen that holds the controller (`useTransferController`) is not drawn
// again when rows change: while thousands of transfers move, only what reads
// the rows (`useTransferSnapshot`, the drawer) is drawn again, at most once a
// frame (four times a second while only progress moves), and the screen around
// it (the file browser, the sidebar) is left alone.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";

import { invokeCommand } from "../lib/commands";
import { subscribeTransferProgress, subscribeTransferProgressLagged } from "../lib/events";
import { useToast } from "../toast/ToastProvider";
import { TransferController, type DownloadAsk, type DownloadQueued, type TransferSnapshot } from "./transferController";
import type { TransferCommand, TransferJobView, TransferRow, TransferStats } from "./transferModel";

export interface TransferActions {
  enqueueDownload: (
    roomId: string,
    mediaIds: string[],
    destinationDir: string,
    label?: string | null,
    ask?: DownloadAsk,
  ) => Promise<DownloadQueued | null>;
  enqueueUpload: (roomId: string, paths: string[], folderPath?: string | null, label?: string | null) => Promise<void>;
  transferAction: (command: TransferCommand, transferId: string) => void;
  jobAction: (command: TransferCommand, jobKey: string) => Promise<void>;
  cancelAll: () => Promise<void>;
  clearCompleted: () => Promise<void>;
}

/** The rows and views with the operations, as the drawer takes them. */
export interface UseTransfers extends TransferActions {
  queue: TransferRow[];
  jobs: TransferJobView[];
  stats: TransferStats;
  /** The job actions under way, by job id. */
  jobActions: ReadonlyMap<string, TransferCommand>;
  /** Files each download job's batch left out, by job id. */
  notDownloaded: ReadonlyMap<string, number>;
}

/** The controller and its operations; they keep their identity for the controller's life. */
export interface TransferHandle extends TransferActions {
  controller: TransferController;
}

/** A controller for the calling screen's life; the caller is not drawn again when rows change. */
export function useTransferController(): TransferHandle {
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
  // The operations keep their identity for the controller's life, so the
  // drawer's memoised cards and rows are not drawn again for new callbacks.
  return useMemo(
    (): TransferHandle => ({
      controller,
      enqueueDownload: (...a) => controller.enqueueDownload(...a),
      enqueueUpload: (...a) => controller.enqueueUpload(...a),
      transferAction: (...a) => controller.transferAction(...a),
      jobAction: (...a) => controller.jobAction(...a),
      cancelAll: () => controller.cancelAll(),
      clearCompleted: () => controller.clearCompleted(),
    }),
    [controller],
  );
}

/**
 * What `select` picks from the controller's snapshot. The caller is drawn
 * again only when the picked value changes (by identity): a count or one
 * job's view, not every change of every row.
 */
export function useTransferSnapshot<T>(handle: TransferHandle, select: (snapshot: TransferSnapshot) => T): T {
  const { controller } = handle;
  return useSyncExternalStore(controller.subscribeChanges, () => select(controller.getSnapshot()));
}

/** The rows, views and operations together; the caller is drawn again whenever the rows change. */
export function useTransferState(handle: TransferHandle): UseTransfers {
  const snapshot = useTransferSnapshot(handle, (s) => s);
  return useMemo(() => {
    const { controller: _controller, ...actions } = handle;
    void _controller;
    return { ...snapshot, ...actions };
  }, [snapshot, handle]);
}
