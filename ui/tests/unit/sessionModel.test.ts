import { describe, expect, it } from "vitest";
import {
  decideIntent,
  IntentKeyMemory,
  intentKey,
  linkRoomEntry,
  linkSessionLabel,
  normalizeIntent,
  hiddenLinkOf,
  prefillLinkOf,
  restoreOutcome,
  SESSION_NOT_KEPT,
  sessionNotKeptWarning,
} from "../../src/session/sessionModel";
import type { LinkLoginActor } from "../../src/lib/types";

const actor = (over: Partial<LinkLoginActor> = {}): LinkLoginActor => ({
  kind: "link",
  scopeType: "room",
  roomId: "room-1",
  role: "viewer",
  canUpload: true,
  canDownload: false,
  ...over,
});

describe("intent keys and memory", () => {
  it("keys by raw URL, else by the members", () => {
    expect(intentKey({ rawUrl: "tessellane://x", action: "room" })).toBe("tessellane://x");
    expect(intentKey({ action: "download", server: "s", launchToken: "t", mediaIds: ["a", "b"] })).toBe("download|s|t|||a,b");
    expect(intentKey({})).toBe("|||||");
  });

  it("drops repeats among the last 25 and forgets the oldest after 26", () => {
    const memory = new IntentKeyMemory();
    for (let i = 0; i < 26; i++) expect(memory.remember(`k${i}`)).toBe(true);
    expect(memory.remember("k25")).toBe(false);
    expect(memory.remember("k1")).toBe(false);
    expect(memory.remember("k0")).toBe(true);
  });
});

describe("intent decisions", () => {
  it.each([
    [{ action: "ROOM", slug: "a", rawUrl: "u1" }, "none", "deliver", undefined],
    [{ action: "share", rawUrl: "u2" }, "none", "unsupported", "Ignored unsupported deep link action: share"],
    [{ action: "", rawUrl: "u3" }, "none", "unsupported", "Ignored unsupported deep link action: unknown"],
    [{ action: "login", rawUrl: "u4" }, "account", "already-signed-in", "Already signed in"],
    [{ action: "login", rawUrl: "u5" }, "none", "deliver", "Opening sign-in from a Tessellane link"],
    [{ action: "download", server: "s", launchToken: "t" }, "link", "deliver", undefined],
  ] as const)("%j while %s: %s", (raw, session, kind, toast) => {
    const d = decideIntent(raw, new IntentKeyMemory(), session);
    expect(d.kind).toBe(kind);
    expect("toast" in d ? d.toast : undefined).toBe(toast);
  });

  it("an unsupported link stays remembered, so its repeat is silent", () => {
    const memory = new IntentKeyMemory();
    decideIntent({ action: "share", rawUrl: "u" }, memory, "none");
    expect(decideIntent({ action: "room", rawUrl: "u" }, memory, "none").kind).toBe("duplicate");
  });

  it("normalises members: empty texts to null, missing lists to empty, raw URL only when given", () => {
    expect(normalizeIntent({ slug: "", token: "t", mediaIds: undefined }, "room")).toEqual({
      action: "room",
      slug: null,
      subroom: null,
      token: "t",
      server: null,
      launchToken: null,
      mediaIds: [],
    });
  });

  it("never puts a link carrying a token on screen", () => {
    const base = normalizeIntent({ rawUrl: "tessellane://room/abc" }, "room");
    expect(prefillLinkOf(base)).toBe("tessellane://room/abc");
    expect(prefillLinkOf({ ...base, token: "secret" })).toBe("");
    expect(prefillLinkOf({ ...base, launchToken: "secret" })).toBe("");
    expect(prefillLinkOf(null)).toBe("");
    // The token link is still there to open, only off screen.
    expect(hiddenLinkOf({ ...base, token: "secret" })).toBe(base.rawUrl);
    expect(hiddenLinkOf({ ...base, launchToken: "secret" })).toBe(base.rawUrl);
    expect(hiddenLinkOf(base)).toBe("");
    expect(hiddenLinkOf(null)).toBe("");
  });
});

describe("restore outcome", () => {
  it.each([
    [{ restored: false }, "none", "", "", null],
    [null, "none", "", "", null],
    [{ restored: true, sessionType: "link", resumedTransfers: 1 }, "link", "Glimmerhold download", "", "Resumed 1 interrupted transfer."],
    [{ restored: true, sessionType: "link", label: "Cut", resumedTransfers: 0 }, "link", "Cut", "", null],
    [{ restored: true, sessionType: "account", email: "a@b", resumedTransfers: 3 }, "account", "", "a@b", "Resumed 3 interrupted transfers."],
    [{ restored: true, email: null }, "account", "", "", null],
  ])("%j", (answer, type, label, email, toast) => {
    expect(restoreOutcome(answer)).toEqual({ sessionType: type, sessionLabel: label, email, resumeToast: toast });
  });
});

describe("link session rooms", () => {
  it("labels fall back to the scope key, then to Scoped Link", () => {
    expect(linkSessionLabel("Review", actor())).toBe("Review");
    expect(linkSessionLabel("", actor({ scopeKey: "cut-1" }))).toBe("cut-1");
    expect(linkSessionLabel("", actor())).toBe("Scoped Link");
  });

  it("builds the room entry of a link session", () => {
    const room = linkRoomEntry({
      roomId: "room-1",
      actor: actor({ subroomId: "sub-9", scopeKey: "key", reviewRoomId: "rev" }),
      label: "L",
      storageBackend: "",
    });
    expect(room).toMatchObject({
      id: "room-1:subroom:sub-9",
      roomId: "room-1",
      name: "L",
      slug: "key",
      accessLevel: "LINK",
      reviewRoomId: "rev",
      storageBackend: "bunny",
      viewerCanUpload: true,
      viewerCanDownload: false,
      subroomId: "sub-9",
    });
    expect(linkRoomEntry({ roomId: "r", actor: actor(), label: "L", storageBackend: "r2" })).toMatchObject({ id: "r", slug: "r", reviewRoomId: null });
  });
});

describe("keep me signed in", () => {
  it.each([
    [{ sessionStored: false, user: null }, SESSION_NOT_KEPT],
    [{ sessionStored: true }, null],
    [{ sessionStored: null }, null],
    [{ pendingToken: "p", requires2FA: true }, null],
    [null, null],
    ["false", null],
  ] as const)("answer %j warns %j", (answer, warning) => {
    expect(sessionNotKeptWarning(answer)).toBe(warning);
  });
});
