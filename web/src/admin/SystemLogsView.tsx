import { memo, useEffect, useRef, useState } from "react";
import Box from "@mui/material/Box";
import { invoke } from "../bridge";
import type { AgentLogEntry } from "../records";
import { insetRow, styled, tokens, ViewFrame } from "../theme";
import { useBridgeEvent } from "../useBridgeEvent";
import { logLine, withNewest, type LogLine } from "./agentLog";
import { useDrawnInSteps } from "./drawnInSteps";
import { RefreshButton } from "./RefreshButton";

/** Lines kept once events arrive; a fetch shows the agent's whole copy (at most 400). */
const KEPT_LINES = 300;

/**
 * The rows of a fetched log drawn first: more than its box shows on a tall
 * screen (a row is at least 25 px high). Each commit after draws twice as many.
 */
const FIRST_ROWS = 50;

/** The agent log, newest line on top, growing as the agent works. */
export function SystemLogsView() {
  const [lines, setLines] = useState<LogLine[]>([]);
  // Each fetched log is a list of its own, drawn in steps from the top.
  const [fetches, setFetches] = useState(0);
  const nextKey = useRef(0);

  const toLine = (entry: Partial<AgentLogEntry> | null) => logLine(entry, nextKey.current++);

  const fetchLogs = () => {
    invoke("get_logs").then(
      // The agent's copy comes oldest first.
      (entries) => {
        setLines(entries.map(toLine).reverse());
        setFetches((n) => n + 1);
      },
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
    setLines((old) => withNewest(old, line, KEPT_LINES));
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
          <LogList key={fetches} lines={lines} />
        )}
      </Box>
    </ViewFrame>
  );
}

// The rows' look is one style sheet on the list, and the rows plain elements:
// a full log is 400 rows, and as styled parts (each one's style worked out
// and looked up as it is drawn) they took some 90 ms of script to draw on two
// cores, against some 25 ms as plain elements.
const LogLines = styled("div")({
  "& .log-row": {
    display: "flex",
    alignItems: "baseline",
    gap: "10px",
    paddingTop: "4px",
    paddingBottom: "4px",
    borderBottom: `1px dashed ${tokens.lineFaint}`,
  },
  "& .log-time, & .log-tag": { fontFamily: tokens.fontLabel, fontSize: "10px", flexShrink: 0 },
  "& .log-time": { color: tokens.faint },
  "& .log-tag": { fontWeight: 800, whiteSpace: "pre" },
  "& .log-message": {
    fontFamily: tokens.fontLabel,
    fontSize: "11px",
    color: tokens.logText,
    wordBreak: "break-all",
    minWidth: 0,
  },
});

/**
 * The lines, newest on top. A fetched log is hundreds of lines at once: the
 * rows of a screen come first and the others in a few steps after them, as
 * their style and layout (some 60 ms for 400 rows on two cores) would
 * otherwise hold up the tab's first frames. All of them stay in the page.
 */
function LogList({ lines }: { lines: readonly LogLine[] }) {
  const drawn = useDrawnInSteps(lines.length, FIRST_ROWS);
  return (
    <LogLines role="log">
      {lines.slice(0, drawn).map((line) => (
        <LogRow key={line.key} line={line} />
      ))}
    </LogLines>
  );
}

// A drawn line never changes, so a new line draws one row, not all of them.
const LogRow = memo(function LogRow({ line }: { line: LogLine }) {
  return (
    <div className="log-row">
      <span className="log-time">{line.time}</span>
      <span className="log-tag" style={{ color: line.tagColor }}>
        {line.tag}
      </span>
      <span className="log-message">{line.message}</span>
    </div>
  );
});
