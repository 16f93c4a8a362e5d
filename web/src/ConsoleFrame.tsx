import type { ReactNode } from "react";

export interface ConsoleFrameProps {
  /** Tailwind max-width class of the card. */
  width: "max-w-md" | "max-w-lg";
  /** Tailwind colour (and pulse) classes of the header dot. */
  dot: string;
  title: string;
  label: string;
  children: ReactNode;
}

/** The full-window frame of the login and setup screens: dot grid, glow, card, header row. */
export function ConsoleFrame({ width, dot, title, label, children }: ConsoleFrameProps) {
  return (
    <div className="relative flex min-h-screen items-center justify-center overflow-hidden bg-slate-950 p-6 font-mono text-slate-100 select-none">
      <div
        aria-hidden
        className="pointer-events-none absolute inset-0 bg-[radial-gradient(#1e293b_1px,transparent_1px)] [background-size:16px_16px] opacity-40"
      />
      <div
        aria-hidden
        className="pointer-events-none absolute top-1/4 left-1/2 h-96 w-96 -translate-x-1/2 -translate-y-1/2 rounded-full bg-cyan-500/10 blur-3xl"
      />
      <div
        className={`relative z-10 w-full ${width} rounded-2xl border border-slate-800 bg-slate-900/80 p-8 shadow-2xl shadow-cyan-950/20 backdrop-blur-xl`}
      >
        <div className="mb-6 flex items-center justify-between border-b border-slate-800 pb-6">
          <div className="flex items-center gap-2">
            <span aria-hidden className={`h-2.5 w-2.5 rounded-full ${dot}`} />
            <span className="text-xs font-bold tracking-widest text-cyan-400 uppercase">{title}</span>
          </div>
          <span className="text-[10px] tracking-wider text-slate-500 uppercase">{label}</span>
        </div>
        {children}
      </div>
    </div>
  );
}
