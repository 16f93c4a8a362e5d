import { describe, expect, it } from "vitest";
import { canPrint, DEFAULT_CHOICES, editCopies, printArgs, type TestPrintChoices } from "./testPrintForm";

const chosen = (change: Partial<TestPrintChoices>): TestPrintChoices => ({ ...DEFAULT_CHOICES, ...change });

describe("test print form", () => {
  it.each<[string, Partial<TestPrintChoices>, boolean]>([
    ["nothing chosen", {}, false],
    ["only a printer", { printer: "ipp://p" }, false],
    ["only a file", { filePath: "/tmp/a.pdf" }, false],
    ["a printer and a file", { printer: "ipp://p", filePath: "/tmp/a.pdf" }, true],
  ])("with %s may print: %s", (_, change, may) => {
    expect(canPrint(chosen(change))).toBe(may);
  });

  it.each<[string, Partial<TestPrintChoices>, object]>([
    ["the defaults", {}, { copies: 1, duplex: false, color: false }],
    ["duplex", { sides: "on" }, { copies: 1, duplex: true, color: false }],
    ["colour and copies", { colorMode: "color", copies: 3 }, { copies: 3, duplex: false, color: true }],
  ])("sends %s", (_, change, expected) => {
    expect(printArgs(chosen({ printer: "ipp://p", filePath: "/a b.pdf", ...change }))).toEqual({
      printerUri: "ipp://p",
      filePath: "/a b.pdf",
      jobTitle: "Manual Test",
      landscape: false,
      ...expected,
    });
  });

  it.each<[string, boolean, number, string, boolean]>([
    ["", false, 1, "1", true],
    ["0", false, 1, "1", true],
    ["-2", false, 1, "1", true],
    ["0.5", false, 1, "1", true],
    ["abc", false, 1, "1", true],
    ["1e999", false, 1, "1", true],
    ["4294967296", false, 1, "1", true],
    ["99999999999999", false, 1, "1", true],
    ["1", false, 1, "1", false],
    ["3", false, 3, "3", false],
    ["12", false, 12, "12", false],
    ["2.5", false, 2.5, "2.5", false],
    ["4294967295", false, 4294967295, "4294967295", false],
    ["", true, 1, "", false],
  ])(
    "an edit to %j (unreadable: %s) gives %d copies, shown as %j, a stand-in: %s",
    (value, unreadable, copies, shown, standIn) => {
      expect(editCopies(value, unreadable)).toEqual({ copies, value: shown, standIn });
    },
  );
});
