import { Component, type ErrorInfo, type ReactNode } from "react";
import { describeValue } from "./crash";
import { tokens } from "./theme/tokens";

interface State {
  crashed: boolean;
  error: unknown;
}

function crashText(error: unknown): string {
  const stack = (error as { stack?: unknown } | null | undefined)?.stack;
  return typeof stack === "string" && stack !== "" ? stack : describeValue(error);
}

/** Replaces the whole view tree by a crash page when rendering throws. */
export class UiErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { crashed: false, error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { crashed: true, error };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("Render crash:", error, info.componentStack);
  }

  private reload = (): void => {
    this.setState({ crashed: false, error: null });
    window.location.reload();
  };

  render(): ReactNode {
    if (!this.state.crashed) return this.props.children;
    return (
      <div
        style={{
          padding: 32,
          fontFamily: "monospace",
          color: tokens.crash.heading,
          background: tokens.crash.page,
          minHeight: "100vh",
        }}
      >
        <h1 style={{ fontSize: 14, letterSpacing: 2, textTransform: "uppercase" }}>UI Crash</h1>
        <pre style={{ marginTop: 12, whiteSpace: "pre-wrap", fontSize: 12, color: tokens.crash.detail }}>
          {crashText(this.state.error)}
        </pre>
        <button
          type="button"
          onClick={this.reload}
          style={{
            marginTop: 16,
            padding: "8px 16px",
            background: tokens.crash.button,
            color: tokens.crash.page,
            border: "none",
            borderRadius: 8,
            fontWeight: "bold",
            cursor: "pointer",
          }}
        >
          RELOAD UI
        </button>
      </div>
    );
  }
}
