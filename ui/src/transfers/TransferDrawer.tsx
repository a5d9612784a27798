// The transfer drawer below the file browser: a summary header with bulk
// actions, overall progress and speed, and one card per job whose file rows
// unfold on demand, a hundred at a time.
import {
  ArrowDownToLine,
  ArrowUpFromLine,
  ChevronDown,
  ChevronRight,
  CircleX,
  RefreshCcw,
  Trash2,
} from "lucide-react";
import { memo, useCallback, useDeferredValue, useEffect, useId, useMemo, useRef, useState } from "react";

import { useRenderSpan } from "../lib/benchTrace";
import { Button, StateBadge, TransferProgressBar } from "../components";
import { formatBytes, formatSpeed } from "../files/format";
import {
  CardRowOrder,
  failureSentence,
  jobWaitingReason,
  notDownloadedText,
  progressBarProps,
  stoppedText,
  transferMetaText,
  waitingReason,
} from "./drawerModel";
import { jobActionText } from "./jobActions";
import { isCancellableRow, plural, type TransferCommand, type TransferJobView, type TransferRow } from "./transferModel";
import { useTransferState, type TransferHandle, type UseTransfers } from "./useTransfers";

const PAGE = 100;

export interface TransferDrawerProps {
  transferState: Pick<UseTransfers, "jobs" | "stats" | "jobAction" | "transferAction" | "cancelAll" | "clearCompleted"> &
    Partial<Pick<UseTransfers, "jobActions" | "notDownloaded">>;
  retryableCount: number;
  retryingFailed: boolean;
  onRetryFailed: () => void;
}

export function TransferDrawer({ transferState, retryableCount, retryingFailed, onRetryFailed }: TransferDrawerProps) {
  const { jobs, stats, jobActions, notDownloaded } = transferState;
  useRenderSpan("TransferDrawer", true);
  const [open, setOpen] = useState(jobs.length > 0);
  const seen = useRef(jobs.length);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());

  useEffect(() => {
    if (jobs.length > seen.current) setOpen(true);
    else if (jobs.length === 0) setOpen(false);
    seen.current = jobs.length;
  }, [jobs.length]);

  const anyCancellable = stats.cancellableJobs > 0;
  const anyFinished = stats.finishedJobs > 0;
  const empty = jobs.length === 0;
  const showBody = open && !empty;
  const percent = stats.total > 0 ? Math.min(100, (stats.transferred / stats.total) * 100) : 0;

  const toggleJob = useCallback(
    (id: string) =>
      setExpanded((prev) => {
        const next = new Set(prev);
        if (next.has(id)) next.delete(id);
        else next.add(id);
        return next;
      }),
    [],
  );
  const { jobAction, transferAction } = transferState;
  const onJobAction = useCallback((command: TransferCommand, jobId: string) => void jobAction(command, jobId), [jobAction]);

  const classes = ["transfer-drawer", !open && "transfer-drawer-collapsed", empty && "transfer-drawer-empty"]
    .filter(Boolean)
    .join(" ");
  return (
    <section className={classes} aria-label="Transfers">
      <div className="transfer-drawer-header">
        {empty ? (
          <div className="transfer-drawer-heading">
            <strong>Transfers</strong> <small>No transfers yet</small>
          </div>
        ) : (
          <button
            type="button"
            className="transfer-drawer-toggle"
            aria-expanded={open}
            aria-controls="transfer-drawer-body"
            onClick={() => setOpen((o) => !o)}
          >
            {open ? <ChevronDown size={15} aria-hidden /> : <ChevronRight size={15} aria-hidden />}
            <span className="transfer-drawer-heading">
              <strong>Transfers</strong>{" "}
              <small>
                {stats.active} active · {stats.count} job{plural(stats.count)} · {formatSpeed(stats.totalSpeed)}
              </small>
            </span>
          </button>
        )}
        {showBody && (
          <div className="transfer-drawer-actions">
            <Button variant="ghost" size="sm" disabled={!(retryableCount > 0) || retryingFailed} onClick={onRetryFailed}>
              <RefreshCcw size={14} aria-hidden /> Retry failed
            </Button>
            <Button variant="ghost" size="sm" disabled={!anyCancellable} onClick={() => void transferState.cancelAll()}>
              <CircleX size={14} aria-hidden /> Cancel all
            </Button>
            <Button variant="ghost" size="sm" disabled={!anyFinished} onClick={() => void transferState.clearCompleted()}>
              <Trash2 size={14} aria-hidden /> Clear finished
            </Button>
          </div>
        )}
      </div>
      {showBody && (
        <div className="transfer-drawer-body" id="transfer-drawer-body">
          <div className="transfer-drawer-stats">
            <div className="transfer-drawer-stat transfer-drawer-stat-wide">
              <span>Overall progress</span>
              <strong>
                {formatBytes(stats.transferred)} / {formatBytes(stats.total)}
                {(stats.failed > 0 || stats.cancelled > 0) && (
                  <span className="transfer-drawer-stopped">{stoppedText(stats.failed, stats.cancelled)}</span>
                )}
              </strong>
              <TransferProgressBar value={percent} label="Overall transfer progress" />
            </div>
            <div className="transfer-drawer-stat">
              <span>Current speed</span>
              <strong>{stats.totalSpeed > 0 ? formatSpeed(stats.totalSpeed) : "Idle"}</strong>
            </div>
          </div>
          <div className="transfer-job-list">
            {jobs.map((job) => (
              <JobCard
                key={job.id}
                job={job}
                expanded={expanded.has(job.id)}
                onToggle={toggleJob}
                onJobAction={onJobAction}
                onTransferAction={transferAction}
                actionUnderWay={jobActions?.get(job.id) ?? null}
                notDownloaded={notDownloaded?.get(job.id) ?? 0}
              />
            ))}
          </div>
        </div>
      )}
    </section>
  );
}

