import { render } from "@testing-library/react";
import { expect, it } from "vitest";
import { cssColor } from "../test/adminFixtures";
import { tokens } from "../theme";
import { AppBar, RouteTabs } from "./ShellChrome";

/** The elements of the app bar and the tab strip that `selector` names. */
function barParts(selector: string): Element[] {
  const { container } = render(
    <>
      <AppBar online pill="AGENT ONLINE" userType="operator" scope="loc-7" onLogout={() => {}} />
      <RouteTabs
        tabs={[
          { key: "a", title: "DASHBOARD" },
          { key: "b", title: "MACHINES" },
        ]}
        active="a"
        onChoose={() => {}}
      />
    </>,
  );
  return [...container.querySelectorAll(selector)];
}

// The window draws without compositing: a backdrop blur is never drawn, so
// the bars hide what scrolls beneath them by their own opaque colour.
it.each([
  ["app bar", "header", true],
  ["tab strip", "nav", true],
  ["tabs", "[role=tab]", false],
])("the %s: no backdrop blur", (_, selector, opaque) => {
  const parts = barParts(selector);
  expect(parts).not.toHaveLength(0);
  for (const part of parts) {
    expect(getComputedStyle(part).backdropFilter).toBe("none");
    if (opaque) expect(getComputedStyle(part).backgroundColor).toBe(cssColor(tokens.bg));
  }
});
