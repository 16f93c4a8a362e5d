import { render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { appendCrashLine, installCrashListeners } from "./crash";
import { UiErrorBoundary } from "./UiErrorBoundary";

afterEach(() => vi.restoreAllMocks());

const overlayLines = () => [...document.querySelectorAll("#crash-overlay > div")].map((l) => l.textContent ?? "");
const stamped = (text: string) => new RegExp(`^\\[[^\\]]+\\] ${text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`);

describe("crash overlay", () => {
  beforeAll(() => installCrashListeners());

  it("creates one overlay and adds a time-stamped line per error, markup as literal text", () => {
    appendCrashLine("<b>x</b>");
    appendCrashLine("<img src=x onerror=alert(1)>");
    expect(document.querySelectorAll("#crash-overlay")).toHaveLength(1);
    const lines = overlayLines();
    expect(lines).toHaveLength(2);
    expect(lines[0]).toMatch(stamped("<b>x</b>"));
    expect(lines[1]).toMatch(stamped("<img src=x onerror=alert(1)>"));
    const overlay = document.getElementById("crash-overlay")!;
    expect(overlay.querySelector("b, img")).toBeNull();
    expect(overlay.style.position).toBe("fixed");
    expect(overlay.style.maxHeight).toBe("40vh");
  });

  it("takes the window's uncaught errors", () => {
    window.dispatchEvent(new ErrorEvent("error", { message: "Uncaught <b>boom</b>" }));
    expect(overlayLines()).toEqual([expect.stringMatching(stamped("Uncaught <b>boom</b>"))]);
  });

  it.each([
    ["a command's error text", "Login required before starting the agent", "Login required before starting the agent"],
    ["an error object", new TypeError("bad <i>thing</i>"), "TypeError: bad <i>thing</i>"],
    ["a plain object", { code: 1 }, "[object Object]"],
    [
      "a value whose text form throws",
      {
        toString: () => {
          throw new Error("no");
        },
      },
      "[object Object]",
    ],
  ])("takes unhandled rejections with %s", (_, reason, shown) => {
    const event = new Event("unhandledrejection");
    Object.defineProperty(event, "reason", { value: reason });
    window.dispatchEvent(event);
    expect(overlayLines()).toEqual([expect.stringMatching(stamped(`Unhandled rejection: ${shown}`))]);
  });
});

function Thrower({ value }: { value: unknown }): never {
  throw value;
}

describe("UiErrorBoundary", () => {
  it("shows its children while nothing throws", () => {
    render(
      <UiErrorBoundary>
        <p>fine</p>
      </UiErrorBoundary>,
    );
    expect(screen.getByText("fine")).toBeTruthy();
  });

  it("replaces the view by the crash page with the stack trace, and logs the crash", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const thrown = new Error("render failed");
    render(
      <UiErrorBoundary>
        <Thrower value={thrown} />
      </UiErrorBoundary>,
    );
    expect(screen.getByRole("heading").textContent).toBe("UI Crash");
    expect(document.querySelector("pre")!.textContent).toBe(thrown.stack);
    expect(screen.getByRole("button", { name: "RELOAD UI" })).toBeTruthy();
    expect(error).toHaveBeenCalledWith("Render crash:", thrown, expect.any(String));
  });

  it("shows a thrown value without a stack as text, never as markup", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <UiErrorBoundary>
        <Thrower value="<b>plain</b>" />
      </UiErrorBoundary>,
    );
    const pre = document.querySelector("pre")!;
    expect(pre.textContent).toBe("<b>plain</b>");
    expect(pre.querySelector("b")).toBeNull();
  });
});
