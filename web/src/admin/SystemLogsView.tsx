import { memo, useEffect, useRef, useState } from "react";
import Box from "@mui/material/Box";
import { invoke } from "../bridge";
import type { AgentLogEntry } from "../records";
import { insetRow, tokens, ViewFrame } from "../theme";
import { useBridgeEvent } from "../useBridgeEvent";
import { asText } from "./common";
import { RefreshButton } from "./RefreshButton";

/** Lines kept once events arrive; a fetch shows the agent's whole copy (at most 400). */
const KEPT_LINES = 300;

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

/** A line as drawn, with a key that stays with it while newer lines push in. */
interface Line {
  key: number;
  time: string;
  level: string;
  message: string;
}

/** The time of day of an agent time stamp: the part after its first "T". */
function timeOfDay(time: string): string {
  return time.split("T")[1] ?? "";
}

/** The agent log, newest line on top, growing as the agent works. */
export function SystemLogsView() {
  const [lines, setLines] = useState<Line[]>([]);
  const nextKey = useRef(0);

  const toLine = (entry: Partial<AgentLogEntry> | null): Line => ({
    key: nextKey.current++,
    time: asText(entry?.time),
    level: asText(entry?.level),
    message: asText(entry?.message),
  });

  const fetchLogs = () => {
    invoke("get_logs").then(
      (entries) => setLines(entries.map(toLine)),
      // Nothing to tell: the lines stay as they are and the events go on.
      () => {},
    );
  };

  useEffect(() => {
    fetchLogs();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once per showing; later lines come as events
  }, []);

  useBridgeEvent<AgentLogEntry | null>("agent-log", (e) => {
    const line = toLine(e.payload);
    setLines((old) => [...old, line].slice(-KEPT_LINES));
  });

  return (
    <ViewFrame title="System Logs">
      <Box
        sx={{
          ...insetRow,
          borderRadius: "8px",
          p: "16px",
          maxHeight: "calc(100dvh - var(--appbar-h) - var(--routetabs-h) - 160px)",
          overflowY: "auto",
        }}
      >
        <Box sx={{ display: "flex", justifyContent: "flex-end", mb: "8px" }}>
          <RefreshButton label="Reload" onClick={fetchLogs} />
        </Box>
        {lines.length === 0 ? (
          <Box
            sx={{ textAlign: "center", fontFamily: tokens.fontLabel, fontSize: "12px", color: tokens.grey, py: "48px" }}
          >
            Console output stream — agent events appear here in real time.
          </Box>
        ) : (
          <Box role="log">
            {[...lines].reverse().map((line) => (
              <LogRow key={line.key} line={line} />
            ))}
          </Box>
        )}
      </Box>
    </ViewFrame>
  );
}

// A drawn line never changes, so a new line draws one row, not all of them.
const LogRow = memo(function LogRow({ line }: { line: Line }) {
  const label = { fontFamily: tokens.fontLabel, fontSize: "10px", flexShrink: 0 } as const;
  return (
    <Box
      sx={{
        display: "flex",
        alignItems: "baseline",
        gap: "10px",
        py: "4px",
        borderBottom: `1px dashed ${tokens.lineFaint}`,
      }}
    >
      <Box component="span" sx={{ ...label, color: tokens.faint }}>
        {timeOfDay(line.time)}
      </Box>
      <Box
        component="span"
        sx={{ ...label, fontWeight: 800, whiteSpace: "pre", color: LOG_LEVEL_COLORS.get(line.level) ?? tokens.teal }}
      >
        {LOG_LEVEL_TAGS.get(line.level) ?? "LOG"}
      </Box>
      <Box
        component="span"
        sx={{
          fontFamily: tokens.fontLabel,
          fontSize: "11px",
          color: tokens.logText,
          wordBreak: "break-all",
          minWidth: 0,
        }}
      >
        {line.message}
      </Box>
    </Box>
  );
});
