import type { ReactNode } from "react";
import { CONSOLE_PULSE, usePulse } from "./pulse";

export interface ConsoleFrameProps {
  /** Tailwind max-width class of the card. */
  width: "max-w-md" | "max-w-lg";
  /** Tailwind colour class of the header dot. */
  dot: string;
  /** Whether the header dot pulses. */
  pulsing: boolean;
  title: string;
  label: string;
  children: ReactNode;
}

// The glow is a 384 px disc of cyan-500 at 10 % seen through a 64 px Gaussian
// blur. Without GL compositing a blur filter is redrawn in software whenever
// anything over it changes, i.e. on every frame of the pulsing header dot
// (about a quarter of a core); the blurred disc is drawn instead as the
// radial gradient it amounts to.
const GLOW_RADIUS = 192;
const GLOW_BLUR = 64;
const GLOW_ALPHA = 10; // percent
const GLOW_REACH = GLOW_RADIUS + 3 * GLOW_BLUR; // where the blurred disc has faded to nothing
const GLOW_STOP_EVERY = 16;

/** The share of a Gaussian (deviation GLOW_BLUR) centred `r` px from the
 * disc's centre that falls inside the disc: the blurred disc's opacity there,
 * relative to the disc's own. */
export function blurredDiscCoverage(r: number): number {
  const steps = 48;
  const s2 = GLOW_BLUR * GLOW_BLUR;
  let total = 0;
  for (let i = 0; i < steps; i++) {
    const rho = ((i + 0.5) * GLOW_RADIUS) / steps;
    // The Gaussian's mass on the circle of radius rho around the disc's
    // centre: exp(-(rho - r)^2 / 2s^2) times the scaled Bessel I0 of r rho / s^2.
    const x = (r * rho) / s2;
    let bessel = 0;
    for (let k = 0; k < steps; k++) bessel += Math.exp(x * (Math.cos(((k + 0.5) * Math.PI) / steps) - 1));
    total += (rho / s2) * Math.exp(-((rho - r) ** 2) / (2 * s2)) * (bessel / steps);
  }
  return (total * GLOW_RADIUS) / steps;
}

const glowStops: string[] = [];
for (let r = 0; r <= GLOW_REACH; r += GLOW_STOP_EVERY) {
  const percent = (GLOW_ALPHA * blurredDiscCoverage(r)).toFixed(3);
  glowStops.push(`color-mix(in oklab, var(--color-cyan-500) ${percent}%, transparent) ${r}px`);
}
const glowStyle = {
  width: 2 * GLOW_REACH,
  height: 2 * GLOW_REACH,
  backgroundImage: `radial-gradient(circle ${GLOW_REACH}px, ${glowStops.join(", ")})`,
};

/** The full-window frame of the login and setup screens: dot grid, glow, card, header row. */
/** A round dot of the console screens, `className` giving its size and colour; pulsing when asked. */
export function ConsoleDot({ className, pulsing }: { className: string; pulsing: boolean }) {
  return <span aria-hidden ref={usePulse(pulsing ? CONSOLE_PULSE : null)} className={`rounded-full ${className}`} />;
}

export function ConsoleFrame({ width, dot, pulsing, title, label, children }: ConsoleFrameProps) {
  return (
    <div className="relative flex min-h-screen items-center justify-center overflow-hidden bg-slate-950 p-6 font-mono text-slate-100 select-none">
      <div
        aria-hidden
        className="pointer-events-none absolute inset-0 bg-[radial-gradient(#1e293b_1px,transparent_1px)] [background-size:16px_16px] opacity-40"
      />
      <div
        aria-hidden
        className="pointer-events-none absolute top-1/4 left-1/2 -translate-x-1/2 -translate-y-1/2"
        style={glowStyle}
      />
      <div
        className={`relative z-10 w-full ${width} rounded-2xl border border-slate-800 bg-slate-900/80 p-8 shadow-2xl shadow-cyan-950/20 backdrop-blur-xl`}
      >
        <div className="mb-6 flex items-center justify-between border-b border-slate-800 pb-6">
          <div className="flex items-center gap-2">
            <ConsoleDot className={`h-2.5 w-2.5 ${dot}`} pulsing={pulsing} />
            <span className="text-xs font-bold tracking-widest text-cyan-400 uppercase">{title}</span>
          </div>
          <span className="text-[10px] tracking-wider text-slate-500 uppercase">{label}</span>
        </div>
        {children}
      </div>
    </div>
  );
}
