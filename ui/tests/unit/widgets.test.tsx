// Markup of the shared widgets: their class names and attributes are what the
// theme and assistive technology rely on.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { Badge, BrandWordmark, Button, Spinner, StateBadge, TextField, TransferProgressBar } from "../../src/components";
import { useToast } from "../../src/toast/ToastProvider";

const html = renderToStaticMarkup;

describe("Button", () => {
  it.each<[Parameters<typeof Button>[0], string]>([
    [{}, "btn btn-secondary"],
    [{ variant: "primary", size: "lg" }, "btn btn-primary btn-lg"],
    [{ variant: "ghost", size: "sm", icon: true, className: "extra" }, "btn btn-ghost btn-sm btn-icon extra"],
    [{ size: "md", className: "" }, "btn btn-secondary"],
  ])("%j has class %j", (props, classes) => {
    expect(html(<Button {...props}>x</Button>)).toBe(`<button type="button" class="${classes}">x</button>`);
  });

  it("passes other attributes and lets the type be set", () => {
    expect(html(<Button type="submit" disabled aria-label="Save" />)).toBe(
      '<button type="submit" class="btn btn-secondary" disabled="" aria-label="Save"></button>',
    );
  });
});

describe("TextField", () => {
  it("derives the id from the label and binds the label to it", () => {
    const out = html(<TextField label="Server URL" />);
    expect(out).toBe(
      '<div class="input-group"><label class="input-label" for="input-server-url">Server URL</label>' +
        '<input id="input-server-url" class="input"/></div>',
    );
  });

  it("collapses runs of blanks and prefers a given id", () => {
    expect(html(<TextField label="Download   Folder" />)).toContain('id="input-download-folder"');
    expect(html(<TextField label="Email" id="login-email" />)).toContain('for="login-email"');
  });

  it("wraps an icon in a hidden element before the input", () => {
    expect(html(<TextField icon={<svg />} placeholder="Search" id="q" className="wide" />)).toBe(
      '<div class="input-wrap"><span class="input-icon" aria-hidden="true"><svg></svg></span>' +
        '<input id="q" class="input input-with-icon wide" placeholder="Search"/></div>',
    );
  });
});

describe("Spinner and Badge", () => {
  it("renders a labelled status", () => {
    expect(html(<Spinner />)).toBe('<span class="spinner spinner-md" role="status" aria-label="Loading"></span>');
    expect(html(<Spinner size="sm" className="x" />)).toContain('class="spinner spinner-sm x"');
  });
  it("renders a badge of its variant", () => {
    expect(html(<Badge>New</Badge>)).toBe('<span class="badge badge-default">New</span>');
    expect(html(<Badge variant="error">!</Badge>)).toBe('<span class="badge badge-error">!</span>');
  });
});

describe("StateBadge", () => {
  it.each<[string, string, string]>([
    ["completed", "success", "Completed"],
    ["Complete", "success", "Completed"],
    ["FAILED", "error", "Failed"],
    ["error", "error", "Failed"],
    ["Paused", "warning", "Paused"],
    ["mixed", "warning", "Mixed"],
    ["preparing", "info", "Preparing"],
    ["Finalizing", "info", "Finalizing"],
    ["CANCELED", "default", "Cancelled"],
    ["cancelled", "default", "Cancelled"],
    ["uploading", "info", "Uploading"],
    ["downloading", "info", "Running"],
    ["Running", "info", "Running"],
    ["Queued", "default", "Queued"],
    ["Verifying", "default", "Verifying"],
    // Names of object members are state texts like any other.
    ["constructor", "default", "constructor"],
    ["__proto__", "default", "__proto__"],
  ])("%s → %s %j", (state, variant, text) => {
    expect(html(<StateBadge state={state} />)).toBe(`<span class="badge badge-${variant}">${text}</span>`);
  });
});

describe("TransferProgressBar", () => {
  const parse = (markup: string) => ({
    now: /aria-valuenow="([^"]*)"/.exec(markup)?.[1],
    max: /aria-valuemax="([^"]*)"/.exec(markup)?.[1],
    width: /style="width:([^"]*)"/.exec(markup)?.[1],
    classes: /class="([^"]*)"/.exec(markup)?.[1],
  });

  it.each<[Parameters<typeof TransferProgressBar>[0], { now?: string; max: string; width?: string; classes: string }]>([
    [{ value: 25 }, { now: "25", max: "100", width: "25%", classes: "progress-bar" }],
    [{ value: 3, max: 4, variant: "upload" }, { now: "3", max: "4", width: "75%", classes: "progress-bar progress-bar-upload" }],
    [{ value: 150, max: 100 }, { now: "100", max: "100", width: "100%", classes: "progress-bar" }],
    [{ value: -5 }, { now: "0", max: "100", width: "0%", classes: "progress-bar" }],
    [{ value: 10, max: 0, variant: "error" }, { now: "0", max: "0", width: "0%", classes: "progress-bar progress-bar-error" }],
    [
      { value: 40, indeterminate: true, variant: "download", className: "wide" },
      { now: undefined, max: "100", width: undefined, classes: "progress-bar progress-bar-download progress-bar-indeterminate wide" },
    ],
  ])("%j", (props, expected) => {
    const out = html(<TransferProgressBar {...props} />);
    expect(out).toContain('role="progressbar"');
    expect(out).toContain('aria-valuemin="0"');
    expect(parse(out)).toEqual(expected);
  });

  it("uses the given label", () => {
    expect(html(<TransferProgressBar value={1} />)).toContain('aria-label="Transfer progress"');
    expect(html(<TransferProgressBar value={1} label="clip.mov" />)).toContain('aria-label="clip.mov"');
  });
});

describe("BrandWordmark", () => {
  it("labels itself with the service host and shows three parts", () => {
    const out = html(<BrandWordmark />);
    expect(out).toBe(
      '<span class="brand-wordmark" role="img" aria-label="app.tessellane.io">' +
        '<span class="brand-wordmark-first">tessel</span><span class="brand-wordmark-second">lane</span>' +
        '<span class="brand-wordmark-suffix">.io</span></span>',
    );
    expect(html(<BrandWordmark compact className="side" />)).toContain('class="brand-wordmark brand-wordmark-compact side"');
  });
});

describe("useToast", () => {
  it("refuses to work outside its provider", () => {
    function Orphan() {
      useToast();
      return null;
    }
    expect(() => html(<Orphan />)).toThrow("useToast must be used within ToastProvider");
  });
});
