import { describe, expect, it } from "vitest";
import { tokens } from "../theme";
import { logLine, withNewest, type LogLine } from "./agentLog";

describe("logLine", () => {
  it.each<[string, unknown, Omit<LogLine, "key">]>([
    [
      "a whole entry",
      { time: "2025-03-04T14:05:03Z", level: "warn", message: "paper low" },
      { time: "14:05:03Z", tag: "WRN", tagColor: tokens.warning, message: "paper low" },
    ],
    [
      "ok keeps its trailing space",
      { time: "2025-03-04T14:05:03Z", level: "ok", message: "m" },
      { time: "14:05:03Z", tag: "OK ", tagColor: tokens.greenSoft, message: "m" },
    ],
    [
      "err reads as error",
      { time: "", level: "err", message: "m" },
      { time: "", tag: "ERR", tagColor: tokens.danger, message: "m" },
    ],
    [
      "a level in another case is another level",
      { time: "T", level: "INFO", message: "m" },
      { time: "", tag: "LOG", tagColor: tokens.teal, message: "m" },
    ],
    [
      "a time cut at its second T",
      { time: "2025-03-04T14:05T03Z", level: "info", message: "m" },
      { time: "14:05", tag: "INF", tagColor: tokens.teal, message: "m" },
    ],
    [
      "values that are not texts",
      { time: 5, level: ["ok"], message: 42 },
      { time: "", tag: "OK ", tagColor: tokens.greenSoft, message: "42" },
    ],
    ["an empty entry", {}, { time: "", tag: "LOG", tagColor: tokens.teal, message: "" }],
    ["no entry", null, { time: "", tag: "LOG", tagColor: tokens.teal, message: "" }],
  ])("draws %s", (_, entry, drawn) => {
    expect(logLine(entry as Parameters<typeof logLine>[0], 7)).toEqual({ key: 7, ...drawn });
  });
});

describe("withNewest", () => {
  const line = (key: number) => logLine({ message: `line ${key}` }, key);
  const keys = (lines: readonly LogLine[]) => lines.map((l) => l.key);

  it.each([
    ["an empty log", [], 3, [9]],
    ["room left", [2, 1], 3, [9, 2, 1]],
    ["a full log drops its oldest", [3, 2, 1], 3, [9, 3, 2]],
    ["a log fetched longer than kept drops all beyond", [5, 4, 3, 2, 1], 3, [9, 5, 4]],
  ])("puts the new line on top of %s", (_, before, kept, after) => {
    const lines = before.map(line);
    expect(keys(withNewest(lines, line(9), kept))).toEqual(after);
    expect(keys(lines)).toEqual(before);
  });
});
