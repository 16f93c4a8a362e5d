// An hour of the agent's life on fake time: the shell refreshing every 5 s,
// one log line a second, the tabs changed now and then. What the page holds
// (elements, style rules, timers, subscriptions, open calls) must not grow.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import {
  agentState,
  configured,
  expectNoUnhandledRejections,
  fakeClockInEachTest,
  flush,
  localOrders,
  logLine,
  tick,
} from "../test/adminFixtures";
import type { AgentLogEntry } from "../records";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { signedIn } from "../test/fixtures";
import { AdminShell } from "./AdminShell";

fakeClockInEachTest();
expectNoUnhandledRejections();

const LEVELS = ["info", "ok", "warn", "error"];

/** The program's side: a state that changes at each refresh, and its own log of at most 400 lines. */
function program() {
  let polls = 0;
  const agentLog: AgentLogEntry[] = [];
  const bridge = installFakeBridge()
    .answer("get_server_settings", configured)
    .answer("start_agent", null)
    .respond("get_agent_state", () => ({ ok: agentState({ completed_jobs: polls++, paused: polls % 7 === 0 }) }))
    .respond("get_logs", () => ({ ok: agentLog.slice(-400) }))
    .respond("local_orders", localOrders([]))
    .answer("central_orders", []);
  let n = 0;
  const logOneLine = () => {
    const entry = logLine(LEVELS[n % LEVELS.length], `[SYNC] line ${n} <b>${n}</b>`);
    n++;
    agentLog.push(entry);
    if (agentLog.length > 400) agentLog.shift();
    act(() => void bridge.emit("agent-log", entry));
  };
  return { bridge, logOneLine };
}

function footprint(bridge: FakeBridge) {
  return {
    elements: document.getElementsByTagName("*").length,
    styleRules: [...document.querySelectorAll("style")].reduce((n, s) => n + (s.sheet?.cssRules.length ?? 0), 0),
    timers: vi.getTimerCount(),
    subscriptions: bridge.subscribed("agent-log"),
    openAgentCalls: bridge.openCalls("get_agent_state"),
    logRows: screen.queryByRole("log")?.children.length ?? 0,
  };
}

async function chooseTab(title: string) {
  fireEvent.click(screen.getByRole("tab", { name: title }));
  await flush();
}

describe("an hour of polling and log lines", () => {
  it("leaves the shell and the logs view as large as after the first quarter", async () => {
    const { bridge, logOneLine } = program();
    const { unmount } = render(<AdminShell authState={signedIn} onLogout={() => {}} />);
    await flush();
    const live = async (seconds: number) => {
      for (let s = 0; s < seconds; s++) {
        logOneLine();
        await tick(1000);
      }
    };
    // Ten seconds on the jobs queue, then back to the logs for the rest of five minutes.
    const round = async () => {
      await chooseTab("JOBS QUEUE");
      await live(10);
      await chooseTab("SYSTEM LOGS");
      await live(290);
    };

    await chooseTab("SYSTEM LOGS");
    await live(600);
    await round();
    const settled = footprint(bridge);
    expect(settled.logRows).toBe(300);
    expect(settled.subscriptions).toBe(2);

    for (let i = 0; i < 9; i++) await round();
    expect(footprint(bridge)).toEqual(settled);
    expect(bridge.count("get_agent_state")).toBe(1 + 3600 / 5);
    expect(bridge.count("local_orders")).toBe(10 * 11);
    expect(bridge.count("plugin:event|listen") - bridge.count("plugin:event|unlisten")).toBe(2);

    unmount();
    await flush();
    expect(vi.getTimerCount()).toBe(0);
    expect(bridge.subscribed("agent-log")).toBe(0);
  }, 900_000); // a quiet machine takes some 15 s, a loaded two-core one several minutes
});
