import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { StrictMode } from "react";
import { describe, expect, it, vi } from "vitest";
import type { SystemStatus } from "./records";
import { SetupScreen } from "./SetupScreen";
import { installFakeBridge, type FakeBridge } from "./test/fakeBridge";
import { linuxReport, progress } from "./test/fixtures";

function renderSetup(status: SystemStatus, onDone = vi.fn(), onSkip = vi.fn()) {
  const view = render(
    <StrictMode>
      <SetupScreen status={status} onDone={onDone} onSkip={onSkip} />
    </StrictMode>,
  );
  return { ...view, onDone, onSkip };
}

/** The shown rows as [label, state word, message]. */
function rows(): string[][] {
  return screen.getAllByRole("listitem").map((row) => {
    const texts = [...row.querySelectorAll("span, p")].map((e) => e.textContent ?? "").filter((t) => t !== "");
    return texts.length === 2 ? [...texts, ""] : texts;
  });
}

const title = () => screen.getByRole("heading").textContent;
const subtitle = () => within(screen.getByRole("group", { name: title()! })).getByRole("paragraph").textContent;
const percent = () => screen.getByRole("progressbar").getAttribute("aria-valuenow");
const mainButton = () => screen.getAllByRole("button")[0] as HTMLButtonElement;

async function emit(bridge: FakeBridge, ...events: ReturnType<typeof progress>[]) {
  await act(async () => {
    for (const e of events) expect(bridge.emit("setup-progress", e)).toBe(true);
  });
}

async function settle(bridge: FakeBridge, reply: { ok: unknown } | { err: unknown }) {
  await act(async () => bridge.settle("run_setup", reply));
}

