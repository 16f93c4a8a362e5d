import { act, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "./AppRoot";
import { installFakeBridge, type FakeBridge } from "./test/fakeBridge";
import { linuxReport, loggedOut, signedIn } from "./test/fixtures";

afterEach(() => vi.restoreAllMocks());

function renderApp() {
  return render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}

const loginButton = () => screen.getByRole("button", { name: /Enter System|Entering\.\.\./ });
const idField = () => screen.getByLabelText("Admin ID");
const passwordField = () => screen.getByLabelText("Password");

function type(id: string, password: string) {
  fireEvent.change(idField(), { target: { value: id } });
  fireEvent.change(passwordField(), { target: { value: password } });
}

/** A host that is ready and no stored session. */
function readyLoggedOut(): FakeBridge {
  return installFakeBridge().answer("login_status", loggedOut).answer("system_status", linuxReport(true));
}

async function showsLogin(bridge: FakeBridge) {
  renderApp();
  await screen.findByText("ENV: READY");
  expect(bridge.count("login_status")).toBeGreaterThan(0);
}

describe("screen rule", () => {
  it("shows the login card while both answers are outstanding", () => {
    installFakeBridge().hold("login_status").hold("system_status");
    renderApp();
    expect(screen.getByText("System Login")).toBeTruthy();
    expect(screen.getByText("ENV: PENDING")).toBeTruthy();
  });

  it("fresh install: the login card until the incomplete report arrives, then the setup screen", async () => {
    const bridge = installFakeBridge().answer("login_status", loggedOut).hold("system_status").hold("run_setup");
    renderApp();
    expect(screen.getByText("ENV: PENDING")).toBeTruthy();
    await act(async () => bridge.settle("system_status", { ok: linuxReport(false) }));
    expect(await screen.findByText("SYSTEM INIT v2.0")).toBeTruthy();
    expect(screen.queryByText("System Login")).toBeNull();
  });

  it("host ready and a stored session: the admin shell without a login", async () => {
    const bridge = installFakeBridge().answer("login_status", signedIn).answer("system_status", linuxReport(true));
    renderApp();
    expect(await screen.findByRole("button", { name: "Logout" })).toBeTruthy();
    expect(bridge.count("login")).toBe(0);
  });

  it("an incomplete report arriving after the session replaces the admin shell by the setup screen", async () => {
    const bridge = installFakeBridge().answer("login_status", signedIn).hold("system_status").hold("run_setup");
    renderApp();
    await screen.findByRole("button", { name: "Logout" });
    await act(async () => bridge.settle("system_status", { ok: linuxReport(false) }));
    expect(await screen.findByText("SYSTEM INIT v2.0")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Logout" })).toBeNull();
  });

  it("failed mount calls leave the login card pending and go to the console", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    installFakeBridge().fail("login_status", "no session").fail("system_status", "no status");
    renderApp();
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith("no status"));
    expect(error).toHaveBeenCalledWith("no session");
    expect(screen.getByText("ENV: PENDING")).toBeTruthy();
    expect(screen.getByText("System Login")).toBeTruthy();
  });
});

