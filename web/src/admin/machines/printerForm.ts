// What a printer card's form holds, how it starts from a profile, and what
// saving it sends. No React here: the card only draws and calls.
import { U32_MAX, type PrinterConfigPatch } from "../../commands";
import type { PrinterProfile } from "../../records";
import type { ColorMode, OnOff } from "./modes";

export type DuplexMode = OnOff;
export type Usage = "disabled" | "enabled";

/** What the operator edits before saving. */
export interface FormValues {
  singleBlack: number;
  doubleBlack: number;
  singleColor: number;
  doubleColor: number;
  colorMode: ColorMode;
  duplexMode: DuplexMode;
  usage: Usage;
  nickname: string;
  priority: string;
}

export type PriceKey = "singleBlack" | "doubleBlack" | "singleColor" | "doubleColor";

export const PRICE_ROWS: readonly { key: PriceKey; name: string }[] = [
  { key: "singleBlack", name: "Single Black" },
  { key: "doubleBlack", name: "Double Black" },
  { key: "singleColor", name: "Single Color" },
  { key: "doubleColor", name: "Double Color" },
];

export function formValuesOf(data: PrinterProfile): FormValues {
  const c = data.config;
  return {
    singleBlack: c.single_black,
    doubleBlack: c.double_black,
    singleColor: c.single_color,
    doubleColor: c.double_color,
    colorMode: c.color ? "color" : "black",
    duplexMode: c.duplex ? "on" : "off",
    usage: c.enabled ? "enabled" : "disabled",
    nickname: c.nickname || "",
    priority: c.priority === null ? "" : String(c.priority),
  };
}

export function sameValues(a: FormValues, b: FormValues): boolean {
  return (Object.keys(a) as (keyof FormValues)[]).every((key) => a[key] === b[key]);
}

/** The largest page count the program takes. */
export const MAX_PAGE_COUNT = U32_MAX;
/**
 * The largest priority the page sends: the program takes any signed 64-bit
 * number, but beyond this one the page's numbers are no longer exact.
 */
export const MAX_PRIORITY = Number.MAX_SAFE_INTEGER;

/** A whole number from 0 to `max` from an input's text, or null. */
export function wholeNumber(text: string, max: number): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  return Number.isInteger(n) && n >= 0 && n <= max ? n : null;
}

/** Where the price slider sits: 1 for 0 or no number, else the value kept within 1 to 30. */
export function sliderPosition(value: number): number {
  if (!Number.isFinite(value) || value === 0) return 1;
  return Math.min(30, Math.max(1, value));
}

export const PRIORITY_ERROR = "Priority must be a whole number (0 or more)";

/**
 * What saving the form sends, or the text that says why it cannot be sent.
 * An empty (or blank) nickname and an empty priority are left out, so the
 * program keeps the stored ones.
 */
export function configPatch(form: FormValues): { patch: PrinterConfigPatch } | { error: string } {
  let priority: number | null = null;
  if (form.priority !== "") {
    priority = wholeNumber(form.priority, MAX_PRIORITY);
    if (priority === null) return { error: PRIORITY_ERROR };
  }
  const patch: PrinterConfigPatch = {
    color: form.colorMode === "color",
    duplex: form.duplexMode === "on",
    single_black: form.singleBlack,
    double_black: form.doubleBlack,
    single_color: form.singleColor,
    double_color: form.doubleColor,
    disabled: form.usage === "disabled",
  };
  const nickname = form.nickname.trim();
  if (nickname !== "") patch.nickname = nickname;
  if (priority !== null) patch.priority = priority;
  return { patch };
}

/** The subtitle under a printer's name: its nickname and priority, or null when it has neither. */
export function subtitleOf(config: { nickname: string; priority: number | null }): string | null {
  const nickname = config.nickname || "";
  if (nickname === "" && config.priority === null) return null;
  return nickname + (config.priority !== null ? ` · PRIORITY ${config.priority}` : "");
}
