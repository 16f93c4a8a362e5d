// What the setup screen shows: its step rows, how each state looks, and the
// screen's title, subtitle and button for where a run stands. No React here.
import type { SetupProgress, SystemStatus } from "./records";

export interface StepRow {
  key: string;
  label: string;
  status: string;
  message: string;
}

export const SHOWN_STEPS = ["os_detect", "wsl2", "cups_filters", "readiness"];

export interface StepState {
  word: string;
  /** Tailwind colour class of the row's dot. */
  dot: string;
  pulsing?: boolean;
}

const STEP_STATES = new Map<string, StepState>([
  ["ok", { word: "READY", dot: "bg-emerald-400" }],
  ["error", { word: "ERROR", dot: "bg-red-400" }],
  ["installing", { word: "INSTALLING", dot: "bg-amber-400", pulsing: true }],
  ["checking", { word: "CHECKING", dot: "bg-cyan-400", pulsing: true }],
  ["pending", { word: "PENDING", dot: "bg-slate-600" }],
  ["skipped", { word: "SKIPPED", dot: "bg-slate-700" }],
]);

export function stepState(status: string): StepState {
  return STEP_STATES.get(status) ?? { word: status, dot: "bg-slate-600" };
}

/** Tailwind classes of a row's border and background. */
export function rowTone(status: string): string {
  if (status === "error") return "border-red-500/30 bg-red-500/5";
  if (status === "ok") return "border-slate-800 bg-slate-950/60";
  return "border-slate-800 bg-slate-950/40";
}

/** The rows of the report, with OS detection and readiness made up when the report has none. */
export function initialRows(status: SystemStatus): Map<string, StepRow> {
  const rows = new Map<string, StepRow>();
  for (const check of status.checks) {
    rows.set(check.key, { key: check.key, label: check.label, status: check.status, message: check.message });
  }
  const complete = status.setup_complete;
  if (!rows.has("os_detect")) {
    rows.set("os_detect", {
      key: "os_detect",
      label: "OS Detection",
      status: complete ? "ok" : "pending",
      message: status.os_label ?? "",
    });
  }
  if (!rows.has("readiness")) {
    rows.set("readiness", {
      key: "readiness",
      label: "System Readiness",
      status: complete ? "ok" : "pending",
      message: complete ? "Print pipeline is ready" : "",
    });
  }
  return rows;
}

/** The rows after a progress event: its step's row replaced. */
export function withProgress(rows: Map<string, StepRow>, event: SetupProgress): Map<string, StepRow> {
  return new Map(rows).set(event.step, {
    key: event.step,
    label: event.label,
    status: event.status,
    message: event.message,
  });
}

// A run can end with the host still not ready (cupsfilter still missing after
// a refused installation): the screen then says why, like a failed run.
export function incompleteText(report: SystemStatus): string {
  const failing = report.checks
    .filter((c) => c.status !== "ok" && c.status !== "skipped")
    .map((c) => c.message || c.label);
  return failing.length > 0 ? failing.join("\n") : "Setup incomplete";
}

function firstLine(text: string): string {
  return text.split(/\r\n|\r|\n/)[0];
}

export interface RunView {
  working: boolean;
  percent: number;
  title: string;
  subtitle: string;
  /** Tailwind colour class of the header dot. */
  dot: string;
  mainLabel: string;
}

/** What the screen says for a run: busy (a call open), the last progress event, the error shown. */
export function runView(busy: boolean, lastEvent: SetupProgress | null, error: string | null): RunView {
  const working = busy || lastEvent?.status === "installing" || lastEvent?.status === "checking";
  const failed = error !== null;
  let subtitle = "All required components are being installed and verified.";
  if (lastEvent && lastEvent.message !== "") subtitle = lastEvent.message;
  else if (failed) subtitle = firstLine(error);
  return {
    working,
    percent: lastEvent && Number.isFinite(lastEvent.percent) ? Math.round(lastEvent.percent) : 0,
    title: working ? "Provisioning print pipeline" : failed ? "Setup interrupted" : "Setup complete",
    subtitle,
    dot: working ? "bg-cyan-400" : failed ? "bg-red-400" : "bg-emerald-400",
    mainLabel: busy ? "Provisioning…" : failed ? "Retry Setup" : "Re-run Setup",
  };
}
