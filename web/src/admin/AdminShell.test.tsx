import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { Profiler, StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AgentUiState, AuthState } from "../records";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import {
  agentState,
  configured,
  cssColor,
  expectNoUnhandledRejections,
  fakeClockInEachTest,
  flush,
  localOrders,
  logLine,
  tick,
  unconfigured,
} from "../test/adminFixtures";
import { signedIn } from "../test/fixtures";
import { tokens } from "../theme";
import { AdminShell } from "./AdminShell";

fakeClockInEachTest();
expectNoUnhandledRejections();
afterEach(() => vi.restoreAllMocks());

const RED = cssColor("#ff4d4d");
const GREEN = cssColor(tokens.green);

function program(): FakeBridge {
  return installFakeBridge()
    .answer("get_server_settings", configured)
    .answer("start_agent", null)
    .answer("get_agent_state", agentState())
    .answer("set_paused", true)
    .answer("get_logs", [])
    .respond("local_orders", localOrders([]))
    .answer("central_orders", []);
}

async function showShell(auth: AuthState = signedIn, wrap = false) {
  const onLogout = vi.fn();
  const shell = <AdminShell authState={auth} onLogout={onLogout} />;
  const view = render(wrap ? <StrictMode>{shell}</StrictMode> : shell);
  await flush();
  return { onLogout, ...view };
}

const pill = () => screen.getByRole("status", { name: "agent" });
const toast = () => screen.queryByRole("status", { name: "notice" });
const banner = () => screen.queryByRole("alert");
const tabs = () => screen.queryAllByRole("tab");

async function chooseTab(title: string) {
  fireEvent.click(screen.getByRole("tab", { name: title }));
  await flush();
}

