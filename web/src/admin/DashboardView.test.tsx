import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { AgentUiState } from "../records";
import { agentState, cssColor } from "../test/adminFixtures";
import { tokens } from "../theme";
import { DashboardView } from "./DashboardView";

const RED = cssColor("#ff4d4d");

function show(agent: AgentUiState | null) {
  const onTogglePause = vi.fn();
  render(<DashboardView agent={agent} onTogglePause={onTogglePause} />);
  return onTogglePause;
}

/** The texts of a stat card, its value's colour and its accent bar's colour. */
function card(caption: string) {
  const el = screen.getByRole("region", { name: caption });
  const [value, ...subs] = within(el).getAllByRole("definition");
  const bar = el.firstElementChild as HTMLElement;
  return {
    texts: [within(el).getByRole("term"), value, ...subs].map((c) => c.textContent),
    colour: getComputedStyle(value).color,
    bar: getComputedStyle(bar).backgroundColor,
  };
}

const infoField = (label: string) => within(screen.getByRole("group", { name: label })).getByRole("definition");
const infoValue = (label: string): string => infoField(label).textContent ?? "";
const relaySync = () => screen.getByRole("group", { name: "Relay Sync" });

const pauseButton = () => screen.getByRole("button", { name: /Pipeline$/ }) as HTMLButtonElement;

describe("dashboard", () => {
  it("before the first answer shows an offline agent, zero counts and a disabled button", () => {
    show(null);
    expect(card("AGENT")).toEqual({ texts: ["AGENT", "OFFLINE"], colour: RED, bar: RED });
    expect(card("PRINTERS").texts).toEqual(["PRINTERS", "0/0", "operational / total"]);
    expect(card("ORDERS").texts).toEqual(["ORDERS", "0", "0 printing now"]);
    expect(card("VERIFIED JOBS").texts).toEqual(["VERIFIED JOBS", "0", "lifetime"]);
    expect(relaySync().textContent).toBe("Status: PENDING / FAILING");
    expect(pauseButton().textContent).toBe("Pause Pipeline");
    expect(pauseButton().disabled).toBe(true);
    expect(infoValue("USER")).toBe("—");
    expect(infoValue("PIPELINE")).toBe("Stopped");
  });

  it("shows the counts and their colours", () => {
    show(agentState());
    expect(card("AGENT")).toEqual({
      texts: ["AGENT", "ONLINE"],
      colour: cssColor(tokens.green),
      bar: cssColor(tokens.green),
    });
    expect(card("PRINTERS")).toEqual({
      texts: ["PRINTERS", "3/5", "operational / total"],
      colour: cssColor(tokens.teal),
      bar: cssColor(tokens.teal),
    });
    expect(card("ORDERS").texts).toEqual(["ORDERS", "4", "2 printing now"]);
    expect(card("ORDERS").colour).toBe(cssColor(tokens.teal));
    expect(card("VERIFIED JOBS")).toEqual({
      texts: ["VERIFIED JOBS", "17", "lifetime"],
      colour: cssColor(tokens.green),
      bar: cssColor(tokens.green),
    });
    expect(infoValue("USER")).toBe("loc-7");
    expect(infoValue("RENDERER")).toBe("cupsfilter");
    expect(infoValue("TRANSPORT")).toBe("Direct IPP");
  });

  it.each<[string, Partial<AgentUiState>, string, string, string, boolean, boolean]>([
    ["running", {}, "ONLINE", "Accepting orders", "Pause Pipeline", true, true],
    ["running and paused", { paused: true }, "PAUSED", "Paused", "Resume Pipeline", true, false],
    ["stopped and paused", { running: false, paused: true }, "PAUSED", "Paused", "Resume Pipeline", false, false],
    ["stopped", { running: false }, "OFFLINE", "Stopped", "Pause Pipeline", false, true],
  ])("%s", (_, over, agentWord, pipeline, button, enabled, pauseWanted) => {
    const onTogglePause = show(agentState(over));
    expect(card("AGENT").texts).toEqual(["AGENT", agentWord]);
    expect(card("AGENT").colour).toBe(agentWord === "ONLINE" ? cssColor(tokens.green) : RED);
    expect(infoValue("PIPELINE")).toBe(pipeline);
    expect(pauseButton().textContent).toBe(button);
    expect(pauseButton().disabled).toBe(!enabled);
    fireEvent.click(pauseButton());
    if (enabled) expect(onTogglePause).toHaveBeenCalledExactlyOnceWith(pauseWanted);
    else expect(onTogglePause).not.toHaveBeenCalled();
  });

  it.each<[string, Partial<AgentUiState>, string, string]>([
    ["synced with a last tick", {}, "SYNCED", " · last tick "],
    ["failing after an earlier success", { synced: false }, "PENDING / FAILING", " · last tick "],
    ["synced without a last tick", { last_synced: null }, "SYNCED", ""],
    ["a last tick of 0", { synced: false, last_synced: 0 }, "PENDING / FAILING", ""],
  ])("relay sync: %s", (_, over, word, tickText) => {
    const state = agentState(over);
    show(state);
    const status = within(relaySync()).getByText(word);
    expect(getComputedStyle(status).color).toBe(word === "SYNCED" ? cssColor(tokens.greenSoft) : cssColor("#ffb020"));
    const last = tickText ? tickText + new Date(state.last_synced!).toLocaleTimeString() : "";
    expect(relaySync().textContent).toBe(`Status: ${word}${last}`);
    if (tickText)
      expect(getComputedStyle(within(relaySync()).getByText(/^· last tick /)).color).toBe(cssColor(tokens.muted));
    expect(screen.getByText("The agent pushes printer meta and pulls paid orders every ~7 seconds.")).toBeTruthy();
  });

  it("shows an empty scope as a dash", () => {
    show(agentState({ scope: "" }));
    expect(infoValue("USER")).toBe("—");
  });

  it("breaks a long scope anywhere and shows markup as text", () => {
    show(agentState({ scope: "<b>x</b>".repeat(20) }));
    const value = infoField("USER");
    expect(value.textContent).toBe("<b>x</b>".repeat(20));
    expect(value.querySelector("b")).toBeNull();
    expect(getComputedStyle(value).wordBreak).toBe("break-all");
  });
});
