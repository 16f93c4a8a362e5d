import { describe, expect, it } from "vitest";
import type { SetupProgress } from "./records";
import { incompleteText, initialRows, runView, stepState, withProgress, type RunView } from "./setupSteps";
import { linuxReport, progress } from "./test/fixtures";

describe("setup steps", () => {
  it.each<[boolean, string[]]>([
    [false, ["wsl2:skipped", "cups_filters:error", "os_detect:pending:Linux (x86_64-bit)", "readiness:pending:"]],
    [
      true,
      ["wsl2:skipped", "cups_filters:ok", "os_detect:ok:Linux (x86_64-bit)", "readiness:ok:Print pipeline is ready"],
    ],
  ])("makes up OS detection and readiness for a report (ready: %s)", (ready, expected) => {
    const rows = [...initialRows(linuxReport(ready)).values()].map((r) =>
      r.key === "os_detect" || r.key === "readiness" ? `${r.key}:${r.status}:${r.message}` : `${r.key}:${r.status}`,
    );
    expect(rows).toEqual(expected);
  });

  it("replaces only the event's row, leaving the old map as it was", () => {
    const before = initialRows(linuxReport(false));
    const after = withProgress(before, progress("cups_filters", "installing", 20, "Installing", "CUPS Filters"));
    expect(after.get("cups_filters")).toEqual({
      key: "cups_filters",
      label: "CUPS Filters",
      status: "installing",
      message: "Installing",
    });
    expect(before.get("cups_filters")?.status).toBe("error");
    expect(after.get("wsl2")).toEqual(before.get("wsl2"));
  });

  it.each<[string, string, string, boolean]>([
    ["ok", "READY", "bg-emerald-400", false],
    ["error", "ERROR", "bg-red-400", false],
    ["installing", "INSTALLING", "bg-amber-400", true],
    ["checking", "CHECKING", "bg-cyan-400", true],
    ["pending", "PENDING", "bg-slate-600", false],
    ["skipped", "SKIPPED", "bg-slate-700", false],
    ["weird", "weird", "bg-slate-600", false],
  ])("shows the state %j as %j with a %s dot (pulsing: %s)", (status, word, dot, pulsing) => {
    const state = stepState(status);
    expect([state.word, state.dot, state.pulsing === true]).toEqual([word, dot, pulsing]);
  });

  it.each<[string, Parameters<typeof incompleteText>[0]["checks"], string]>([
    ["the failing checks' messages", linuxReport(false).checks, "cupsfilter (cups-filters) is missing"],
    [
      "a label where a message is empty",
      [
        { key: "a", label: "A", status: "error", message: "" },
        { key: "b", label: "B", status: "pending", message: "b waits" },
        { key: "c", label: "C", status: "ok", message: "fine" },
      ],
      "A\nb waits",
    ],
    ["a plain text when nothing fails", [], "Setup incomplete"],
  ])("says why a run left the host not ready: %s", (_, checks, text) => {
    expect(incompleteText({ ...linuxReport(false), checks })).toBe(text);
  });

  const event = (status: string, percent: number, message = ""): SetupProgress =>
    progress("x", status, percent, message);
  it.each<[string, boolean, SetupProgress | null, string | null, Partial<RunView>]>([
    [
      "a run under way",
      true,
      null,
      null,
      {
        working: true,
        percent: 0,
        title: "Provisioning print pipeline",
        dot: "bg-cyan-400",
        mainLabel: "Provisioning…",
      },
    ],
    [
      "an event's message and rounded percent",
      false,
      event("installing", 12.5, "Installing cups"),
      null,
      { working: true, percent: 13, subtitle: "Installing cups", mainLabel: "Re-run Setup" },
    ],
    [
      "a failure's first line",
      false,
      null,
      "E: one\r\ntwo",
      { working: false, title: "Setup interrupted", subtitle: "E: one", dot: "bg-red-400", mainLabel: "Retry Setup" },
    ],
    [
      "a finished run",
      false,
      event("ok", Number.NaN),
      null,
      {
        working: false,
        percent: 0,
        title: "Setup complete",
        subtitle: "All required components are being installed and verified.",
        dot: "bg-emerald-400",
      },
    ],
  ])("says %s", (_, busy, last, error, expected) => {
    expect(runView(busy, last, error)).toMatchObject(expected);
  });
});