describe("SetupScreen", () => {
  it("shows the Linux report's rows: OS label, WSL skipped, cupsfilter missing, readiness pending", async () => {
    installFakeBridge().hold("run_setup");
    renderSetup(linuxReport(false));
    expect(rows()).toEqual([
      ["OS Detection", "PENDING", "Linux (x86_64-bit)"],
      ["WSL2 Runtime", "SKIPPED", "Not required on this OS"],
      ["CUPS Filters", "ERROR", "cupsfilter (cups-filters) is missing"],
      ["System Readiness", "PENDING", ""],
    ]);
    const wsl = screen.getAllByRole("listitem")[1];
    expect(wsl.querySelector(".bg-slate-700")).not.toBeNull();
    expect(percent()).toBe("0");
    expect(screen.getByText("0%")).toBeTruthy();
  });

  it("subscribes, then starts exactly one run by itself, and shows it under way", async () => {
    const bridge = installFakeBridge().hold("run_setup");
    renderSetup(linuxReport(false));
    await act(async () => {});
    const order = bridge.calls.map((c) => c.cmd);
    expect(order.indexOf("plugin:event|listen")).toBeLessThan(order.indexOf("run_setup"));
    expect(bridge.count("run_setup")).toBe(1);
    expect(title()).toBe("Provisioning print pipeline");
    expect(subtitle()).toBe("All required components are being installed and verified.");
    expect(mainButton().textContent).toBe("Provisioning…");
    expect(mainButton().disabled).toBe(true);
  });

  it("starts no run for a complete report", async () => {
    const bridge = installFakeBridge();
    renderSetup(linuxReport(true));
    await act(async () => {});
    expect(bridge.count("run_setup")).toBe(0);
    expect(title()).toBe("Setup complete");
    expect(mainButton().textContent).toBe("Re-run Setup");
    expect(rows()[0]).toEqual(["OS Detection", "READY", "Linux (x86_64-bit)"]);
    expect(rows()[3]).toEqual(["System Readiness", "READY", "Print pipeline is ready"]);
  });

  it("events relabel their rows, move the bar and set the subtitle", async () => {
    const bridge = installFakeBridge().hold("run_setup");
    renderSetup(linuxReport(false));
    await emit(bridge, progress("os_detect", "checking", 5, "Scanning host platform", "Detecting operating system"));
    expect(rows()[0]).toEqual(["Detecting operating system", "CHECKING", "Scanning host platform"]);
    expect(percent()).toBe("5");
    expect(subtitle()).toBe("Scanning host platform");

    await emit(
      bridge,
      progress("cups_filters", "installing", 12.5, "Installing <b>cups</b>", "Installing CUPS filters"),
    );
    expect(rows()[2]).toEqual(["Installing CUPS filters", "INSTALLING", "Installing <b>cups</b>"]);
    expect(screen.getAllByRole("listitem")[2].querySelector("b")).toBeNull();
    expect(percent()).toBe("13");
    expect(screen.getByText("13%")).toBeTruthy();
    expect((screen.getByRole("progressbar").firstChild as HTMLElement).style.width).toBe("13%");

    // A step outside the four moves the bar and the subtitle but adds no row.
    await emit(bridge, progress("extra", "ok", 50, "side step"));
    expect(rows()).toHaveLength(4);
    expect(percent()).toBe("50");
    expect(subtitle()).toBe("side step");

    // An unknown state shows itself, in the pending colour.
    await emit(bridge, progress("wsl2", "weird", 60, "", "WSL2 Runtime"));
    expect(rows()[1]).toEqual(["WSL2 Runtime", "weird", ""]);
    expect(screen.getAllByRole("listitem")[1].querySelector(".bg-slate-600")).not.toBeNull();
  });

  it("an event for a step not listed adds its row in its fixed place", async () => {
    const bridge = installFakeBridge().hold("run_setup");
    const report = { ...linuxReport(false), checks: [] };
    renderSetup(report);
    expect(rows().map((r) => r[0])).toEqual(["OS Detection", "System Readiness"]);
    await emit(bridge, progress("cups_filters", "checking", 40, "Looking", "Checking CUPS filters"));
    expect(rows().map((r) => r[0])).toEqual(["OS Detection", "Checking CUPS filters", "System Readiness"]);
  });

  it("a failed run shows the whole text, its first line as subtitle, and retries on request", async () => {
    const bridge = installFakeBridge().hold("run_setup");
    renderSetup(linuxReport(false));
    await emit(bridge, progress("cups_filters", "error", 65, "", "Installing CUPS filters"));
    await settle(bridge, { err: "E: Unable to locate package\nsecond <i>line</i>" });

    expect(title()).toBe("Setup interrupted");
    expect(subtitle()).toBe("E: Unable to locate package");
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe("⚠️ E: Unable to locate package\nsecond <i>line</i>");
    expect(alert.querySelector("i")).toBeNull();
    expect(mainButton().textContent).toBe("Retry Setup");
    expect(mainButton().disabled).toBe(false);

    fireEvent.click(mainButton());
    expect(bridge.count("run_setup")).toBe(2);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(mainButton().textContent).toBe("Provisioning…");
    // Rows and the bar stay until new events arrive.
    expect(rows()[2][1]).toBe("ERROR");
    expect(percent()).toBe("65");
  });

  it.each([
    ["a non-text", { code: 1 }],
    ["an empty text", ""],
  ])('a run rejected with %s shows "Setup failed."', async (_, error) => {
    const bridge = installFakeBridge().hold("run_setup");
    renderSetup(linuxReport(false));
    await settle(bridge, { err: error });
    expect(screen.getByRole("alert").textContent).toBe("⚠️ Setup failed.");
    expect(subtitle()).toBe("Setup failed.");
    expect(mainButton().textContent).toBe("Retry Setup");
  });

  it("a run answered with the host still not ready hands the report on and offers a retry", async () => {
    const bridge = installFakeBridge().hold("run_setup");
    const { onDone } = renderSetup(linuxReport(false));
    await emit(
      bridge,
      progress("cups_filters", "error", 65, "sudo: a password is required", "Installing CUPS filters"),
      progress("readiness", "error", 75, "Setup incomplete", "System ready"),
    );
    const report = linuxReport(false);
    await settle(bridge, { ok: report });

    expect(onDone).toHaveBeenCalledWith(report);
    expect(title()).toBe("Setup interrupted");
    expect(subtitle()).toBe("Setup incomplete");
    expect(screen.getByRole("alert").textContent).toBe("⚠️ cupsfilter (cups-filters) is missing");
    expect(mainButton().textContent).toBe("Retry Setup");
    expect(mainButton().disabled).toBe(false);
    fireEvent.click(mainButton());
    expect(bridge.count("run_setup")).toBe(2);
  });

  it("a complete answer goes to onDone", async () => {
    const bridge = installFakeBridge().hold("run_setup");
    const { onDone } = renderSetup(linuxReport(false));
    await settle(bridge, { ok: linuxReport(true) });
    expect(onDone).toHaveBeenCalledWith(linuxReport(true));
  });

  it('"Skip" works during a run', async () => {
    installFakeBridge().hold("run_setup");
    const { onSkip } = renderSetup(linuxReport(false));
    const skip = screen.getByRole("button", { name: "Skip" }) as HTMLButtonElement;
    expect(skip.disabled).toBe(false);
    fireEvent.click(skip);
    expect(onSkip).toHaveBeenCalledTimes(1);
  });

  it("ends each subscription exactly once when the screen goes", async () => {
    const bridge = installFakeBridge().hold("run_setup");
    const { unmount } = renderSetup(linuxReport(false));
    await act(async () => {});
    expect(bridge.subscribed("setup-progress")).toBe(1);
    unmount();
    await act(async () => {});
    expect(bridge.count("plugin:event|unlisten")).toBe(bridge.count("plugin:event|listen"));
    expect(bridge.subscribed("setup-progress")).toBe(0);
    expect(bridge.emit("setup-progress", progress("readiness", "ok", 100))).toBe(false);
  });

  it("ends the subscription once also when the screen goes before the program confirmed it", async () => {
    const bridge = installFakeBridge().hold("run_setup").hold("plugin:event|listen");
    const { unmount } = renderSetup(linuxReport(false));
    unmount();
    expect(bridge.count("plugin:event|unlisten")).toBe(0);
    while (bridge.openCalls("plugin:event|listen") > 0) {
      await act(async () => bridge.settle("plugin:event|listen", { ok: null }));
    }
    await act(async () => {});
    expect(bridge.count("plugin:event|listen")).toBeGreaterThan(0);
    expect(bridge.count("plugin:event|unlisten")).toBe(bridge.count("plugin:event|listen"));
    expect(bridge.subscribed("setup-progress")).toBe(0);
  });
});
