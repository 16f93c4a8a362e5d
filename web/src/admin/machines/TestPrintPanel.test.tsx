import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { PrinterProfile, PrintResult } from "../../records";
import { installFakeBridge } from "../../test/fakeBridge";
import { printer } from "../../test/printerFixtures";
import { TestPrintPanel } from "./TestPrintPanel";

const front = printer("Front-Desk");
const back = printer("Back-Office", { enabled: false }, { printer_state: "stopped" });

const result: PrintResult = {
  job_id: 7,
  printer_uri: front.uri,
  document_format: "application/pdf",
  converted: false,
  status: "submitted",
  message: "Job 7 submitted (1 copies, sent as-is)",
};

function renderPanel(profiles: PrinterProfile[] = [front, back]) {
  const notify = vi.fn();
  const view = render(<TestPrintPanel profiles={profiles} notify={notify} />);
  return {
    notify,
    rerender: (next: PrinterProfile[]) => view.rerender(<TestPrintPanel profiles={next} notify={notify} />),
  };
}

const printerList = () => screen.getByRole("combobox", { name: "Printer" }) as HTMLSelectElement;
const fileField = () => screen.getByLabelText("File") as HTMLInputElement;
const copiesField = () => screen.getByLabelText("Copies") as HTMLInputElement;
const printButton = () => screen.getByRole("button", { name: "Print" }) as HTMLButtonElement;
const choosePrinter = (uri: string) => fireEvent.change(printerList(), { target: { value: uri } });
const browse = () => act(async () => fireEvent.click(screen.getByRole("button", { name: "Browse" })));

