// What the test print panel holds, when it may print and what it sends.
import { U32_MAX, type CommandArgs } from "../../commands";
import type { ColorMode, OnOff } from "./modes";

export type { ColorMode };
export type Sides = OnOff;

export interface TestPrintChoices {
  /** The chosen printer's uri; "" for none. */
  printer: string;
  /** The chosen file; "" for none. */
  filePath: string;
  copies: number;
  sides: Sides;
  colorMode: ColorMode;
}

export const DEFAULT_CHOICES: TestPrintChoices = {
  printer: "",
  filePath: "",
  copies: 1,
  sides: "off",
  colorMode: "black",
};

export const FILE_FILTERS = [
  { name: "Documents & Images", extensions: ["pdf", "png", "jpg", "jpeg", "ps", "txt", "gif", "tif", "tiff"] },
];

/**
 * The copies an edit of the field gives: never below 1; empty or unreadable
 * text, and a number beyond what the program takes, count as 1.
 */
export function copiesFrom(text: string): number {
  const n = Number(text);
  if (text.trim() === "" || !Number.isFinite(n) || n > U32_MAX) return 1;
  return Math.max(1, n);
}

/** A test print needs both a printer and a file. */
export function canPrint(choices: TestPrintChoices): boolean {
  return choices.printer !== "" && choices.filePath !== "";
}

/** The print_file call for the choices: always portrait, under the test title. */
export function printArgs(choices: TestPrintChoices): CommandArgs<"print_file"> {
  return {
    printerUri: choices.printer,
    filePath: choices.filePath,
    jobTitle: "Manual Test",
    copies: choices.copies,
    duplex: choices.sides === "on",
    color: choices.colorMode === "color",
    landscape: false,
  };
}
