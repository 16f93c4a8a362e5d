import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { renderView } from "../test/adminFixtures";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { newPrinter, printer } from "../test/printerFixtures";
import { MachinesView } from "./MachinesView";

const renderMachines = () => renderView(MachinesView);

const card = (name: string) => screen.getByRole("article", { name });
const cardNames = () => screen.queryAllByRole("article").map((c) => c.getAttribute("aria-label"));
const counter = (caption: string) =>
  within(screen.getByRole("group", { name: caption })).getByRole("definition").textContent;
const counters = () => [counter("REGISTERED PRINTERS"), counter("ACTIVE PRINTERS")];

async function shown(bridge: FakeBridge, ...names: string[]) {
  const notify = renderMachines();
  for (const name of names) await screen.findByRole("article", { name });
  expect(bridge.count("list_printer_profiles")).toBe(1);
  return notify;
}

describe("MachinesView", () => {
  it("shows two placeholders while the first load runs, then the counters and the cards", async () => {
    const bridge = installFakeBridge().hold("list_printer_profiles");
    renderMachines();
    expect(screen.getAllByTestId("printer-skeleton")).toHaveLength(2);
    expect(screen.queryByText("REGISTERED PRINTERS")).toBeNull();
    expect(screen.queryByText("No printers registered yet — run a network scan.")).toBeNull();
    expect(screen.getByText("Test Print — Direct IPP")).toBeTruthy();

    await act(async () => bridge.settle("list_printer_profiles", { ok: [printer("Front-Desk")] }));
    expect(screen.queryAllByTestId("printer-skeleton")).toHaveLength(0);
    expect(cardNames()).toEqual(["Front-Desk"]);
  });

  it("orders the cards online first, each group as received, and counts the online ones", async () => {
    const bridge = installFakeBridge().answer("list_printer_profiles", [
      printer("A", {}, { printer_state: "stopped" }),
      printer("B", {}, { printer_state: "idle" }),
      printer("C", {}, { printer_state: "processing" }),
      printer("D", {}, { printer_state: "unknown" }),
      printer("E", {}, { printer_state: null }),
      printer("F", {}, { printer_state: "printing" }),
    ]);
    await shown(bridge, "A");
    expect(cardNames()).toEqual(["B", "C", "A", "D", "E", "F"]);
    expect(counters()).toEqual(["6 Units", "2 / 6 online"]);
  });

  it("an empty registry: zero counters and the empty-list line", async () => {
    installFakeBridge().answer("list_printer_profiles", []);
    renderMachines();
    expect(await screen.findByText("No printers registered yet — run a network scan.")).toBeTruthy();
    expect(counters()).toEqual(["0 Units", "0 / 0 online"]);
  });

  it("a failed load toasts the error text as received and ends the loading", async () => {
    installFakeBridge().fail("list_printer_profiles", "registry unreadable");
    const notify = renderMachines();
    expect(await screen.findByText("No printers registered yet — run a network scan.")).toBeTruthy();
    expect(notify.mock.calls).toEqual([[false, "registry unreadable"]]);
  });

  it("Scan Network: busy while it runs, then the whole registry and the number known", async () => {
    const bridge = installFakeBridge()
      .answer("list_printer_profiles", [printer("B")])
      .hold("sync_printer_profiles");
    const notify = await shown(bridge, "B");
    fireEvent.click(screen.getByRole("button", { name: "Scan Network" }));
    const busy = screen.getByRole("button", { name: "Scanning…" }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Refresh States" }) as HTMLButtonElement).disabled).toBe(false);

    await act(async () => bridge.settle("sync_printer_profiles", { ok: [printer("A"), printer("B")] }));
    expect(cardNames()).toEqual(["A", "B"]);
    expect(notify).toHaveBeenLastCalledWith(true, "Profile sync complete — 2 printer(s) known");
    expect(screen.getByRole("button", { name: "Scan Network" })).toBeTruthy();
  });

  it("a scan of an empty registry toasts 0; a failed scan keeps the list", async () => {
    const bridge = installFakeBridge().answer("list_printer_profiles", []).answer("sync_printer_profiles", []);
    const notify = renderMachines();
    await screen.findByText("No printers registered yet — run a network scan.");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Scan Network" })));
    expect(notify).toHaveBeenLastCalledWith(true, "Profile sync complete — 0 printer(s) known");

    bridge.answer("sync_printer_profiles", [printer("A")]);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Scan Network" })));
    bridge.fail("sync_printer_profiles", "mDNS init failed: Daemon not running");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Scan Network" })));
    expect(notify).toHaveBeenLastCalledWith(false, "Scan failed: mDNS init failed: Daemon not running");
    expect(cardNames()).toEqual(["A"]);
  });

  it("Refresh States: the fresh states, or the failure with its prefix", async () => {
    const bridge = installFakeBridge()
      .answer("list_printer_profiles", [printer("A"), printer("B")])
      .hold("refresh_printer_states");
    const notify = await shown(bridge, "A", "B");
    fireEvent.click(screen.getByRole("button", { name: "Refresh States" }));
    expect((screen.getByRole("button", { name: "Querying…" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () =>
      bridge.settle("refresh_printer_states", { ok: [printer("A", {}, { printer_state: "stopped" }), printer("B")] }),
    );
    expect(notify).toHaveBeenLastCalledWith(true, "Live printer states refreshed");
    expect(cardNames()).toEqual(["B", "A"]);
    expect(within(card("A")).getByText("OFFLINE")).toBeTruthy();

    bridge.fail("refresh_printer_states", "");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Refresh States" })));
    expect(notify).toHaveBeenLastCalledWith(false, "Refresh failed: ");
  });

  it("hands the test print panel every profile in the order received", async () => {
    const bridge = installFakeBridge().answer("list_printer_profiles", [
      printer("A", {}, { printer_state: "stopped" }),
      printer("B"),
    ]);
    await shown(bridge, "A");
    const options = within(screen.getByRole("combobox", { name: "Printer" })).getAllByRole("option");
    expect(options.map((o) => o.textContent)).toEqual(["Select printer…", "A", "B"]);
  });

  it("a new printer's card: defaults, the out-of-paper chip and nothing to save", async () => {
    const bridge = installFakeBridge().answer("list_printer_profiles", [newPrinter("Lab-1")]);
    await shown(bridge, "Lab-1");
    const c = within(card("Lab-1"));
    expect(c.getByText("printer")).toBeTruthy();
    expect(c.getByText("idle · NEEDS CALIBRATION")).toBeTruthy();
    expect(c.getByText("OUT OF PAPER")).toBeTruthy();
    const pressed = c.getAllByRole("button", { pressed: true }).map((b) => b.textContent);
    expect(pressed).toEqual(["DISABLED", "B&W", "Off"]);
    expect(["₹2", "₹3", "₹10", "₹15"].every((p) => c.queryByText(p))).toBe(true);
    expect(card("Lab-1").textContent).toContain("Page Count Calibration \u00a0(Current: 0)");
    expect((c.getByRole("button", { name: "Save Configuration" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
