// Sign-in outcomes the page reports beyond the sign-in itself.
import { describe, expect, it } from "vitest";
import { finish, toastTexts, usePages } from "./pages";

const pages = usePages();

const settings = { serverUrl: "https://files.example.test", defaultServerUrl: "https://app.tessellane.io", isDefault: false };
const rooms = { rooms: [] };
const user = { id: "u", email: "demo@tessellane.test", role: "member" };
const notKept = "Signed in, but the system keyring could not save your session. You will need to sign in again the next time Tessellane Link starts.";

describe("keep me signed in", () => {
  it.each([
    ["the keyring could not keep the session", false, true],
    ["the session was kept", true, false],
    ["it was not asked for", null, false],
  ] as const)("after a sign-in where %s, the page says so only when it failed", async (_case, sessionStored, warned) => {
    const o = await pages.open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: false },
        list_rooms: rooms,
        login: { pendingToken: null, requires2FA: null, sessionStored, user },
      },
    });
    const { page } = o;
    await page.locator(".login-screen").waitFor();
    await page.getByLabel("Email").fill("demo@tessellane.test");
    await page.getByLabel("Password").fill("demo-password");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.locator(".download-shell").waitFor();
    await expect.poll(() => toastTexts(page)).toContain("Signed in successfully");
    expect((await toastTexts(page)).includes(notKept)).toBe(warned);
    await finish(o);
  });

  it("after a two-factor sign-in whose session could not be kept", async () => {
    const o = await pages.open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: false },
        list_rooms: rooms,
        login: { pendingToken: "pending-1", requires2FA: true, sessionStored: null, user: null },
        verify_2fa: { sessionStored: false, user },
      },
    });
    const { page } = o;
    await page.locator(".login-screen").waitFor();
    await page.getByLabel("Email").fill("twofactor@tessellane.test");
    await page.getByLabel("Password").fill("demo-password");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByLabel("Authentication code").fill("123456");
    await page.getByRole("button", { name: "Verify" }).click();
    await page.locator(".download-shell").waitFor();
    await expect.poll(() => toastTexts(page)).toContain(notKept);
    await finish(o);
  });
});

describe("a keyring that has not answered the save of a session", () => {
  const pending = "Signed in. The system keyring has not answered yet: your session will be saved once it does.";
  const savedLater = "The system keyring saved your session: you will stay signed in the next time Tessellane Link starts.";
  it.each([
    ["keeps it", true, savedLater],
    ["refuses it", false, notKept],
  ] as const)("says the session will be saved, and then how the save went when the keyring %s", async (_case, saved, told) => {
    const o = await pages.open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: false },
        list_rooms: rooms,
        login: { pendingToken: null, requires2FA: null, sessionStored: "pending", user },
      },
    });
    const { page } = o;
    await page.locator(".login-screen").waitFor();
    await page.getByLabel("Email").fill("demo@tessellane.test");
    await page.getByLabel("Password").fill("demo-password");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.locator(".download-shell").waitFor();
    await expect.poll(() => toastTexts(page)).toContain(pending);
    // No warning while the keyring's own prompt is open.
    expect(await toastTexts(page)).not.toContain(notKept);
    await page.evaluate(
      (saved) =>
        (window as unknown as { __emitShellEvent: (e: string, p: unknown) => void }).__emitShellEvent("session-saved", { saved }),
      saved,
    );
    await expect.poll(() => toastTexts(page)).toContain(told);
    expect(await toastTexts(page)).not.toContain(saved ? notKept : savedLater);
    await finish(o);
  });

  it("says nothing of a save answered after the session ended, and tells the next sign-in's", async () => {
    const o = await pages.open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: false },
        list_rooms: rooms,
        login: { pendingToken: null, requires2FA: null, sessionStored: "pending", user },
      },
    });
    const { page } = o;
    const emit = (event: string, payload: unknown) =>
      page.evaluate(
        ([e, p]) => (window as unknown as { __emitShellEvent: (e: string, p: unknown) => void }).__emitShellEvent(e, p),
        [event, payload] as const,
      );
    const signIn = async () => {
      await page.locator(".login-screen").waitFor();
      await page.getByLabel("Email").fill("demo@tessellane.test");
      await page.getByLabel("Password").fill("demo-password");
      await page.getByRole("button", { name: "Sign in" }).click();
      await page.locator(".download-shell").waitFor();
    };
    await signIn();
    await expect.poll(() => toastTexts(page)).toContain(pending);
    await emit("session-ended", { reason: "authentication required" });
    await page.locator(".login-screen").waitFor();
    await emit("session-saved", { saved: true });
    // The page shows the sign-in's outcome after anything that event called for.
    await signIn();
    expect(await toastTexts(page)).not.toContain(savedLater);
    await emit("session-saved", { saved: true });
    await expect.poll(() => toastTexts(page)).toContain(savedLater);
    await finish(o);
  });
});

describe("a session the program ended", () => {
  it("goes back to the sign-in screen and says why, and a new sign-in clears it", async () => {
    const o = await pages.open({
      answers: {
        get_backend_settings: settings,
        restore_session: { restored: true, sessionType: "account", email: "demo@tessellane.test", resumedTransfers: 0 },
        list_rooms: rooms,
        login: { pendingToken: null, requires2FA: null, sessionStored: true, user },
      },
    });
    const { page } = o;
    await page.locator(".download-shell").waitFor();
    await page.evaluate(() =>
      (window as unknown as { __emitShellEvent: (e: string, p: unknown) => void }).__emitShellEvent("session-ended", {
        reason: "authentication required",
      }),
    );
    await page.locator(".login-screen").waitFor();
    expect(await page.locator(".login-error-card").textContent()).toBe("Session expired or unauthorized. Please sign in again.");
    await page.getByLabel("Email").fill("demo@tessellane.test");
    await page.getByLabel("Password").fill("demo-password");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.locator(".download-shell").waitFor();
    await finish(o);
  });
});
