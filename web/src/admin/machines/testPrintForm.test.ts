import { describe, expect, it } from "vitest";
import { canPrint, DEFAULT_CHOICES, printArgs, type TestPrintChoices } from "./testPrintForm";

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
});