/** The drawer reading the controller's rows itself: only it is drawn again when they change. */
export function LiveTransferDrawer({ transfers, ...rest }: { transfers: TransferHandle } & Omit<TransferDrawerProps, "transferState">) {
  return <TransferDrawer transferState={useTransferState(transfers)} {...rest} />;
}

// Cards and rows are memoised and take callbacks that keep their identity:
// a poll or a progress event redraws only the cards and rows that changed.
export interface JobCardProps {
  job: TransferJobView;
  expanded: boolean;
  onToggle: (jobId: string) => void;
  onJobAction: (command: TransferCommand, jobId: string) => void;
  onTransferAction: (command: TransferCommand, transferId: string) => void;
  /** The job's own action while the program carries it out; the card shows it under way instead of its buttons. */
  actionUnderWay?: TransferCommand | null;
  /** Files the job's batch left out (none of them a row of it). */
  notDownloaded?: number;
}

export const JobCard = memo(function JobCard({
  job,
  expanded,
  onToggle,
  onJobAction,
  onTransferAction,
  actionUnderWay = null,
  notDownloaded = 0,
}: JobCardProps) {
  const [count, setCount] = useState(PAGE);
  useRenderSpan("JobCard");
  const listId = useId();
  const [order] = useState(() => new CardRowOrder());
  // The file list follows the toggle and "Show more" in a render that React
  // may split across frames: a hundred new rows never hold up the page for
  // one long task, and the toggle itself answers at once.
  const listShown = useDeferredValue(expanded);
  const shownCount = useDeferredValue(count);
  const rows = useMemo(() => (listShown ? order.sort(job.children) : []), [listShown, job.children, order]);
  const actionable = job.cancellableCount > 0;
  const waiting = jobWaitingReason(job);
  const bar = progressBarProps(job);
  const left = rows.length - Math.min(shownCount, rows.length);
  return (
    <article className="transfer-job-card">
      <div className="transfer-job-header">
        <div className="transfer-job-title">
          {job.kind === "upload" ? <ArrowUpFromLine size={16} aria-hidden /> : <ArrowDownToLine size={16} aria-hidden />}
          <div>
            <div className="transfer-job-name">{job.label}</div>
            <div className="transfer-job-meta">
              {job.fileCount} file{plural(job.fileCount)} · {transferMetaText(job)}
              {notDownloadedText(notDownloaded)}
            </div>
            {waiting && <div className="transfer-job-reason">{waiting}</div>}
          </div>
        </div>
        <StateBadge state={job.state} />
      </div>
      <TransferProgressBar {...bar} label={`${job.label} progress`} />
      <div className="transfer-job-footer">
        <button type="button" className="transfer-file-toggle" aria-expanded={expanded} aria-controls={listId} onClick={() => onToggle(job.id)}>
          {expanded ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
          {expanded ? "Hide file progress" : "Show file progress"}
        </button>
        {actionable && actionUnderWay !== null && (
          <div className="transfer-job-actions">
            <Button variant="ghost" size="sm" disabled aria-busy="true">
              {jobActionText(actionUnderWay)}
            </Button>
            {actionUnderWay !== "cancel_transfer" && (
              <Button variant="ghost" size="sm" onClick={() => onJobAction("cancel_transfer", job.id)}>
                Cancel
              </Button>
            )}
          </div>
        )}
        {actionable && actionUnderWay === null && (
          <div className="transfer-job-actions">
            {waiting ? null : job.state === "paused" ? (
              <Button variant="ghost" size="sm" onClick={() => onJobAction("resume_transfer", job.id)}>
                Resume
              </Button>
            ) : (
              <Button variant="ghost" size="sm" onClick={() => onJobAction("pause_transfer", job.id)}>
                Pause
              </Button>
            )}
            <Button variant="ghost" size="sm" onClick={() => onJobAction("cancel_transfer", job.id)}>
              Cancel
            </Button>
          </div>
        )}
      </div>
      {expanded && (
        <div className="transfer-file-list" id={listId}>
          {rows.slice(0, shownCount).map((row) => (
            <TransferFileRow key={row.id} item={row} onTransferAction={onTransferAction} />
          ))}
          {left > 0 && (
            <button type="button" className="transfer-file-more" onClick={() => setCount((n) => n + PAGE)}>
              Show {Math.min(PAGE, left)} more · {left} remaining
            </button>
          )}
        </div>
      )}
    </article>
  );
});

export const TransferFileRow = memo(function TransferFileRow({
  item,
  onTransferAction,
}: {
  item: TransferRow;
  onTransferAction: (command: TransferCommand, transferId: string) => void;
}) {
  const onAction = (command: TransferCommand) => onTransferAction(command, item.id);
  const s = item.state.toLowerCase();
  const completed = s === "completed" || s === "complete";
  const failure = failureSentence(item);
  const waiting = waitingReason(item);
  const bar = progressBarProps(item);
  return (
    <div className={completed ? "transfer-file-row transfer-item-completed" : "transfer-file-row"}>
      <div className="transfer-file-main">
        <div className="transfer-file-name">{item.fileName}</div>
        <div className="transfer-file-meta">{transferMetaText(item)}</div>
        {failure && <div className="transfer-file-error">{failure}</div>}
        {waiting && <div className="transfer-file-reason">{waiting}</div>}
      </div>
      <TransferProgressBar {...bar} className="transfer-file-progress" label={`${item.fileName} progress`} />
      <StateBadge state={item.state} />
      {isCancellableRow(item) && (
        <div className="transfer-file-actions">
          {waiting ? null : s === "paused" ? (
            <Button variant="ghost" size="sm" onClick={() => onAction("resume_transfer")}>
              Resume
            </Button>
          ) : (
            <Button variant="ghost" size="sm" onClick={() => onAction("pause_transfer")}>
              Pause
            </Button>
          )}
          <Button variant="ghost" size="sm" onClick={() => onAction("cancel_transfer")}>
            Cancel
          </Button>
        </div>
      )}
    </div>
  );
});
