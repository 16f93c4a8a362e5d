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

export interface CopiesEdit {
  /** Never below 1. */
  copies: number;
  /** The field's value after the edit. */
  value: string;
  /** The value is a 1 standing in for the entry, selected so that what is typed next replaces it. */
  standIn: boolean;
}

/**
 * What one edit of the copies field gives. `value` is the field's value;
 * `unreadable` tells that the engine holds text that is no number yet (a lone
 * "-", its value then empty): it stays as typed and counts as 1. An empty
 * entry, and a number below 1 or beyond what the program takes, count as 1,
 * shown in their place.
 */
export function editCopies(value: string, unreadable = false): CopiesEdit {
  if (unreadable) return { copies: 1, value, standIn: false };
  const n = Number(value);
  if (n >= 1 && n <= U32_MAX) return { copies: n, value, standIn: false };
  return { copies: 1, value: "1", standIn: true };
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