describe("login", () => {
  it.each([
    ["", ""],
    ["9876543210", ""],
    ["", "secret"],
  ])("asks for both fields (id %j, password %j) and sends nothing", async (id, password) => {
    const bridge = readyLoggedOut();
    await showsLogin(bridge);
    type(id, password);
    fireEvent.click(loginButton());
    expect(screen.getByRole("alert").textContent).toBe("⚠️ User ID and Password are required.");
    expect(bridge.count("login")).toBe(0);
  });

  it("sends the fields exactly as typed; spaces count as filled in", async () => {
    const bridge = readyLoggedOut().fail("login", "Please enter your ID");
    await showsLogin(bridge);
    type("   ", " pw ");
    fireEvent.click(loginButton());
    expect((await screen.findByRole("alert")).textContent).toBe("⚠️ Please enter your ID");
    expect(bridge.argsOf("login")).toEqual([{ id: "   ", password: " pw " }]);
  });

  it.each([
    ["the rejection's text", "Invalid credentials", "⚠️ Invalid credentials"],
    ["markup as literal text", "<b>x</b>", "⚠️ <b>x</b>"],
    ['"Login failed." for an empty text', "", "⚠️ Login failed."],
    ['"Login failed." for a non-text', { code: 7 }, "⚠️ Login failed."],
    ['"Login failed." for null', null, "⚠️ Login failed."],
  ])("a rejected login shows %s and keeps both fields", async (_, rejection, shown) => {
    const bridge = readyLoggedOut().fail("login", rejection);
    await showsLogin(bridge);
    type("9876543210", "secret");
    fireEvent.click(loginButton());
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(shown);
    expect(alert.querySelector("b")).toBeNull();
    expect((idField() as HTMLInputElement).value).toBe("9876543210");
    expect((passwordField() as HTMLInputElement).value).toBe("secret");
    expect(loginButton().textContent).toBe("Enter System");
    expect((loginButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it("is busy while under way, sends one call however often submitted, and then shows the admin shell", async () => {
    const bridge = readyLoggedOut().hold("login");
    await showsLogin(bridge);
    type("9876543210", "secret");
    fireEvent.click(loginButton());
    expect(loginButton().textContent).toBe("Entering...");
    expect((loginButton() as HTMLButtonElement).disabled).toBe(true);
    fireEvent.submit(screen.getByRole("form", { name: "Sign in" }));
    fireEvent.click(loginButton());
    expect(bridge.count("login")).toBe(1);

    await act(async () => bridge.settle("login", { ok: signedIn }));
    expect(await screen.findByRole("button", { name: "Logout" })).toBeTruthy();
  });
});

describe("logout", () => {
  it("clears both fields and the error and returns to the login card", async () => {
    const bridge = readyLoggedOut().fail("login", "Invalid credentials");
    await showsLogin(bridge);
    type("9876543210", "wrong");
    fireEvent.click(loginButton());
    await screen.findByRole("alert");

    bridge.answer("login", signedIn).answer("logout", loggedOut);
    fireEvent.change(passwordField(), { target: { value: "right" } });
    fireEvent.click(loginButton());
    fireEvent.click(await screen.findByRole("button", { name: "Logout" }));

    await screen.findByText("System Login");
    expect((idField() as HTMLInputElement).value).toBe("");
    expect((passwordField() as HTMLInputElement).value).toBe("");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(bridge.count("logout")).toBe(1);
  });

  it("a failed logout goes to the console and keeps the admin shell", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    installFakeBridge()
      .answer("login_status", signedIn)
      .answer("system_status", linuxReport(true))
      .fail("logout", "disk full");
    renderApp();
    fireEvent.click(await screen.findByRole("button", { name: "Logout" }));
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith("Logout error:", "disk full"));
    expect(screen.getByRole("button", { name: "Logout" })).toBeTruthy();
  });
});

describe("skipping setup", () => {
  /** Not signed in, cupsfilter missing, the first run still going, "Skip" pressed. */
  async function skippedSetup(): Promise<FakeBridge> {
    const bridge = installFakeBridge()
      .answer("login_status", loggedOut)
      .answer("system_status", linuxReport(false))
      .hold("run_setup");
    renderApp();
    fireEvent.click(await screen.findByRole("button", { name: "Skip" }));
    return bridge;
  }

  it('shows the login card with "Re-open System Setup", which brings the setup screen back with a new run', async () => {
    const bridge = await skippedSetup();
    expect(screen.getByText("ENV: PENDING")).toBeTruthy();
    const reopen = screen.getByRole("button", { name: "Re-open System Setup" });
    fireEvent.click(reopen);
    expect(bridge.count("login")).toBe(0);
    await screen.findByText("SYSTEM INIT v2.0");
    expect(bridge.count("run_setup")).toBe(2);
  });

  it("a run that completes after the skip updates the readiness; re-opening then only drops the button", async () => {
    const bridge = await skippedSetup();
    await act(async () => bridge.settle("run_setup", { ok: linuxReport(true) }));
    expect(await screen.findByText("ENV: READY")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Re-open System Setup" }));
    expect(screen.queryByRole("button", { name: "Re-open System Setup" })).toBeNull();
    expect(screen.getByText("System Login")).toBeTruthy();
    expect(bridge.count("run_setup")).toBe(1);
  });
});
