// A test page that puts the shared widgets and the toast store on screen, so
// the screen tests can drive them in a real browser under the page's CSP.
import { Search } from "lucide-react";
import { StrictMode, useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import {
  Badge,
  BrandWordmark,
  Button,
  Spinner,
  StateBadge,
  TextField,
  TransferProgressBar,
  useFocusTrap,
} from "../../../src/components";
import { ToastProvider, useToast } from "../../../src/toast/ToastProvider";
import { ToastViewport } from "../../../src/toast/ToastViewport";
import "../../../src/styles/theme.css";
import "../../../src/styles/widgets.css";

function ToastControls() {
  const { addToast } = useToast();
  const [clicks, setClicks] = useState(0);
  return (
    <section aria-label="Toast controls">
      <Button onClick={() => addToast("Queued 3 files")}>Add info</Button>
      <Button variant="primary" onClick={() => addToast("Upload finished", "success")}>
        Add success
      </Button>
      <Button onClick={() => addToast("Disk almost full", "warning")}>Add warning</Button>
      <Button variant="ghost" onClick={() => addToast("Download failed", "error")}>
        Add error
      </Button>
      <Button
        onClick={() => addToast("Transfer paused", "info", { label: "Resume", onClick: () => setClicks((n) => n + 1) })}
      >
        Add with action
      </Button>
      <output aria-label="Action clicks">{clicks}</output>
    </section>
  );
}

function TrapDialog() {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(open, ref);
  return (
    <section aria-label="Focus trap">
      <Button onClick={() => setOpen(true)}>Open dialog</Button>
      <Button>Outside</Button>
      {open && (
        <div role="dialog" aria-label="Trap dialog" ref={ref} tabIndex={-1}>
          <TextField label="Server URL" placeholder="https://" />
          <Button disabled>Disabled</Button>
          <span hidden>
            <Button>Hidden</Button>
          </span>
          <Button aria-hidden="true" tabIndex={-1}>
            Decorative
          </Button>
          <Button variant="primary" onClick={() => setOpen(false)}>
            Close
          </Button>
        </div>
      )}
    </section>
  );
}

function Harness() {
  return (
    <ToastProvider>
      <main>
        <BrandWordmark />
        <BrandWordmark compact />
        <ToastControls />
        <section aria-label="Widgets">
          <Button size="sm">Small</Button>
          <Button size="lg" variant="primary">
            Large
          </Button>
          <Button icon aria-label="Search rooms">
            <Search size={16} />
          </Button>
          <TextField label="Email address" icon={<Search size={16} />} placeholder="you@example.com" />
          <Spinner />
          <Badge variant="info">Info</Badge>
          <StateBadge state="CANCELED" />
          <StateBadge state="finalizing" />
          <TransferProgressBar value={30} max={120} variant="upload" label="clip.mov" />
          <TransferProgressBar value={0} indeterminate label="Preparing" />
        </section>
        <TrapDialog />
      </main>
      <ToastViewport />
    </ToastProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Harness />
  </StrictMode>,
);
