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
  SESSION_SAVE_PENDING,
  SESSION_SAVED_LATER,
  SessionSaves,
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
  const warning = { text: SESSION_NOT_KEPT, variant: "warning" };
  const pending = { text: SESSION_SAVE_PENDING, variant: "info" };
  const savedLater = { text: SESSION_SAVED_LATER, variant: "success" };

  it.each([
    [{ sessionStored: false, user: null }, warning],
    [{ sessionStored: "pending", user: null }, pending],
    [{ sessionStored: true }, null],
    [{ sessionStored: null }, null],
    [{ pendingToken: "p", requires2FA: true }, null],
    [null, null],
    ["false", null],
  ] as const)("answer %j says %j", (answer, notice) => {
    expect(new SessionSaves().signedIn(answer)).toEqual(notice);
  });

  it("tells how each save on its way ended, once, and nothing for saves it was not told of", () => {
    const saves = new SessionSaves();
    // Nothing was said to be on its way: a late answer is not this page's.
    expect(saves.answered(true)).toBeNull();
    // Two sign-ins went on without the keyring; a third was kept at once.
    expect(saves.signedIn({ sessionStored: "pending" })).toEqual(pending);
    expect(saves.signedIn({ sessionStored: "pending" })).toEqual(pending);
    expect(saves.signedIn({ sessionStored: true })).toBeNull();
    expect(saves.answered(true)).toEqual(savedLater);
    expect(saves.answered(false)).toEqual(warning);
    expect(saves.answered(true)).toBeNull();
  });

  it("waits for no save once the session ended", () => {
    const saves = new SessionSaves();
    saves.signedIn({ sessionStored: "pending" });
    saves.forget();
    expect(saves.answered(true)).toBeNull();
  });
});
