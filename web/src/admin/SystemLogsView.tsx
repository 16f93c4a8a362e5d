import { memo, startTransition, useEffect, useRef, useState } from "react";
import Box from "@mui/material/Box";
import { invoke } from "../bridge";
import type { AgentLogEntry } from "../records";
import { insetRow, styled, tokens, ViewFrame } from "../theme";
import { useBridgeEvent } from "../useBridgeEvent";
import { logLine, withNewest, type LogLine } from "./agentLog";
import { RefreshButton } from "./RefreshButton";

/** Lines kept once events arrive; a fetch shows the agent's whole copy (at most 400). */
const KEPT_LINES = 300;

/** The agent log, newest line on top, growing as the agent works. */
export function SystemLogsView() {
  const [lines, setLines] = useState<LogLine[]>([]);
  const nextKey = useRef(0);

  const toLine = (entry: Partial<AgentLogEntry> | null) => logLine(entry, nextKey.current++);

  const fetchLogs = () => {
    invoke("get_logs").then(
      // The agent's copy, oldest first. Hundreds of lines at once, drawn as a
      // transition: in slices the page may paint between, so the tab's first
      // frame is not held back for them.
      (entries) => startTransition(() => setLines(entries.map(toLine).reverse())),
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
          <LogLines role="log">
            {lines.map((line) => (
              <LogRow key={line.key} line={line} />
            ))}
          </LogLines>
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
