/**
 * What a screen shows for a rejected call: the rejection's own text, or the
 * screen's fallback when it is not a text or is empty (an empty box tells the
 * user nothing).
 */
export function rejectionText(error: unknown, fallback: string): string {
  return typeof error === "string" && error !== "" ? error : fallback;
}
