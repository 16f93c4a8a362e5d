// The pulsing status dots.
//
// The web view draws without GL compositing, so every frame of a CSS
// animation costs both WebKit's web process and the UI process a fixed
// amount however small the dot (about a quarter of a core at 60 frames a
// second, the same for a stepped animation, which WebKit still ticks at the
// display's rate). The dots are therefore faded here, ten frames a second,
// along the same curve and period as their key frames would, and only while
// a person can see them: the window focused and shown. Otherwise they rest
// at full opacity and nothing is drawn.
import { useCallback } from "react";

export interface Pulse {
  /** One cycle, in ms: opacity falls from 1 to half by mid-cycle and returns. */
  period: number;
  /** The easing of each half, as a CSS cubic-bezier(x1, y1, x2, y2). */
  easing: readonly [number, number, number, number];
}

/** The admin shell's status dot: 1.6 s, ease-in-out. */
export const SHELL_PULSE: Pulse = { period: 1600, easing: [0.42, 0, 0.58, 1] };
/** The dots of the login and setup screens: 2 s, cubic-bezier(.4, 0, .6, 1). */
export const CONSOLE_PULSE: Pulse = { period: 2000, easing: [0.4, 0, 0.6, 1] };

/** Time between two frames of the fade. */
export const PULSE_FRAME_MS = 100;

/** CSS's cubic-bezier timing function: the eased progress at progress x (0 to 1). */
export function cubicBezier([x1, y1, x2, y2]: readonly [number, number, number, number], x: number): number {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const at = (a: number, b: number, t: number) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  // x(t) rises monotonically from 0 to 1 for x1, x2 within [0, 1]: halve the interval.
  let low = 0;
  let high = 1;
  for (let i = 0; i < 30; i++) {
    const mid = (low + high) / 2;
    if (at(x1, x2, mid) < x) low = mid;
    else high = mid;
  }
  return at(y1, y2, (low + high) / 2);
}

/** The dot's opacity `time` ms into the pulse's cycles. */
export function pulseOpacity(pulse: Pulse, time: number): number {
  const half = pulse.period / 2;
  const into = ((time % pulse.period) + pulse.period) % pulse.period;
  return into < half
    ? 1 - 0.5 * cubicBezier(pulse.easing, into / half)
    : 0.5 + 0.5 * cubicBezier(pulse.easing, (into - half) / half);
}

/** Whether a person can see the window: shown, and the window focused. */
export function windowSeen(): boolean {
  return document.visibilityState === "visible" && document.hasFocus();
}

interface Dot {
  pulse: Pulse;
  /** When it began to pulse: its cycles count from there, as an animation's would. */
  since: number;
  /** The opacity last set, as written. */
  shown: string;
}

const dots = new Map<HTMLElement, Dot>();
let timer: ReturnType<typeof setInterval> | undefined;

function draw(): void {
  const now = Date.now();
  for (const [element, dot] of dots) {
    const opacity = pulseOpacity(dot.pulse, now - dot.since).toFixed(2);
    if (opacity === dot.shown) continue;
    dot.shown = opacity;
    element.style.opacity = opacity;
  }
}

function rest(): void {
  for (const [element, dot] of dots) {
    dot.shown = "";
    element.style.removeProperty("opacity");
  }
}

/** Runs the fade while there are dots and the window is seen; stops it otherwise. */
function update(): void {
  const run = dots.size > 0 && windowSeen();
  if (run && timer === undefined) {
    draw();
    timer = setInterval(draw, PULSE_FRAME_MS);
  } else if (!run && timer !== undefined) {
    clearInterval(timer);
    timer = undefined;
    rest();
  }
}

function watch(on: boolean): void {
  for (const [target, event] of [
    [window, "focus"],
    [window, "blur"],
    [document, "visibilitychange"],
  ] as const) {
    if (on) target.addEventListener(event, update);
    else target.removeEventListener(event, update);
  }
}

/** Pulses `element` until the returned function is called, which leaves it at full opacity. */
export function pulseElement(element: HTMLElement, pulse: Pulse): () => void {
  if (dots.size === 0) watch(true);
  dots.set(element, { pulse, since: Date.now(), shown: "" });
  update();
  return () => {
    if (!dots.delete(element)) return;
    element.style.removeProperty("opacity");
    if (dots.size === 0) watch(false);
    update();
  };
}

/** A ref that pulses its element with `pulse`, or leaves it still when that is null. */
export function usePulse(pulse: Pulse | null): (element: HTMLElement | null) => (() => void) | undefined {
  return useCallback(
    (element: HTMLElement | null) => {
      if (!element || !pulse) return undefined;
      return pulseElement(element, pulse);
    },
    [pulse],
  );
}