describe("TestPrintPanel", () => {
  it("offers every profile by name, standing for its uri, after the no-choice entry", () => {
    installFakeBridge();
    renderPanel();
    const options = within(printerList()).getAllByRole("option") as HTMLOptionElement[];
    expect(options.map((o) => [o.textContent, o.value])).toEqual([
      ["Select printer…", ""],
      ["Front-Desk", front.uri],
      ["Back-Office", back.uri],
    ]);
  });

  it("asks the dialog for one document or image and keeps the path it answers", async () => {
    const bridge = installFakeBridge().answer("plugin:dialog|open", "/home/op/test page.pdf");
    renderPanel();
    expect(fileField().placeholder).toBe("Choose a PDF or image…");
    await browse();
    expect(bridge.argsOf("plugin:dialog|open")).toEqual([
      {
        options: {
          multiple: false,
          directory: false,
          filters: [
            {
              name: "Documents & Images",
              extensions: ["pdf", "png", "jpg", "jpeg", "ps", "txt", "gif", "tif", "tiff"],
            },
          ],
        },
      },
    ]);
    expect(fileField().value).toBe("/home/op/test page.pdf");

    bridge.answer("plugin:dialog|open", null);
    await act(async () => fireEvent.click(fileField()));
    expect(bridge.count("plugin:dialog|open")).toBe(2);
    expect(fileField().value).toBe("/home/op/test page.pdf");
  });

  it("a failed dialog toasts its text and keeps the path", async () => {
    const bridge = installFakeBridge().answer("plugin:dialog|open", "/tmp/a.pdf");
    const { notify } = renderPanel();
    await browse();
    bridge.fail("plugin:dialog|open", "dialog.open not allowed");
    await browse();
    expect(notify.mock.calls).toEqual([[false, "dialog.open not allowed"]]);
    expect(fileField().value).toBe("/tmp/a.pdf");
  });

  it("prints only with both a printer and a file", async () => {
    const bridge = installFakeBridge().answer("plugin:dialog|open", "/tmp/a.pdf").answer("print_file", result);
    renderPanel();
    expect(printButton().disabled).toBe(true);
    choosePrinter(front.uri);
    expect(printButton().disabled).toBe(true);
    choosePrinter("");
    await browse();
    expect(printButton().disabled).toBe(true);
    choosePrinter(front.uri);
    expect(printButton().disabled).toBe(false);
    expect(bridge.count("print_file")).toBe(0);
  });

  it("sends the defaults: one copy, simplex, black and white, portrait, the test title", async () => {
    const bridge = installFakeBridge().answer("plugin:dialog|open", "/tmp/a.pdf").answer("print_file", result);
    const { notify } = renderPanel();
    choosePrinter(front.uri);
    await browse();
    await act(async () => fireEvent.click(printButton()));
    expect(bridge.argsOf("print_file")).toEqual([
      {
        printerUri: front.uri,
        filePath: "/tmp/a.pdf",
        jobTitle: "Manual Test",
        copies: 1,
        duplex: false,
        color: false,
        landscape: false,
      },
    ]);
    expect(notify).toHaveBeenLastCalledWith(true, "Job 7 submitted (1 copies, sent as-is)");
  });

  it("sends the chosen copies, duplex and colour to a disabled, offline printer all the same", async () => {
    const bridge = installFakeBridge()
      .answer("plugin:dialog|open", "/tmp/photo.png")
      .answer("print_file", { ...result, message: "" });
    const { notify } = renderPanel();
    choosePrinter(back.uri);
    await browse();
    fireEvent.change(copiesField(), { target: { value: "3" } });
    fireEvent.click(screen.getByRole("button", { name: "DUPLEX" }));
    fireEvent.click(screen.getByRole("button", { name: "COLOR" }));
    fireEvent.click(screen.getByRole("button", { name: "COLOR" }));
    await act(async () => fireEvent.click(printButton()));
    expect(bridge.argsOf("print_file")[0]).toMatchObject({
      printerUri: back.uri,
      copies: 3,
      duplex: true,
      color: true,
      landscape: false,
    });
    expect(notify).toHaveBeenLastCalledWith(true, "Test print submitted");
    expect(screen.getByRole("button", { name: "DUPLEX" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("is busy while printing; a failure toasts with its prefix and the choices stay", async () => {
    const bridge = installFakeBridge().answer("plugin:dialog|open", "/tmp/a.pdf").hold("print_file");
    const { notify } = renderPanel();
    choosePrinter(front.uri);
    await browse();
    fireEvent.click(printButton());
    expect(printButton().disabled).toBe(true);
    fireEvent.click(printButton());
    await act(async () => bridge.settle("print_file", { err: "File not found: /tmp/a.pdf" }));
    expect(bridge.count("print_file")).toBe(1);
    expect(notify).toHaveBeenLastCalledWith(false, "Print failed: File not found: /tmp/a.pdf");
    expect(printButton().disabled).toBe(false);
    expect([printerList().value, fileField().value]).toEqual([front.uri, "/tmp/a.pdf"]);
  });

  it("keeps printing to the chosen printer after the list has lost it", async () => {
    const bridge = installFakeBridge().answer("plugin:dialog|open", "/tmp/a.pdf").answer("print_file", result);
    const { rerender } = renderPanel();
    choosePrinter(back.uri);
    await browse();
    rerender([front]);
    await act(async () => fireEvent.click(printButton()));
    expect(bridge.argsOf("print_file")[0].printerUri).toBe(back.uri);
  });

  it("with no profiles offers only the no-choice entry", () => {
    installFakeBridge();
    renderPanel([]);
    expect(
      within(printerList())
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["Select printer…"]);
    expect(printButton().disabled).toBe(true);
  });

  it("shows 1 for an entry it cannot take, selected, so that what is typed next replaces it", () => {
    installFakeBridge();
    renderPanel();
    const field = copiesField();
    field.focus();
    const select = vi.spyOn(field, "select");
    for (const [typed, shown, selected] of [
      ["", "1", true],
      ["3", "3", false],
      ["0", "1", true],
      ["-4", "1", true],
      ["12", "12", false],
      ["2.5", "2.5", false],
      ["99999999999999", "1", true],
    ] as const) {
      select.mockClear();
      fireEvent.change(field, { target: { value: typed } });
      expect([typed, field.value, select.mock.calls.length > 0]).toEqual([typed, shown, selected]);
    }
  });

  it("leaves text the engine cannot read yet as typed, and sends one copy for it", async () => {
    const bridge = installFakeBridge().answer("plugin:dialog|open", "/tmp/a.pdf").answer("print_file", result);
    renderPanel();
    choosePrinter(front.uri);
    await browse();
    const field = copiesField();
    field.focus();
    fireEvent.change(field, { target: { value: "3" } });
    // A lone "-": jsdom cannot hold it, but the engine does, with an empty value.
    Object.defineProperty(field, "validity", { value: { badInput: true }, configurable: true });
    const select = vi.spyOn(field, "select");
    fireEvent.change(field, { target: { value: "" } });
    expect([field.value, select.mock.calls.length]).toEqual(["", 0]);
    await act(async () => fireEvent.click(printButton()));
    expect(bridge.argsOf("print_file")[0].copies).toBe(1);
  });
});
