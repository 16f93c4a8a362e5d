import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CONSOLE_PULSE, cubicBezier, PULSE_FRAME_MS, pulseOpacity, SHELL_PULSE, usePulse, type Pulse } from "./pulse";

describe("the fade", () => {
  it.each<[string, readonly [number, number, number, number], number, number]>([
    ["linear at a quarter", [0, 0, 1, 1], 0.25, 0.25],
    ["ease-in-out at a quarter", [0.42, 0, 0.58, 1], 0.25, 0.1291],
    ["ease-in-out at half", [0.42, 0, 0.58, 1], 0.5, 0.5],
    ["ease-in-out at three quarters", [0.42, 0, 0.58, 1], 0.75, 0.8709],
    ["before the start", [0.4, 0, 0.6, 1], -0.1, 0],
    ["after the end", [0.4, 0, 0.6, 1], 1.1, 1],
  ])("cubic-bezier %s", (_, easing, x, y) => {
    expect(cubicBezier(easing, x)).toBeCloseTo(y, 3);
  });

  it.each<[string, Pulse, number, number]>([
    ["shell, start", SHELL_PULSE, 0, 1],
    ["shell, a quarter", SHELL_PULSE, 400, 0.75],
    ["shell, mid-cycle", SHELL_PULSE, 800, 0.5],
    ["shell, three quarters", SHELL_PULSE, 1200, 0.75],
    ["shell, an eighth", SHELL_PULSE, 200, 1 - 0.5 * 0.1291],
    ["shell, the next cycle", SHELL_PULSE, 1600 + 800, 0.5],
    ["console, mid-cycle", CONSOLE_PULSE, 1000, 0.5],
    ["console, a whole cycle", CONSOLE_PULSE, 2000, 1],
  ])("opacity, %s", (_, pulse, time, opacity) => {
    expect(pulseOpacity(pulse, time)).toBeCloseTo(opacity, 3);
  });
});

function Dot({ pulse }: { pulse: Pulse | null }) {
  return <span data-testid="dot" ref={usePulse(pulse)} />;
}

describe("when the dots pulse", () => {
  let focused = true;
  let shown: DocumentVisibilityState = "visible";
  beforeEach(() => {
    vi.useFakeTimers();
    focused = true;
    shown = "visible";
    vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => shown);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const opacity = (dot: HTMLElement) => dot.style.opacity;

  /** The opacities the dot shows over `ms`, one sample a millisecond, runs of one value as one. */
  function shownOver(dot: HTMLElement, ms: number): string[] {
    const seen: string[] = [];
    for (let t = 0; t < ms; t++) {
      act(() => void vi.advanceTimersByTime(1));
      if (seen[seen.length - 1] !== opacity(dot)) seen.push(opacity(dot));
    }
    return seen;
  }

  it("fades a dot ten frames a second along its curve while the window is focused and shown", () => {
    const { getByTestId } = render(<Dot pulse={SHELL_PULSE} />);
    const dot = getByTestId("dot");
    const values = shownOver(dot, 3200).map(Number);
    // Two cycles of 1.6 s at 100 ms a frame: at most 32 frames, each a point of the curve.
    expect(values.length).toBeGreaterThan(20);
    expect(values.length).toBeLessThanOrEqual((2 * SHELL_PULSE.period) / PULSE_FRAME_MS + 1);
    expect(Math.min(...values)).toBeCloseTo(0.5, 1);
    expect(Math.max(...values)).toBeCloseTo(1, 1);
    expect(vi.getTimerCount()).toBe(1);
  });

  it.each<[string, () => void, () => void]>([
    [
      "the window loses the focus",
      () => {
        focused = false;
        window.dispatchEvent(new Event("blur"));
      },
      () => {
        focused = true;
        window.dispatchEvent(new Event("focus"));
      },
    ],
    [
      "the window is hidden",
      () => {
        shown = "hidden";
        document.dispatchEvent(new Event("visibilitychange"));
      },
      () => {
        shown = "visible";
        document.dispatchEvent(new Event("visibilitychange"));
      },
    ],
  ])("rests at full opacity, with no timer, while %s; goes on after", (_, away, back) => {
    render(
      <>
        <Dot pulse={SHELL_PULSE} />
        <Dot pulse={CONSOLE_PULSE} />
      </>,
    );
    act(() => void vi.advanceTimersByTime(500));
    expect(document.querySelectorAll('[style*="opacity"]')).toHaveLength(2);

    act(away);
    expect(vi.getTimerCount()).toBe(0);
    expect(document.querySelectorAll('[style*="opacity"]')).toHaveLength(0);
    act(() => void vi.advanceTimersByTime(5000));
    expect(document.querySelectorAll('[style*="opacity"]')).toHaveLength(0);

    act(back);
    expect(vi.getTimerCount()).toBe(1);
    act(() => void vi.advanceTimersByTime(500));
    expect(document.querySelectorAll('[style*="opacity"]')).toHaveLength(2);
  });

  it("starts still when the window is not focused, and pulses once it is", () => {
    focused = false;
    const { getByTestId } = render(<Dot pulse={SHELL_PULSE} />);
    act(() => void vi.advanceTimersByTime(1000));
    expect(opacity(getByTestId("dot"))).toBe("");
    expect(vi.getTimerCount()).toBe(0);
    focused = true;
    act(() => void window.dispatchEvent(new Event("focus")));
    act(() => void vi.advanceTimersByTime(500));
    expect(opacity(getByTestId("dot"))).not.toBe("");
  });

  it("leaves a dot still when it stops pulsing, and stops the clock with the last dot", () => {
    const { getByTestId, rerender, unmount } = render(<Dot pulse={SHELL_PULSE} />);
    act(() => void vi.advanceTimersByTime(500));
    rerender(<Dot pulse={null} />);
    expect(opacity(getByTestId("dot"))).toBe("");
    expect(vi.getTimerCount()).toBe(0);
    act(() => void vi.advanceTimersByTime(1000));
    expect(opacity(getByTestId("dot"))).toBe("");

    rerender(<Dot pulse={SHELL_PULSE} />);
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
    // Gone for good: a focus change starts nothing.
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(vi.getTimerCount()).toBe(0);
  });
});
