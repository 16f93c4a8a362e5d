import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { PrinterProfile } from "../../records";
import { renderView } from "../../test/adminFixtures";
import { installFakeBridge } from "../../test/fakeBridge";
import { printer } from "../../test/printerFixtures";
import { MachinesView } from "../MachinesView";
import { PrinterCard } from "./PrinterCard";

// The cards are tried inside the machines view, whose silent reload they wait for.
async function showMachines(...names: string[]) {
  const notify = renderView(MachinesView);
  for (const name of names) await screen.findByRole("article", { name });
  return notify;
}

const card = (name: string) => within(screen.getByRole("article", { name }));
const saveButton = (name: string) =>
  card(name).getByRole("button", { name: "Save Configuration" }) as HTMLButtonElement;
const input = (name: string, placeholder: string) => card(name).getByPlaceholderText(placeholder) as HTMLInputElement;
const type = (name: string, placeholder: string, text: string) =>
  fireEvent.change(input(name, placeholder), { target: { value: text } });
const press = (name: string, button: string) => fireEvent.click(card(name).getByRole("button", { name: button }));
const slide = (name: string, price: string, value: number) =>
  fireEvent.change(card(name).getByRole("slider", { name: price }), { target: { value } });

describe("PrinterCard", () => {
  it("shows the identity, the state line and the issues of its printer", async () => {
    installFakeBridge().answer("list_printer_profiles", [
      printer("P0", { nickname: "", priority: 0 }),
      printer("Nick", { nickname: "Front", priority: null, page_count: 5 }),
      printer("Lost", {}, { printer_state: null, printer_accepting_jobs: false, printer_state_reasons: null }),
    ]);
    await showMachines("P0", "Nick", "Lost");
    expect(card("P0").getByText(" · PRIORITY 0", { normalizer: (s) => s })).toBeTruthy();
    expect(card("Nick").getByText("Front")).toBeTruthy();
    expect(card("Nick").getByText("LOW PAPER")).toBeTruthy();
    expect(card("Nick").getByText("idle")).toBeTruthy();
    expect(card("Lost").getByText("unknown")).toBeTruthy();
    expect(
      card("Lost")
        .getAllByText(/^(OFFLINE|NOT ACCEPTING JOBS)$/)
        .map((e) => e.textContent),
    ).toEqual(["NOT ACCEPTING JOBS", "OFFLINE"]);
    expect(getComputedStyle(card("Lost").getByTestId("state-dot")).backgroundColor).toBe("rgb(255, 77, 77)");
    expect(getComputedStyle(card("Nick").getByTestId("state-dot")).backgroundColor).toBe("rgb(5, 181, 134)");
  });

  it("saves every setting as one patch in its order, then reloads the list", async () => {
    const bridge = installFakeBridge()
      .answer("list_printer_profiles", [printer("Front-Desk", { enabled: false, priority: 4 })])
      .answer("update_printer_config", printer("Front-Desk"));
    const notify = await showMachines("Front-Desk");
    expect(saveButton("Front-Desk").disabled).toBe(true);

    type("Front-Desk", "Set nickname", "  Lobby  ");
    type("Front-Desk", "Priority", "2");
    press("Front-Desk", "ENABLED");
    press("Front-Desk", "Color");
    press("Front-Desk", "On");
    slide("Front-Desk", "Single Black", 2.5);
    slide("Front-Desk", "Double Color", 30);
    expect(card("Front-Desk").getByText("₹2.5")).toBeTruthy();
    expect(saveButton("Front-Desk").disabled).toBe(false);

    const stored = printer("Front-Desk", {
      nickname: "Lobby",
      priority: 2,
      color: true,
      duplex: true,
      single_black: 2.5,
      double_color: 30,
    });
    bridge.answer("list_printer_profiles", [stored]);
    await act(async () => fireEvent.click(saveButton("Front-Desk")));

    const [args] = bridge.argsOf("update_printer_config");
    expect(args.printerName).toBe("Front-Desk");
    expect(JSON.stringify(args.config)).toBe(
      '{"color":true,"duplex":true,"single_black":2.5,"double_black":3,"single_color":10,"double_color":30,' +
        '"disabled":false,"nickname":"Lobby","priority":2}',
    );
    expect(notify).toHaveBeenLastCalledWith(true, "Configuration applied on Front-Desk");
    expect(bridge.count("list_printer_profiles")).toBe(2);
    expect(card("Front-Desk").getByText("Lobby · PRIORITY 2")).toBeTruthy();
    // The field still holds the spaces, so it still differs from the stored nickname.
    expect(input("Front-Desk", "Set nickname").value).toBe("  Lobby  ");
    expect(saveButton("Front-Desk").disabled).toBe(false);
    type("Front-Desk", "Set nickname", "Lobby");
    expect(saveButton("Front-Desk").disabled).toBe(true);
  });

  it("leaves out an emptied nickname and priority, and sends disabled for a disabled printer", async () => {
    const bridge = installFakeBridge()
      .answer("list_printer_profiles", [printer("P", { nickname: "Old", priority: 3, single_color: 0 })])
      .answer("update_printer_config", printer("P"));
    await showMachines("P");
    expect(card("P").getByRole("slider", { name: "Single Color" }).getAttribute("aria-valuenow")).toBe("1");
    expect(card("P").getByText("₹0")).toBeTruthy();
    type("P", "Set nickname", "   ");
    type("P", "Priority", "");
    press("P", "DISABLED");
    await act(async () => fireEvent.click(saveButton("P")));
    expect(bridge.argsOf("update_printer_config")[0].config).toEqual({
      color: false,
      duplex: false,
      single_black: 2,
      double_black: 3,
      single_color: 0,
      double_color: 15,
      disabled: true,
    });
  });

  it.each(["2.5", "-1", "1e-3", "99999999999999999999"])(
    "refuses the priority %s without sending anything",
    async (text) => {
      const bridge = installFakeBridge().answer("list_printer_profiles", [printer("P")]);
      const notify = await showMachines("P");
      type("P", "Priority", text);
      await act(async () => fireEvent.click(saveButton("P")));
      expect(notify).toHaveBeenLastCalledWith(false, "Priority must be a whole number (0 or more)");
      expect(bridge.count("update_printer_config")).toBe(0);
      expect(saveButton("P").disabled).toBe(false);
    },
  );

  it.each([
    ["printer 'P' not found", "printer 'P' not found"],
    ["", "Machine rejected the config update"],
  ])("a refused save toasts %j and keeps the edits", async (error, toast) => {
    const bridge = installFakeBridge()
      .answer("list_printer_profiles", [printer("P")])
      .fail("update_printer_config", error);
    const notify = await showMachines("P");
    type("P", "Set nickname", "Lobby");
    await act(async () => fireEvent.click(saveButton("P")));
    expect(notify).toHaveBeenLastCalledWith(false, toast);
    expect(bridge.count("list_printer_profiles")).toBe(1);
    expect(input("P", "Set nickname").value).toBe("Lobby");
    expect(saveButton("P").disabled).toBe(false);
  });

  it("locks the settings while a save runs, but not the page count", async () => {
    const bridge = installFakeBridge()
      .answer("list_printer_profiles", [printer("P")])
      .hold("update_printer_config")
      .answer("update_printer_page_count", printer("P", { page_count: 20 }));
    const notify = await showMachines("P");
    type("P", "Set nickname", "Lobby");
    fireEvent.click(saveButton("P"));
    expect(saveButton("P").disabled).toBe(true);
    expect(input("P", "Set nickname").disabled).toBe(true);
    expect(input("P", "Priority").disabled).toBe(true);
    expect(
      card("P")
        .getAllByRole("button", { pressed: true })
        .every((b) => (b as HTMLButtonElement).disabled),
    ).toBe(true);
    expect(card("P").getByRole("slider", { name: "Double Black" }).hasAttribute("disabled")).toBe(true);

    type("P", "Enter new page count", "20");
    await act(async () => press("P", "Update"));
    expect(bridge.argsOf("update_printer_page_count")).toEqual([{ printerName: "P", newPageCount: 20 }]);
    expect(notify).toHaveBeenLastCalledWith(true, "Page count set to 20 on P");

    await act(async () => bridge.settle("update_printer_config", { ok: printer("P") }));
    expect(saveButton("P").disabled).toBe(false);
    expect(input("P", "Set nickname").disabled).toBe(false);
  });

  it("sets the page count, empties the field and shows the reloaded count", async () => {
    const bridge = installFakeBridge()
      .answer("list_printer_profiles", [printer("Front-Desk", { page_count: 0 })])
      .hold("update_printer_page_count");
    const notify = await showMachines("Front-Desk");
    expect(card("Front-Desk").getByText("idle · NEEDS CALIBRATION")).toBeTruthy();
    type("Front-Desk", "Enter new page count", "500");
    press("Front-Desk", "Update");
    expect(input("Front-Desk", "Enter new page count").disabled).toBe(true);
    expect((card("Front-Desk").getByRole("button", { name: "Update" }) as HTMLButtonElement).disabled).toBe(true);

    bridge.answer("list_printer_profiles", [printer("Front-Desk", { page_count: 500 })]);
    await act(async () =>
      bridge.settle("update_printer_page_count", { ok: printer("Front-Desk", { page_count: 500 }) }),
    );
    expect(bridge.argsOf("update_printer_page_count")).toEqual([{ printerName: "Front-Desk", newPageCount: 500 }]);
    expect(notify).toHaveBeenLastCalledWith(true, "Page count set to 500 on Front-Desk");
    expect(input("Front-Desk", "Enter new page count").value).toBe("");
    expect(card("Front-Desk").getByText("idle")).toBeTruthy();
    expect(card("Front-Desk").getByText("500")).toBeTruthy();
    expect(card("Front-Desk").queryByText("OUT OF PAPER")).toBeNull();
  });

  it.each([
    ["an empty field", "", null],
    ["a negative count", "-5", null],
    ["a fraction", "2.5", null],
    ["text the number field cannot read", "abc", null],
    ["a count beyond the program's range", "99999999999999", null],
    ["one more than the program takes", "4294967296", null],
    ["zero", "0", 0],
    ["the largest count the program takes", "4294967295", 4294967295],
  ])("page count from %s", async (_, text, sent) => {
    const bridge = installFakeBridge()
      .answer("list_printer_profiles", [printer("P")])
      .answer("update_printer_page_count", printer("P"));
    const notify = await showMachines("P");
    type("P", "Enter new page count", text);
    await act(async () => press("P", "Update"));
    if (sent === null) {
      expect(notify).toHaveBeenLastCalledWith(false, "Enter a valid page count");
      expect(bridge.count("update_printer_page_count")).toBe(0);
    } else {
      expect(bridge.argsOf("update_printer_page_count")).toEqual([{ printerName: "P", newPageCount: sent }]);
    }
  });

  it.each([
    ["printer 'P' not found", "printer 'P' not found"],
    ["", "Machine rejected the page count update"],
  ])("a refused page count toasts %j and keeps the field", async (error, toast) => {
    const bridge = installFakeBridge()
      .answer("list_printer_profiles", [printer("P")])
      .fail("update_printer_page_count", error);
    const notify = await showMachines("P");
    type("P", "Enter new page count", "500");
    await act(async () => press("P", "Update"));
    expect(notify).toHaveBeenLastCalledWith(false, toast);
    expect(input("P", "Enter new page count").value).toBe("500");
    expect(bridge.count("list_printer_profiles")).toBe(1);
  });

  it("after another card's save, an unedited card takes the new values and an edited one keeps its edits", async () => {
    const bridge = installFakeBridge()
      .answer("list_printer_profiles", [printer("A"), printer("B"), printer("C")])
      .answer("update_printer_config", printer("C"));
    await showMachines("A", "B", "C");
    type("B", "Set nickname", "Edited");
    type("C", "Priority", "1");

    bridge.answer("list_printer_profiles", [
      printer("A", { nickname: "Renamed", single_black: 4 }),
      printer("B", { nickname: "Renamed", single_black: 4 }),
      printer("C", { priority: 1 }),
    ]);
    await act(async () => fireEvent.click(saveButton("C")));

    expect(input("A", "Set nickname").value).toBe("Renamed");
    expect(card("A").getByText("₹4")).toBeTruthy();
    expect(saveButton("A").disabled).toBe(true);

    expect(input("B", "Set nickname").value).toBe("Edited");
    expect(card("B").getByText("₹2")).toBeTruthy();
    expect(card("B").getByText("Renamed")).toBeTruthy();
    expect(saveButton("B").disabled).toBe(false);
  });

  it("a silent reload that fails shows nothing and keeps the card", async () => {
    const bridge = installFakeBridge()
      .answer("list_printer_profiles", [printer("P")])
      .answer("update_printer_config", printer("P"));
    const notify = await showMachines("P");
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.fail("list_printer_profiles", "gone");
    type("P", "Set nickname", "Lobby");
    await act(async () => fireEvent.click(saveButton("P")));
    expect(notify.mock.calls).toEqual([[true, "Configuration applied on P"]]);
    expect(screen.getByRole("article", { name: "P" })).toBeTruthy();
    vi.restoreAllMocks();
  });

  it("shows outside text as text", async () => {
    const profile: PrinterProfile = printer("<img src=x onerror=alert(1)>", { nickname: "<b>bold</b>" });
    const notify = vi.fn();
    installFakeBridge();
    render(<PrinterCard data={profile} reload={async () => {}} notify={notify} />);
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(screen.getByText("<b>bold</b>")).toBeTruthy();
    expect(document.querySelector("img, b")).toBeNull();
  });
});
