import { CircleX, Download, FolderOpen, SquareCheckBig } from "lucide-react";
import { Button, Spinner, StateBadge, TransferProgressBar } from "../components";
import type { TransferJobView } from "../transfers/transferModel";
import { launchPanelView, type LaunchDownload } from "./launchModel";

export interface LaunchDownloadPanelProps {
  launch: LaunchDownload;
  job: TransferJobView | null;
  /** Files the job's batch left out. */
  notDownloaded: number;
  destination: string;
  onChooseDestination: () => void;
}

/** A claimed download link, shown in place of the file browser until its batch is done. */
export function LaunchDownloadPanel({ launch, job, notDownloaded, destination, onChooseDestination }: LaunchDownloadPanelProps) {
  const view = launchPanelView(launch, job, destination, notDownloaded);
  const Icon = view.icon === "done" ? SquareCheckBig : view.icon === "stopped" ? CircleX : Download;
  return (
    <section className="download-browser-panel download-direct-panel" aria-label="Download link">
      <div className="download-direct-content">
        <div className="download-direct-icon">
          <Icon size={26} aria-hidden="true" />
        </div>
        <div>
          <span className="download-eyebrow">{view.eyebrow}</span>
          <h2 className="download-direct-title">{launch.label}</h2>
          {launch.folderPath && <p className="download-direct-path">/{launch.folderPath}</p>}
        </div>
        <dl className="download-direct-summary">
          <div>
            <dt>Files</dt>
            <dd>{view.filesText}</dd>
          </div>
          <div>
            <dt>Destination</dt>
            <dd>{view.destinationText}</dd>
          </div>
        </dl>
        {view.message && (
          <p className="download-direct-message">
            {launch.status === "resolving" && <Spinner size="sm" />}
            {view.tracking && job && <StateBadge state={job.state} />}
            <span>{view.message}</span>
          </p>
        )}
        {view.tracking && (
          <TransferProgressBar label="Download progress" value={view.percent} variant={view.variant} indeterminate={view.indeterminate} />
        )}
        {view.canChoose && (
          <div>
            <Button variant="primary" onClick={onChooseDestination}>
              <FolderOpen size={14} aria-hidden="true" />
              Choose folder
            </Button>
          </div>
        )}
      </div>
    </section>
  );
}
