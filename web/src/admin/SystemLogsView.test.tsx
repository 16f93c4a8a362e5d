import { act, fireEvent, render, screen } from "@testing-library/react";
import { Profiler } from "react";
import { describe, expect, it, vi } from "vitest";
import type { AgentLogEntry } from "../records";
import {
  cssColor,
  expectNoUnhandledRejections,
  fakeClockInEachTest,
  flush,
  logLine,
  tick,
} from "../test/adminFixtures";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { tokens } from "../theme";
import { SystemLogsView } from "./SystemLogsView";

fakeClockInEachTest();
expectNoUnhandledRejections();

const EMPTY = "Console output stream — agent events appear here in real time.";

async function show() {
  const view = render(<SystemLogsView />);
  await flush();
  return view;
}

function lines(count: number, from = 0): AgentLogEntry[] {
  return Array.from({ length: count }, (_, i) => logLine("info", `line ${from + i}`));
}

/** The rows as drawn, top first: [time, tag, message]. */
function rows(): string[][] {
  const log = screen.queryByRole("log");
  if (!log) return [];
  return [...log.children].map((row) => [...row.children].map((part) => part.textContent ?? ""));
}

const messages = () => rows().map((r) => r[2]);
const emit = (bridge: FakeBridge, entries: unknown[]) =>
  act(() => {
    for (const e of entries) bridge.emit("agent-log", e);
  });

describe("system logs", () => {
  it("fetches once, listens, and shows the empty line until there is a line", async () => {
    const bridge = installFakeBridge().answer("get_logs", []);
    await show();
    expect(bridge.count("get_logs")).toBe(1);
    expect(bridge.subscribed("agent-log")).toBe(1);
    expect(screen.getByText(EMPTY)).toBeTruthy();
    await emit(bridge, [logLine("ok", "first")]);
    expect(screen.queryByText(EMPTY)).toBeNull();
    expect(rows()).toEqual([["14:05:03Z", "OK ", "first"]]);
  });

  it("shows all 400 fetched lines newest first; the next line leaves the newest 300", async () => {
    const bridge = installFakeBridge().answer("get_logs", lines(400));
    await show();
    expect(messages()).toHaveLength(400);
    expect(messages()[0]).toBe("line 399");
    expect(messages()[399]).toBe("line 0");

    await emit(bridge, [logLine("warn", "new")]);
    expect(messages()).toHaveLength(300);
    expect(messages()[0]).toBe("new");
    expect(messages()[1]).toBe("line 399");
    expect(messages()[299]).toBe("line 101");
  });

  it("draws a fetched full log a screen of rows first, then the rest in a few commits", async () => {
    installFakeBridge().answer("get_logs", lines(400));
    const drawn: number[] = [];
    const commit = () => {
      const count = rows().length;
      if (count > 0 && drawn.at(-1) !== count) drawn.push(count);
    };
    render(
      <Profiler id="logs" onRender={commit}>
        <SystemLogsView />
      </Profiler>,
    );
    await flush();
    expect(drawn).toEqual([50, 100, 200, 400]);
    expect(messages()[0]).toBe("line 399");
  });

  it("drops the oldest of 301 lines pushed after an empty fetch", async () => {
    const bridge = installFakeBridge().answer("get_logs", []);
    await show();
    await emit(bridge, lines(301));
    expect(messages()).toHaveLength(300);
    expect(messages()[0]).toBe("line 300");
    expect(messages()[299]).toBe("line 1");
  });

  it("replaces lines pushed before the fetch answered by the answer", async () => {
    const bridge = installFakeBridge().hold("get_logs");
    await show();
    await emit(bridge, [logLine("info", "early")]);
    expect(messages()).toEqual(["early"]);
    await act(async () => bridge.settle("get_logs", { ok: lines(2) }));
    await flush();
    expect(messages()).toEqual(["line 1", "line 0"]);
  });

  it.each<[string, unknown, string, string]>([
    ["ok", "ok", "OK ", tokens.greenSoft],
    ["info", "info", "INF", tokens.teal],
    ["warn", "warn", "WRN", "#ffb020"],
    ["error", "error", "ERR", "#ff4d4d"],
    ["err", "err", "ERR", "#ff4d4d"],
    ["debug", "debug", "LOG", tokens.teal],
    ["a level of another case", "OK", "LOG", tokens.teal],
    ["no level", undefined, "LOG", tokens.teal],
  ])("tags %s", async (_, level, tag, colour) => {
    const bridge = installFakeBridge().answer("get_logs", []);
    await show();
    await emit(bridge, [{ time: "2025-03-04T14:05:03Z", level, message: "m" }]);
    const tagEl = screen.getByRole("log").firstElementChild!.children[1];
    expect(tagEl.textContent).toBe(tag);
    expect(getComputedStyle(tagEl).color).toBe(cssColor(colour));
    expect(getComputedStyle(tagEl).whiteSpace).toBe("pre");
  });

  it.each([
    ["a time of day after the T", "2025-03-04T14:05:03Z", "14:05:03Z"],
    ["no T", "14:05:03", ""],
    ["a second T", "2025-03-04T14:05T03Z", "14:05"],
    ["no time", undefined, ""],
  ])("shows %s", async (_, time, shown) => {
    installFakeBridge().answer("get_logs", [{ time, level: "warn", message: "m" }]);
    await show();
    expect(rows()).toEqual([[shown, "WRN", "m"]]);
  });

  it("shows a message with markup as text", async () => {
    installFakeBridge().answer("get_logs", [logLine("error", "<b>x</b>")]);
    await show();
    expect(messages()).toEqual(["<b>x</b>"]);
    expect(screen.getByRole("log").querySelector("b")).toBeNull();
  });

  it("ignores a failed fetch without a word, and Reload fetches again while the lines keep coming", async () => {
    const error = vi.spyOn(console, "error");
    const bridge = installFakeBridge().fail("get_logs", "no log");
    await show();
    expect(screen.getByText(EMPTY)).toBeTruthy();
    await emit(bridge, lines(305));
    fireEvent.click(screen.getByRole("button", { name: "Reload" }));
    await flush();
    expect(messages()).toHaveLength(300);

    bridge.answer("get_logs", lines(400, 1000));
    fireEvent.click(screen.getByRole("button", { name: "Reload" }));
    await flush();
    expect(messages()).toHaveLength(400);
    expect(messages()[0]).toBe("line 1399");
    expect(bridge.count("get_logs")).toBe(3);
    expect(bridge.count("plugin:event|listen")).toBe(1);
    expect(bridge.subscribed("agent-log")).toBe(1);
    expect(error).not.toHaveBeenCalled();
    error.mockRestore();
  });

  it("stops listening when it goes, also before the program confirmed", async () => {
    const bridge = installFakeBridge().answer("get_logs", []).hold("plugin:event|listen");
    const { unmount } = await show();
    unmount();
    await act(async () => bridge.settle("plugin:event|listen", { ok: null }));
    await flush();
    expect(bridge.subscribed("agent-log")).toBe(0);
    await tick(60_000);
    expect(bridge.count("get_logs")).toBe(1);
  });
});
