import { describeValue } from "../crash";
import { parseServiceDate } from "./serviceDate";

/** The shell's toast: `ok` true gives the success look, false the error look. */
export type Notify = (ok: boolean, msg: string) => void;

/**
 * A value from outside as display text: a text unchanged, nothing for null or
 * absent, anything else in its text form (never an object React cannot draw).
 */
export function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return "";
  return describeValue(value);
}

/** An amount of money: "₹", two decimals, a point, no digit grouping. */
export function rupees(amount: number): string {
  return `₹${amount.toFixed(2)}`;
}

/** Local date and time in the page's locale; empty for a time that is not valid. */
export function localDateTime(date: Date): string {
  return Number.isNaN(date.getTime()) ? "" : date.toLocaleString();
}

/**
 * A date text of the central service as local date and time; empty when it
 * is absent or not a strict ISO 8601 text, in every script engine alike.
 */
export function serviceDateTime(text: string | null | undefined): string {
  const time = typeof text === "string" ? parseServiceDate(text) : null;
  return time === null ? "" : localDateTime(new Date(time));
}
