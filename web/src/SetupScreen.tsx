import { useEffect, useRef, useState } from "react";
import { invoke } from "./bridge";
import { ConsoleDot, ConsoleFrame } from "./ConsoleFrame";
import type { SetupProgress, SystemStatus } from "./records";
import { rejectionText } from "./rejection";
import { useBridgeEvent } from "./useBridgeEvent";

export interface SetupScreenProps {
  status: SystemStatus;
  /** Takes the report a run answered. */
  onDone: (status: SystemStatus) => void;
  onSkip: () => void;
}

interface StepRow {
  key: string;
  label: string;
  status: string;
  message: string;
}

const SHOWN_STEPS = ["os_detect", "wsl2", "cups_filters", "readiness"];

const STEP_STATES = new Map<string, { word: string; dot: string; pulsing?: boolean }>([
  ["ok", { word: "READY", dot: "bg-emerald-400" }],
  ["error", { word: "ERROR", dot: "bg-red-400" }],
  ["installing", { word: "INSTALLING", dot: "bg-amber-400", pulsing: true }],
  ["checking", { word: "CHECKING", dot: "bg-cyan-400", pulsing: true }],
  ["pending", { word: "PENDING", dot: "bg-slate-600" }],
  ["skipped", { word: "SKIPPED", dot: "bg-slate-700" }],
]);

function stepState(status: string): { word: string; dot: string; pulsing?: boolean } {
  return STEP_STATES.get(status) ?? { word: status, dot: "bg-slate-600" };
}

function rowTone(status: string): string {
  if (status === "error") return "border-red-500/30 bg-red-500/5";
  if (status === "ok") return "border-slate-800 bg-slate-950/60";
  return "border-slate-800 bg-slate-950/40";
}

function initialRows(status: SystemStatus): Map<string, StepRow> {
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

// A run can end with the host still not ready (cupsfilter still missing after
// a refused installation): the screen then says why, like a failed run.
function incompleteText(report: SystemStatus): string {
  const failing = report.checks
    .filter((c) => c.status !== "ok" && c.status !== "skipped")
    .map((c) => c.message || c.label);
  return failing.length > 0 ? failing.join("\n") : "Setup incomplete";
}

function firstLine(text: string): string {
  return text.split(/\r\n|\r|\n/)[0];
}

/** First-run provisioning: runs setup by itself and follows its progress events. */
export function SetupScreen({ status, onDone, onSkip }: SetupScreenProps) {
  const [rows, setRows] = useState(() => initialRows(status));
  const [lastEvent, setLastEvent] = useState<SetupProgress | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const started = useRef(false);

  useBridgeEvent<SetupProgress>("setup-progress", ({ payload }) => {
    setLastEvent(payload);
    setRows((prev) =>
      new Map(prev).set(payload.step, {
        key: payload.step,
        label: payload.label,
        status: payload.status,
        message: payload.message,
      }),
    );
  });

  const run = () => {
    setBusy(true);
    setError(null);
    invoke("run_setup").then(
      (report) => {
        onDone(report);
        setBusy(false);
        if (!report.setup_complete) setError(incompleteText(report));
      },
      (e: unknown) => {
        setError(rejectionText(e, "Setup failed."));
        setBusy(false);
      },
    );
  };

  useEffect(() => {
    if (!status.setup_complete && !started.current) {
      started.current = true;
      run();
    }
    // Only when the screen appears.
  }, []);

  const working = busy || lastEvent?.status === "installing" || lastEvent?.status === "checking";
  const percent = lastEvent && Number.isFinite(lastEvent.percent) ? Math.round(lastEvent.percent) : 0;
  const title = working ? "Provisioning print pipeline" : error !== null ? "Setup interrupted" : "Setup complete";
  const subtitle =
    lastEvent && lastEvent.message !== ""
      ? lastEvent.message
      : error !== null
        ? firstLine(error)
        : "All required components are being installed and verified.";
  const dot = working ? "bg-cyan-400" : error !== null ? "bg-red-400" : "bg-emerald-400";
  const mainLabel = busy ? "Provisioning…" : error !== null ? "Retry Setup" : "Re-run Setup";

  return (
    <ConsoleFrame width="max-w-lg" dot={dot} pulsing={working} title="SYSTEM INIT v2.0" label="PROVISIONING">
      <div className="space-y-6">
        <div className="text-center">
          <h2 className="text-xl font-bold tracking-tight text-white">{title}</h2>
          {/* At most two lines: a failure's message can be long, and the error box shows it whole. */}
          <p className="mt-1 line-clamp-2 text-xs break-words text-slate-400">{subtitle}</p>
        </div>

        <div>
          <div className="mb-1.5 flex justify-between text-[10px] tracking-wider text-slate-500 uppercase">
            <span>Installation progress</span>
            <span className="font-bold text-cyan-400">{percent}%</span>
          </div>
          <div
            role="progressbar"
            aria-label="Installation progress"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
            className="h-2 w-full overflow-hidden rounded-full bg-slate-800"
          >
            <div
              className="h-full rounded-full bg-cyan-400 transition-all duration-500"
              style={{ width: `${Math.min(100, Math.max(0, percent))}%` }}
            />
          </div>
        </div>

        <ul className="space-y-2">
          {SHOWN_STEPS.flatMap((key) => {
            const row = rows.get(key);
            if (!row) return [];
            const state = stepState(row.status);
            return [
              <li key={key} className={`rounded-xl border px-4 py-3 transition-colors ${rowTone(row.status)}`}>
                <div className="flex items-start gap-3">
                  <ConsoleDot className={`mt-1 h-2 w-2 shrink-0 ${state.dot}`} pulsing={state.pulsing === true} />
                  <div className="min-w-0 flex-1">
                    <div className="flex items-center justify-between gap-3">
                      <span className="text-xs font-bold tracking-wider text-slate-200 uppercase">{row.label}</span>
                      <span className="text-[9px] tracking-wider text-slate-500 uppercase">{state.word}</span>
                    </div>
                    {row.message !== "" && (
                      <p className="mt-0.5 text-[11px] break-words text-slate-500">{row.message}</p>
                    )}
                  </div>
                </div>
              </li>,
            ];
          })}
        </ul>

        {error !== null && (
          <div
            role="alert"
            className="rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-xs whitespace-pre-wrap text-red-400"
          >
            {"⚠️ " + error}
          </div>
        )}

        <div className="flex gap-3">
          <button
            type="button"
            disabled={busy}
            onClick={run}
            className="flex-1 cursor-pointer rounded-xl bg-cyan-500 py-3 text-xs font-bold tracking-wider text-slate-950 uppercase shadow-lg shadow-cyan-500/20 transition-colors hover:bg-cyan-400 disabled:cursor-not-allowed disabled:opacity-50"
          >
            {mainLabel}
          </button>
          <button
            type="button"
            onClick={onSkip}
            className="cursor-pointer rounded-xl border border-slate-800 bg-slate-900 px-4 py-3 text-xs tracking-wider text-slate-400 uppercase transition-colors hover:bg-slate-800"
          >
            Skip
          </button>
        </div>
      </div>
    </ConsoleFrame>
  );
}