describe("creation and the agent-state refresh", () => {
  it("asks for the settings, starts the agent, refreshes every 5 s and listens, and stops all of it when it goes", async () => {
    const bridge = program();
    const { unmount } = await showShell();
    expect(bridge.count("get_server_settings")).toBe(1);
    expect(bridge.count("start_agent")).toBe(1);
    expect(bridge.count("get_agent_state")).toBe(1);
    expect(bridge.subscribed("agent-log")).toBe(1);

    await tick(4999);
    expect(bridge.count("get_agent_state")).toBe(1);
    await tick(1);
    expect(bridge.count("get_agent_state")).toBe(2);
    await tick(10_000);
    expect(bridge.count("get_agent_state")).toBe(4);

    unmount();
    await flush();
    expect(bridge.subscribed("agent-log")).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
    await tick(60_000);
    expect(bridge.count("get_agent_state")).toBe(4);
    expect(bridge.count("start_agent")).toBe(1);
  });

  it("under strict mode's double start keeps one refresh and one subscription, and leaves none", async () => {
    const bridge = program();
    const { unmount } = await showShell(signedIn, true);
    expect(bridge.subscribed("agent-log")).toBe(1);
    const before = bridge.count("get_agent_state");
    await tick(5000);
    expect(bridge.count("get_agent_state")).toBe(before + 1);
    unmount();
    await flush();
    expect(bridge.subscribed("agent-log")).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("does not wait for an open refresh, and the last answer to arrive wins", async () => {
    const bridge = program().hold("get_agent_state");
    await showShell();
    await tick(5000);
    expect(bridge.openCalls("get_agent_state")).toBe(2);
    await act(async () => bridge.settle("get_agent_state", { ok: agentState({ paused: true }) }));
    expect(pill().textContent).toBe("PAUSED");
    await act(async () => bridge.settle("get_agent_state", { ok: agentState() }));
    expect(pill().textContent).toBe("AGENT ONLINE");
  });

  it("keeps the last state when a refresh fails, and tells only the console", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = program();
    await showShell();
    expect(pill().textContent).toBe("AGENT ONLINE");
    bridge.fail("get_agent_state", "agent state unavailable");
    await tick(5000);
    expect(pill().textContent).toBe("AGENT ONLINE");
    expect(error).toHaveBeenCalledWith(expect.any(String), "agent state unavailable");
    expect(toast()).toBeNull();
  });

  it("ignores a refused start_agent", async () => {
    const bridge = program().fail("start_agent", "Login required before starting the agent");
    await showShell();
    expect(bridge.count("start_agent")).toBe(1);
    expect(toast()).toBeNull();
    expect(banner()).toBeNull();
  });
});

describe("drawing", () => {
  it("draws nothing anew for a refresh or a banner line that changes nothing", async () => {
    const bridge = program();
    const renders = vi.fn();
    render(
      <Profiler id="shell" onRender={renders}>
        <AdminShell authState={signedIn} onLogout={() => {}} />
      </Profiler>,
    );
    await flush();
    const shown = () => renders.mock.calls.length;
    // React may call a component once more before it sees that nothing
    // changed; drawn anew for every refresh would be a dozen.
    const settled = shown();
    for (let i = 0; i < 12; i++) await tick(5000);
    expect(bridge.count("get_agent_state")).toBe(13);
    expect(shown() - settled).toBeLessThanOrEqual(1);

    act(() => void bridge.emit("agent-log", logLine("ok", "[SETTINGS] saved")));
    await flush();
    expect(banner()!.textContent).toBe("[SETTINGS] saved");
    const withBanner = shown();
    for (let i = 0; i < 10; i++) {
      act(() => void bridge.emit("agent-log", logLine("ok", "[SETTINGS] saved")));
      await flush();
    }
    expect(shown() - withBanner).toBeLessThanOrEqual(1);

    bridge.answer("get_agent_state", agentState({ queued_orders: 9 }));
    await tick(5000);
    expect(shown()).toBeGreaterThan(withBanner);
    expect(screen.getByRole("region", { name: "ORDERS" }).textContent).toContain("9");
  });
});

describe("app bar", () => {
  it.each<[string, AgentUiState | null, string, string, boolean]>([
    ["before the first answer", null, "AGENT OFFLINE", RED, false],
    ["running", agentState(), "AGENT ONLINE", GREEN, true],
    ["running and paused", agentState({ paused: true }), "PAUSED", RED, false],
    ["stopped", agentState({ running: false }), "AGENT OFFLINE", RED, false],
    ["stopped with the pause set", agentState({ running: false, paused: true }), "AGENT OFFLINE", RED, false],
  ])("%s: pill and status dot", async (_, state, text, colour, pulsing) => {
    const bridge = program();
    if (state) bridge.answer("get_agent_state", state);
    else bridge.hold("get_agent_state");
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    await showShell();
    expect(pill().textContent).toBe(text);
    expect(getComputedStyle(pill()).color).toBe(colour);
    const dot = screen.getByTestId("status-dot");
    expect(getComputedStyle(dot).backgroundColor).toBe(colour);
    // A quarter into its 1.6 s cycle, a pulsing dot is three quarters opaque.
    await tick(400);
    expect(dot.style.opacity).toBe(pulsing ? "0.75" : "");
  });

  it.each<[string, Partial<AuthState>, string]>([
    [
      "type, location and business",
      { user_type: "operator", location_id: "loc-7", business: "biz-1" },
      "operator · scope loc-7",
    ],
    [
      "no type, no location, a business",
      { user_type: "", location_id: null, business: "biz-1" },
      "admin · scope biz-1",
    ],
    ["an empty location", { user_type: null, location_id: "", business: "biz-1" }, "admin · scope biz-1"],
    ["none of the three", { user_type: null, location_id: null, business: null }, "admin · scope N/A"],
  ])("user line with %s", async (_, auth, line) => {
    program();
    await showShell({ ...signedIn, ...auth });
    const userLine = screen.getByTestId("user-line");
    expect(userLine.textContent).toBe(line);
    expect(getComputedStyle(userLine).textTransform).toBe("uppercase");
  });

  it("logs out at once on Logout", async () => {
    program();
    const { onLogout } = await showShell();
    fireEvent.click(screen.getByRole("button", { name: "Logout" }));
    expect(onLogout).toHaveBeenCalledTimes(1);
  });
});

describe("banner", () => {
  it("shows the latest error or ok line and lets the other levels pass", async () => {
    const bridge = program();
    await showShell();
    const say = (payload: unknown) => act(() => void bridge.emit("agent-log", payload));

    await say(logLine("info", "[SYNC] tick"));
    await say(logLine("warn", "[SYNC] slow"));
    expect(banner()).toBeNull();

    await say(logLine("error", "[SYNC] relay unreachable"));
    expect(banner()!.textContent).toBe("[SYNC] relay unreachable");
    expect(getComputedStyle(banner()!).color).toBe(RED);

    await say(logLine("warn", "[SYNC] still slow"));
    await say({ time: "2025-03-04T14:05:03Z", message: "no level" });
    await say(logLine("ERROR", "not exactly error"));
    await say(null);
    expect(banner()!.textContent).toBe("[SYNC] relay unreachable");

    await say(logLine("ok", "[AGENT] started — relay sync + print worker online"));
    expect(banner()!.textContent).toBe("[AGENT] started — relay sync + print worker online");
    expect(getComputedStyle(banner()!).color).toBe(cssColor(tokens.greenSoft));
  });

  it("shows markup in a line as text", async () => {
    const bridge = program();
    await showShell();
    act(() => void bridge.emit("agent-log", logLine("error", "<b>x</b>")));
    expect(banner()!.textContent).toBe("<b>x</b>");
    expect(banner()!.querySelector("b")).toBeNull();
  });
});

describe("pause switch and toast", () => {
  it("sets the flag, waits for a fresh state, then says so", async () => {
    const bridge = program();
    await showShell();
    bridge.hold("get_agent_state");
    fireEvent.click(screen.getByRole("button", { name: "Pause Pipeline" }));
    await flush();
    expect(bridge.argsOf("set_paused")).toEqual([{ paused: true }]);
    expect(bridge.count("get_agent_state")).toBe(2);
    expect(toast()).toBeNull();

    await act(async () => bridge.settle("get_agent_state", { ok: agentState({ paused: true }) }));
    await flush();
    expect(toast()!.textContent).toBe("Pipeline paused");
    expect(getComputedStyle(toast()!).color).toBe(cssColor(tokens.greenSoft));
    expect(pill().textContent).toBe("PAUSED");

    bridge.answer("get_agent_state", agentState());
    fireEvent.click(screen.getByRole("button", { name: "Resume Pipeline" }));
    await flush();
    expect(bridge.argsOf("set_paused")).toEqual([{ paused: true }, { paused: false }]);
    expect(screen.getAllByRole("status", { name: "notice" })).toHaveLength(1);
    expect(toast()!.textContent).toBe("Pipeline resumed");
  });

  it("shows a refused switch as an error toast, as text, and does not refresh", async () => {
    const bridge = program().fail("set_paused", "<b>x</b>");
    await showShell();
    fireEvent.click(screen.getByRole("button", { name: "Pause Pipeline" }));
    await flush();
    expect(toast()!.textContent).toBe("<b>x</b>");
    expect(toast()!.querySelector("b")).toBeNull();
    expect(getComputedStyle(toast()!).color).toBe(RED);
    expect(bridge.count("get_agent_state")).toBe(1);
  });

  it("keeps a toast over tab changes until it is clicked or replaced", async () => {
    const bridge = program().fail("local_orders", "first").fail("central_orders", "second");
    await showShell();
    await chooseTab("JOBS QUEUE");
    expect(toast()!.textContent).toBe("second");
    expect(screen.getAllByRole("status", { name: "notice" })).toHaveLength(1);
    await chooseTab("DASHBOARD");
    await tick(60 * 60 * 1000);
    expect(toast()!.textContent).toBe("second");
    fireEvent.click(toast()!);
    expect(toast()).toBeNull();
    expect(bridge.count("local_orders")).toBe(1);
  });
});

describe("settings gate", () => {
  it("shows only the full-page form while unconfigured, and the dashboard after a save", async () => {
    const bridge = program()
      .answer("get_server_settings", unconfigured)
      .answer("save_server_settings", { ...unconfigured, configured: true });
    await showShell();
    expect(screen.getByText("Server Configuration")).toBeTruthy();
    expect(tabs()).toHaveLength(0);
    expect(screen.queryByRole("button", { name: "Logout" })).toBeNull();
    expect(screen.getByRole("textbox", { name: "Relay URL" })).toHaveProperty("value", "http://localhost:8003");

    await tick(5000);
    expect(bridge.count("get_agent_state")).toBe(2);
    expect(bridge.subscribed("agent-log")).toBe(1);
    act(() => void bridge.emit("agent-log", logLine("error", "under the gate")));

    fireEvent.click(screen.getByRole("button", { name: "SAVE & CONNECT" }));
    await flush();
    expect(bridge.count("start_agent")).toBe(2);
    expect(screen.getByRole("tab", { name: "DASHBOARD" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("button", { name: "Logout" })).toBeTruthy();
    expect(banner()!.textContent).toBe("under the gate");
    expect(toast()).toBeNull();
  });

  it("has no gate when the settings cannot be had", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    program().fail("get_server_settings", "unreadable");
    await showShell();
    expect(tabs()).toHaveLength(6);
    await chooseTab("SETTINGS");
    expect(screen.getByRole("textbox", { name: "Relay URL" })).toHaveProperty("value", "http://localhost:8003");
  });

  it("shows the full shell until the settings answer", async () => {
    program().hold("get_server_settings");
    await showShell();
    expect(tabs()).toHaveLength(6);
  });

  it("leaves the settings tab open while unconfigured, and gates any other tab", async () => {
    const bridge = program().hold("get_server_settings");
    await showShell();
    await chooseTab("SETTINGS");
    await act(async () => bridge.settle("get_server_settings", { ok: unconfigured }));
    await flush();
    expect(tabs()).toHaveLength(6);
    expect(screen.getByText("Server Configuration")).toBeTruthy();
    await chooseTab("MACHINES");
    expect(tabs()).toHaveLength(0);
    expect(screen.getByText("Server Configuration")).toBeTruthy();
  });

  it("saving in the settings tab keeps the record, says so and does not start the agent", async () => {
    const saved = { ...configured, relay_url: "http://relay.test:9000" };
    const bridge = program().answer("save_server_settings", saved);
    await showShell();
    await chooseTab("SETTINGS");
    expect(screen.getByRole("textbox", { name: "Relay URL" })).toHaveProperty("value", configured.relay_url);
    fireEvent.click(screen.getByRole("button", { name: "SAVE & CONNECT" }));
    await flush();
    expect(toast()!.textContent).toBe("Settings saved — applied on the next sync tick");
    expect(bridge.count("start_agent")).toBe(1);
    await chooseTab("DASHBOARD");
    await chooseTab("SETTINGS");
    expect(screen.getByRole("textbox", { name: "Relay URL" })).toHaveProperty("value", "http://relay.test:9000");
  });
});

describe("tabs", () => {
  it("offers the six tabs in order and shows only the active view, afresh on each visit", async () => {
    const bridge = program();
    await showShell();
    expect(tabs().map((t) => t.textContent)).toEqual([
      "DASHBOARD",
      "MACHINES",
      "JOBS QUEUE",
      "REVENUE & TXN",
      "SYSTEM LOGS",
      "SETTINGS",
    ]);
    const main = () => within(screen.getByRole("main"));
    expect(main().getByText("Dashboard")).toBeTruthy();

    await chooseTab("SYSTEM LOGS");
    expect(main().queryByText("Dashboard")).toBeNull();
    expect(bridge.count("get_logs")).toBe(1);
    expect(bridge.subscribed("agent-log")).toBe(2);

    await chooseTab("JOBS QUEUE");
    expect(bridge.subscribed("agent-log")).toBe(2);
    expect(bridge.count("local_orders")).toBe(1);
    await chooseTab("SYSTEM LOGS");
    expect(bridge.subscribed("agent-log")).toBe(2);
    expect(bridge.count("get_logs")).toBe(2);

    await chooseTab("DASHBOARD");
    expect(bridge.subscribed("agent-log")).toBe(1);
    expect(screen.getByRole("tab", { name: "DASHBOARD" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("tab", { name: "SYSTEM LOGS" }).getAttribute("aria-selected")).toBe("false");
  });

  it("opens each tab at its top, and keeps the place in a tab while it shows", async () => {
    // jsdom has no scrolling element of its own; the page scrolls as a whole.
    const page = document.documentElement;
    Object.defineProperty(document, "scrollingElement", { value: page, configurable: true });
    try {
      const bridge = program();
      await showShell();
      for (const title of ["MACHINES", "JOBS QUEUE", "REVENUE & TXN", "SYSTEM LOGS", "SETTINGS", "DASHBOARD"]) {
        page.scrollTop = 700;
        await chooseTab(title);
        expect({ title, top: page.scrollTop }).toEqual({ title, top: 0 });
      }

      page.scrollTop = 700;
      bridge.answer("get_agent_state", agentState({ queued_orders: 9 }));
      await tick(5000);
      await act(() => void bridge.emit("agent-log", logLine("error", "[SYNC] relay unreachable")));
      await chooseTab("DASHBOARD");
      expect(screen.getByRole("region", { name: "ORDERS" }).textContent).toContain("9");
      expect(banner()).not.toBeNull();
      expect(page.scrollTop).toBe(700);
    } finally {
      delete (document as { scrollingElement?: Element }).scrollingElement;
      page.scrollTop = 0;
    }
  });

  it("reports the failure of a jobs fetch that ends after its tab has gone", async () => {
    const bridge = program().hold("local_orders");
    await showShell();
    await chooseTab("JOBS QUEUE");
    await chooseTab("DASHBOARD");
    await act(async () => bridge.settle("local_orders", { err: "orders file unreadable" }));
    await flush();
    expect(toast()!.textContent).toBe("orders file unreadable");
  });
});
