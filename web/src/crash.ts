// The crash overlay: one line per error that happens outside rendering
// (uncaught errors and unhandled rejections). Lines are plain text.

import { tokens } from "./theme/tokens";

const overlayStyle: Partial<CSSStyleDeclaration> = {
  position: "fixed",
  bottom: "0",
  left: "0",
  right: "0",
  zIndex: "99999",
  maxHeight: "40vh",
  overflowY: "auto",
  background: tokens.crash.overlay,
  color: tokens.crash.overlayText,
  font: "11px/1.5 monospace",
  padding: "8px 12px",
  borderTop: `1px solid ${tokens.crash.overlayEdge}`,
};

/** A value as text, never throwing (a value whose toString throws included). */
export function describeValue(value: unknown): string {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

/** Adds one line to the crash overlay, creating the overlay on first use. */
export function appendCrashLine(text: string): void {
  let overlay = document.getElementById("crash-overlay");
  if (!overlay) {
    overlay = document.createElement("div");
    overlay.id = "crash-overlay";
    Object.assign(overlay.style, overlayStyle);
    document.body.appendChild(overlay);
  }
  const line = document.createElement("div");
  line.textContent = `[${new Date().toLocaleTimeString()}] ${text}`;
  overlay.appendChild(line);
}

/** Feeds the window's "error" and "unhandledrejection" events to the overlay. */
export function installCrashListeners(target: Window = window): void {
  target.addEventListener("error", (e) => appendCrashLine(describeValue(e.message)));
  target.addEventListener("unhandledrejection", (e) =>
    appendCrashLine(`Unhandled rejection: ${describeValue(e.reason)}`),
  );
}
