import { useEffect, useRef } from "react";
import { invokeCommand } from "../lib/commands";

/** How long after each answer the program is asked again. */
export const DOWNLOAD_CHECK_POLL_MS = 300;

/**
 * The count `download_check_status` answers for a batch while it reads the
 * files already in its folder; null when it is not reading them (not yet,
 * no more, an id it does not know) or the ask failed.
 */
async function checkingFiles(requestId: string): Promise<number | null> {
  try {
    const answer = await invokeCommand<{ files?: unknown } | null>("download_check_status", { requestId });
    const files = answer?.files;
    return typeof files === "number" && Number.isInteger(files) && files > 0 ? files : null;
  } catch {
    return null;
  }
}

/**
 * While `requestId` names a batch the page waits for, asks the program
 * every DOWNLOAD_CHECK_POLL_MS, each ask once the last has answered, how
 * many files already in the folder it reads, and hands the count to
 * `onFiles`. A batch counts those files once, so the first count is the
 * answer and nothing is asked after it. Stops too when `requestId` turns
 * null or changes.
 */
export function useDownloadCheck(requestId: string | null, onFiles: (requestId: string, files: number) => void): void {
  const told = useRef(onFiles);
  told.current = onFiles;
  useEffect(() => {
    if (requestId === null) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      const files = await checkingFiles(requestId);
      if (stopped) return;
      if (files !== null) {
        told.current(requestId, files);
        return;
      }
      timer = setTimeout(() => void ask(), DOWNLOAD_CHECK_POLL_MS);
    };
    timer = setTimeout(() => void ask(), DOWNLOAD_CHECK_POLL_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [requestId]);
}
