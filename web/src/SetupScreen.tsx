import { useEffect, useRef, useState } from "react";
import { invoke } from "./bridge";
import { ConsoleDot, ConsoleFrame } from "./ConsoleFrame";
import type { SetupProgress, SystemStatus } from "./records";
import { rejectionText } from "./rejection";
import {
  incompleteText,
  initialRows,
  rowTone,
  runView,
  SHOWN_STEPS,
  stepState,
  withProgress,
  type StepRow,
} from "./setupSteps";
import { useBridgeEvent } from "./useBridgeEvent";

export interface SetupScreenProps {
  status: SystemStatus;
  /** Takes the report a run answered. */
  onDone: (status: SystemStatus) => void;
  onSkip: () => void;
}

function Heading({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <div role="group" aria-label={title} className="text-center">
      <h2 className="text-xl font-bold tracking-tight text-white">{title}</h2>
      {/* At most two lines: a failure's message can be long, and the error box shows it whole. */}
      <p className="mt-1 line-clamp-2 text-xs break-words text-slate-400">{subtitle}</p>
    </div>
  );
}

function InstallProgress({ percent }: { percent: number }) {
  return (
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
  );
}

function StepItem({ row }: { row: StepRow }) {
  const state = stepState(row.status);
  return (
    <li className={`rounded-xl border px-4 py-3 transition-colors ${rowTone(row.status)}`}>
      <div className="flex items-start gap-3">
        <ConsoleDot className={`mt-1 h-2 w-2 shrink-0 ${state.dot}`} pulsing={state.pulsing === true} />
        <div className="min-w-0 flex-1">
          <div className="flex items-center justify-between gap-3">
            <span className="text-xs font-bold tracking-wider text-slate-200 uppercase">{row.label}</span>
            <span className="text-[9px] tracking-wider text-slate-500 uppercase">{state.word}</span>
          </div>
          {row.message !== "" && <p className="mt-0.5 text-[11px] break-words text-slate-500">{row.message}</p>}
        </div>
      </div>
    </li>
  );
}

function StepList({ rows }: { rows: Map<string, StepRow> }) {
  return (
    <ul className="space-y-2">
      {SHOWN_STEPS.flatMap((key) => {
        const row = rows.get(key);
        return row ? [<StepItem key={key} row={row} />] : [];
      })}
    </ul>
  );
}

function SetupError({ text }: { text: string }) {
  return (
    <div
      role="alert"
      className="rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-xs whitespace-pre-wrap text-red-400"
    >
      {"⚠️ " + text}
    </div>
  );
}

function Actions({
  label,
  busy,
  onRun,
  onSkip,
}: {
  label: string;
  busy: boolean;
  onRun: () => void;
  onSkip: () => void;
}) {
  return (
    <div className="flex gap-3">
      <button
        type="button"
        disabled={busy}
        onClick={onRun}
        className="flex-1 cursor-pointer rounded-xl bg-cyan-500 py-3 text-xs font-bold tracking-wider text-slate-950 uppercase shadow-lg shadow-cyan-500/20 transition-colors hover:bg-cyan-400 disabled:cursor-not-allowed disabled:opacity-50"
      >
        {label}
      </button>
      <button
        type="button"
        onClick={onSkip}
        className="cursor-pointer rounded-xl border border-slate-800 bg-slate-900 px-4 py-3 text-xs tracking-wider text-slate-400 uppercase transition-colors hover:bg-slate-800"
      >
        Skip
      </button>
    </div>
  );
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
    setRows((prev) => withProgress(prev, payload));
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
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a later status must not start a second run
  }, []);

  const view = runView(busy, lastEvent, error);
  return (
    <ConsoleFrame width="max-w-lg" dot={view.dot} pulsing={view.working} title="SYSTEM INIT v2.0" label="PROVISIONING">
      <div className="space-y-6">
        <Heading title={view.title} subtitle={view.subtitle} />
        <InstallProgress percent={view.percent} />
        <StepList rows={rows} />
        {error !== null && <SetupError text={error} />}
        <Actions label={view.mainLabel} busy={busy} onRun={run} onSkip={onSkip} />
      </div>
    </ConsoleFrame>
  );
}
