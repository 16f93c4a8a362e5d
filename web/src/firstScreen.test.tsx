import { act, fireEvent, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { hydrateRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "./AppRoot";
import { firstScreenMarkup } from "./firstScreen";
import { withFirstScreen } from "./pageMarkup";
import { installFakeBridge } from "./test/fakeBridge";
import { linuxReport, loggedOut } from "./test/fixtures";
import { UiErrorBoundary } from "./UiErrorBoundary";

let root: Root | undefined;
afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  document.body.replaceChildren();
});

describe("the login card written into the page", () => {
  it("is taken over as it is by the page's first draw, and then works", async () => {
    const bridge = installFakeBridge().hold("login_status").hold("system_status");
    const container = document.body.appendChild(document.createElement("div"));
    container.innerHTML = firstScreenMarkup();
    const written = container.innerHTML;
    const field = screen.getByLabelText("Admin ID");
    const drawnAnew = vi.fn();

    await act(async () => {
      root = hydrateRoot(
        container,
        <StrictMode>
          <UiErrorBoundary>
            <AppRoot />
          </UiErrorBoundary>
        </StrictMode>,
        { onRecoverableError: drawnAnew },
      );
    });

    expect(drawnAnew).not.toHaveBeenCalled();
    expect(screen.getByLabelText("Admin ID")).toBe(field);
    expect(container.innerHTML).toBe(written);
    fireEvent.change(field, { target: { value: "7" } });
    expect(field).toHaveProperty("value", "7");
    await act(async () => {
      bridge.settle("login_status", { ok: loggedOut });
      bridge.settle("system_status", { ok: linuxReport(true) });
    });
    expect(await screen.findByText("ENV: READY")).toBeTruthy();
  });

  it("keeps what was typed into it before the page's script took it over", async () => {
    const bridge = installFakeBridge().answer("login_status", loggedOut).hold("system_status").hold("login");
    const container = document.body.appendChild(document.createElement("div"));
    container.innerHTML = firstScreenMarkup();
    fireEvent.input(screen.getByLabelText("Admin ID"), { target: { value: "9800000001" } });
    fireEvent.input(screen.getByLabelText("Password"), { target: { value: "pw" } });

    await act(async () => {
      root = hydrateRoot(container, <AppRoot />);
    });
    fireEvent.click(screen.getByRole("button", { name: "Enter System" }));

    expect(bridge.argsOf("login")).toEqual([{ id: "9800000001", password: "pw" }]);
  });
});

describe("withFirstScreen", () => {
  it.each([
    ["the page's empty root", '<body><div id="root"></div></body>', '<body><div id="root"><p>card</p></div></body>'],
    ["a page without a root", "<body><main></main></body>", null],
    ["a root already filled", '<body><div id="root"><p>x</p></div></body>', null],
    ["two roots", '<div id="root"></div><div id="root"></div>', null],
  ])("%s", (_, page, expected) => {
    if (expected === null) expect(() => withFirstScreen(page, "<p>card</p>")).toThrow(/no single/);
    else expect(withFirstScreen(page, "<p>card</p>")).toBe(expected);
  });
});
