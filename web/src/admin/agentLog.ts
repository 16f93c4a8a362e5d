import type { AgentLogEntry } from "../records";
import { tokens } from "../theme";
import { asText } from "./common";

export const LOG_LEVEL_TAGS: ReadonlyMap<string, string> = new Map([
  ["ok", "OK "],
  ["info", "INF"],
  ["warn", "WRN"],
  ["error", "ERR"],
  ["err", "ERR"],
]);

export const LOG_LEVEL_COLORS: ReadonlyMap<string, string> = new Map([
  ["ok", tokens.greenSoft],
  ["info", tokens.teal],
  ["warn", tokens.warning],
  ["error", tokens.danger],
  ["err", tokens.danger],
]);

/**
 * An agent log line as drawn: its texts worked out once, when it arrives, and
 * a key that stays with it while newer lines push in.
 */
export interface LogLine {
  key: number;
  /** The time of day: the part of the agent's time stamp after its first "T". */
  time: string;
  /** Three letters for the level ("LOG" for another level). */
  tag: string;
  tagColor: string;
  message: string;
}

/** An agent log entry (a value from outside, possibly broken) as drawn. */
export function logLine(entry: Partial<AgentLogEntry> | null, key: number): LogLine {
  const level = asText(entry?.level);
  return {
    key,
    time: asText(entry?.time).split("T")[1] ?? "",
    tag: LOG_LEVEL_TAGS.get(level) ?? "LOG",
    tagColor: LOG_LEVEL_COLORS.get(level) ?? tokens.teal,
    message: asText(entry?.message),
  };
}

/** `lines` (newest first) with `line` on top, no more than `kept` of them. */
export function withNewest(lines: readonly LogLine[], line: LogLine, kept: number): LogLine[] {
  return [line, ...lines.slice(0, kept - 1)];
}
