import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ServerSettings } from "../records";
import { configured, expectNoUnhandledRejections, flush } from "../test/adminFixtures";
import { installFakeBridge } from "../test/fakeBridge";
import {
  DEFAULT_CENTRAL_URL,
  DEFAULT_RELAY_URL,
  ServerSettingsForm,
  type ServerSettingsFormProps,
} from "./ServerSettingsForm";

expectNoUnhandledRejections();

const field = (caption: string) => screen.getByLabelText(caption) as HTMLInputElement;
const saveButton = () => screen.getByRole("button", { name: /SAVE & CONNECT|SAVING…/ });
const errorBox = () => screen.queryByRole("alert");

function showForm(props: ServerSettingsFormProps = {}) {
  return render(<ServerSettingsForm {...props} />);
}

function type(caption: string, text: string) {
  fireEvent.change(field(caption), { target: { value: text } });
}

describe("texts", () => {
  it("shows the card's texts, the four fields and the button", () => {
    showForm();
    for (const text of [
      "tolvaske // backend link",
      "Server Configuration",
      "Point the agent at your relay and central services. Saved locally — applied on the next sync tick.",
      "machine_order_sync service",
      "orders / files / payments",
      "optional — unlocks ₹ cost in revenue views",
      "optional credential expected by relay sync",
    ]) {
      expect(screen.getByText(text)).toBeTruthy();
    }
    expect(saveButton().textContent).toBe("SAVE & CONNECT");
    expect(field("Relay URL").type).toBe("text");
    expect(field("Central URL").type).toBe("text");
    expect(field("Central API Secret").type).toBe("password");
    expect(field("Machine Key").type).toBe("password");
    expect(field("Relay URL").placeholder).toMatch(/^https:\/\/[^/]+\/relay$/);
    expect(field("Central URL").placeholder).toMatch(/^https:\/\/[^/]+\/central$/);
    expect(field("Central API Secret").placeholder).toBe("(optional)");
    expect(field("Machine Key").placeholder).toBe("(optional)");
    expect(errorBox()).toBeNull();
  });

  it.each([
    ["no settings", undefined, [DEFAULT_RELAY_URL, DEFAULT_CENTRAL_URL, "", ""]],
    ["stored settings", configured, [configured.relay_url, configured.central_url, "s3cret", "key-1"]],
    [
      "an empty stored relay URL",
      { ...configured, relay_url: "" },
      [DEFAULT_RELAY_URL, configured.central_url, "s3cret", "key-1"],
    ],
  ])("starts from %s", (_, initial, values) => {
    showForm({ initial });
    expect(["Relay URL", "Central URL", "Central API Secret", "Machine Key"].map((c) => field(c).value)).toEqual(
      values,
    );
  });

  it("uses the program's built-in addresses as defaults", () => {
    expect([DEFAULT_RELAY_URL, DEFAULT_CENTRAL_URL]).toEqual(["http://localhost:8003", "http://localhost:8000"]);
  });

  it("does not take over a later change of its start values", () => {
    const { rerender } = showForm({ initial: configured });
    rerender(<ServerSettingsForm initial={{ ...configured, relay_url: "http://other.test" }} />);
    expect(field("Relay URL").value).toBe(configured.relay_url);
  });

  it.each([
    [false, "100dvh", "460px"],
    [true, "auto", "none"],
  ])("compact %s: minimum height %j, column width %j", (compact, minHeight, maxWidth) => {
    const { container } = showForm({ compact });
    const outer = container.firstElementChild as HTMLElement;
    expect(getComputedStyle(outer).minHeight).toBe(minHeight);
    expect(getComputedStyle(outer.firstElementChild!).maxWidth).toBe(maxWidth);
  });
});

describe("save", () => {
  it("sends the four texts as typed, hands on the stored answer and keeps the typed texts", async () => {
    const stored: ServerSettings = { ...configured, relay_url: "http://relay.test" };
    const bridge = installFakeBridge().answer("save_server_settings", stored);
    const onSaved = vi.fn();
    showForm({ initial: configured, onSaved });
    type("Relay URL", " http://relay.test/");
    type("Machine Key", " key with spaces ");
    fireEvent.click(saveButton());
    await flush();
    expect(bridge.argsOf("save_server_settings")).toEqual([
      {
        settings: {
          relay_url: " http://relay.test/",
          central_url: configured.central_url,
          central_secret: "s3cret",
          machine_key: " key with spaces ",
        },
      },
    ]);
    expect(Object.keys(bridge.argsOf("save_server_settings")[0].settings as object)).toEqual([
      "relay_url",
      "central_url",
      "central_secret",
      "machine_key",
    ]);
    expect(onSaved).toHaveBeenCalledExactlyOnceWith(stored);
    expect(field("Relay URL").value).toBe(" http://relay.test/");
  });

  it.each([
    ["the command's text", "Relay URL and Central URL are required", "⚠ Relay URL and Central URL are required"],
    ["markup", "<b>x</b>", "⚠ <b>x</b>"],
    ["a value that is no text", { code: 7 }, "⚠ Failed to save settings."],
    ["an empty text", "", "⚠ Failed to save settings."],
  ])("shows a refusal with %s and keeps the fields", async (_, error, shown) => {
    installFakeBridge().fail("save_server_settings", error);
    const onSaved = vi.fn();
    showForm({ onSaved });
    type("Central URL", "");
    fireEvent.click(saveButton());
    await flush();
    expect(errorBox()!.textContent).toBe(shown);
    expect(errorBox()!.textContent).not.toContain("\uFE0F");
    expect(errorBox()!.querySelector("b")).toBeNull();
    expect(onSaved).not.toHaveBeenCalled();
    expect(field("Central URL").value).toBe("");
    expect(saveButton().textContent).toBe("SAVE & CONNECT");
  });

  it("is busy while the save runs: one call, fields still editable, the error gone until this save fails", async () => {
    const bridge = installFakeBridge().fail("save_server_settings", "Relay URL must start with http:// or https://");
    showForm();
    fireEvent.click(saveButton());
    await flush();
    expect(errorBox()).not.toBeNull();

    bridge.hold("save_server_settings");
    fireEvent.click(saveButton());
    expect(errorBox()).toBeNull();
    expect(saveButton().textContent).toBe("SAVING…");
    expect((saveButton() as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(saveButton());
    type("Relay URL", "http://later.test");
    expect(field("Relay URL").value).toBe("http://later.test");
    expect(bridge.count("save_server_settings")).toBe(2);

    await act(async () =>
      bridge.settle("save_server_settings", { err: "Central URL must start with http:// or https://" }),
    );
    await flush();
    expect(errorBox()!.textContent).toBe("⚠ Central URL must start with http:// or https://");
    expect((saveButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it("does not save on Enter", async () => {
    const bridge = installFakeBridge().answer("save_server_settings", configured);
    showForm();
    fireEvent.keyDown(field("Relay URL"), { key: "Enter" });
    fireEvent.submit(field("Relay URL"));
    await flush();
    expect(bridge.count("save_server_settings")).toBe(0);
  });
});
