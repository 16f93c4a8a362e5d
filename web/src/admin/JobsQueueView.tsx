import { memo, useEffect, useId, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import Box from "@mui/material/Box";
import Chip from "@mui/material/Chip";
import { invoke } from "../bridge";
import { describeValue } from "../crash";
import type { CentralOrder, OrderRecord } from "../records";
import { glassPanel, listRow, SectionHeading, tokens, ViewFrame } from "../theme";
import { useBridgeEvent } from "../useBridgeEvent";
import { coalesce, type Coalesced } from "./coalesce";
import { asText, localDateTime, rupees, serviceDateTime, type Notify } from "./common";
import { RefreshButton } from "./RefreshButton";
import { WindowedList } from "./WindowedList";

const GREY = tokens.grey;

/** Chip colour of an order status, by exact value. */
export const STATUS_COLORS: ReadonlyMap<string, string> = new Map([
  ["completed", tokens.green],
  ["failed", tokens.danger],
  ["cancelled", tokens.danger],
  ["printing", tokens.warning],
  ["accepted", tokens.teal],
  ["queued", tokens.teal],
  ["waiting", GREY],
]);

function statusColor(status: unknown): string {
  return (typeof status === "string" && STATUS_COLORS.get(status)) || GREY;
}

// Every row is one height (its two lines never wrap), so the lists draw only
// the rows that show.
const ROW_HEIGHT = 60;
const ROW_GAP = 8;
const LIST_HEIGHT = 420;
const OVERSCAN = 5;
/** The local rows asked for at a time: those drawn, and OVERSCAN more on each side. */
const WINDOW_ROWS = Math.ceil(LIST_HEIGHT / (ROW_HEIGHT + ROW_GAP)) + 4 * OVERSCAN;

/** What a local row shows of its order. */
interface LocalRow {
  id: string;
  status: unknown;
  detail: string;
  created: number;
}

/** The part of the local pipeline the view holds: rows offset to offset + rows.length of total. */
interface LocalPart {
  total: number;
  offset: number;
  rows: LocalRow[];
}

/** "1/3 files", then the printer and the failure when there are any. */
function localFileLine(order: OrderRecord): string {
  const files = order.files ?? [];
  let line = `${files.filter((f) => f.done === true).length}/${files.length} files`;
  if (order.last_printer) line += ` · ${asText(order.last_printer)}`;
  if (order.fail_reason) line += ` · ${asText(order.fail_reason)}`;
  return line;
}

function localRow(order: OrderRecord): LocalRow {
  return { id: asText(order.order_id), status: order.status, detail: localFileLine(order), created: order.created_at };
}

function samePart(a: LocalPart, b: LocalPart): boolean {
  return (
    a.total === b.total &&
    a.offset === b.offset &&
    a.rows.length === b.rows.length &&
    a.rows.every((r, i) => {
      const s = b.rows[i];
      return r.id === s.id && r.status === s.status && r.detail === s.detail && r.created === s.created;
    })
  );
}

function serverNameLine(order: CentralOrder): string {
  return (asText(order.name) || "—") + (order.pay_status === "paid" ? " · paid" : "");
}

/** The local pipeline and the central service's orders, side by side. Drawn
 * anew only for its own changes, not for the shell's (a banner, the agent
 * state). */
export const JobsQueueView = memo(function JobsQueueView({ notify }: { notify: Notify }) {
  const [local, setLocal] = useState<LocalPart>({ total: 0, offset: 0, rows: [] });
  const [server, setServer] = useState<CentralOrder[]>([]);
  const [serverLoading, setServerLoading] = useState(true);

  // The local list is fetched a window at a time: the rows drawn, with a
  // margin. One fetch runs at a time; log lines and scrolling meanwhile give
  // one more after it, for the rows drawn by then. An answer equal to what
  // is shown changes nothing, so the rows are not drawn again.
  const shown = useRef(local);
  const drawn = useRef({ first: 0, end: 0 });
  const latestNotify = useRef(notify);
  useLayoutEffect(() => {
    latestNotify.current = notify;
  });
  const localFetch = useRef<Coalesced | null>(null);
  const fetchLocal = () => localFetch.current?.request();

  const loadLocal = () => {
    const offset = Math.max(0, drawn.current.first - OVERSCAN);
    return invoke("local_orders", { offset, limit: WINDOW_ROWS }).then(
      (answer) => {
        const part = { total: answer.total, offset: answer.offset, rows: answer.orders.map(localRow) };
        if (samePart(part, shown.current)) return;
        shown.current = part;
        setLocal(part);
      },
      // A failure is reported even when the view has gone meanwhile.
      (e: unknown) => latestNotify.current(false, describeValue(e)),
    );
  };

  const onLocalRange = (first: number, end: number) => {
    drawn.current = { first, end };
    const part = shown.current;
    if (first < part.offset || Math.min(end, part.total) > part.offset + part.rows.length) fetchLocal();
  };

  const fetchServer = () => {
    setServerLoading(true);
    invoke("central_orders")
      .then(setServer, (e: unknown) => notify(false, describeValue(e)))
      .finally(() => setServerLoading(false));
  };

  useEffect(() => {
    const fetches = coalesce(loadLocal);
    localFetch.current = fetches;
    fetches.request();
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the first load: the loading flag is set as the call goes out
    fetchServer();
    return () => {
      fetches.stop();
      localFetch.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once per showing: the fetches are new functions at every drawing
  }, []);

  // Every agent log line may mean an order moved on.
  useBridgeEvent("agent-log", fetchLocal);

  const localRowAt = (index: number, style: CSSProperties) => {
    const row = local.rows[index - local.offset];
    if (!row) return <PendingRow style={style} />;
    return (
      <OrderRow
        style={style}
        id={row.id}
        status={row.status}
        detail={row.detail}
        time={row.created ? localDateTime(new Date(row.created)) : ""}
      />
    );
  };

  const serverRowAt = (index: number, style: CSSProperties) => {
    const order = server[index];
    return (
      <OrderRow
        style={style}
        id={asText(order.order_id)}
        status={order.job_status}
        outlined
        amount={typeof order.cost === "number" ? rupees(order.cost) : undefined}
        detail={serverNameLine(order)}
        time={serviceDateTime(order.created_at)}
      />
    );
  };

  return (
    <ViewFrame title="Jobs Queue">
      <Box
        sx={{
          display: "grid",
          gridTemplateColumns: "repeat(auto-fit, minmax(340px, 1fr))",
          gap: "24px",
          alignItems: "start",
        }}
      >
        <Panel
          title={`Print Pipeline (${local.total})`}
          action={<RefreshButton label="Refresh" onClick={fetchLocal} />}
          empty={local.total === 0 ? "No orders in the local pipeline." : null}
        >
          <Rows count={local.total} row={localRowAt} onRange={onLocalRange} />
        </Panel>
        <Panel
          title={`Server Orders (${server.length})`}
          action={<RefreshButton label="Refresh" onClick={fetchServer} busy={serverLoading} />}
          empty={server.length > 0 ? null : serverLoading ? "Loading…" : "No orders returned by central."}
        >
          <Rows count={server.length} row={serverRowAt} />
        </Panel>
      </Box>
    </ViewFrame>
  );
});

interface RowsProps {
  count: number;
  row: (index: number, style: CSSProperties) => ReactNode;
  onRange?: (first: number, end: number) => void;
}

function Rows({ count, row, onRange }: RowsProps) {
  return (
    <WindowedList
      count={count}
      rowHeight={ROW_HEIGHT}
      gap={ROW_GAP}
      maxHeight={LIST_HEIGHT}
      overscan={OVERSCAN}
      row={row}
      onRange={onRange}
    />
  );
}

interface PanelProps {
  title: string;
  action: ReactNode;
  /** The line shown in place of the rows, or null to show the rows. */
  empty: string | null;
  children: ReactNode;
}

function Panel({ title, action, empty, children }: PanelProps) {
  const headingId = useId();
  return (
    <Box component="section" aria-labelledby={headingId} sx={{ ...glassPanel, p: "20px", minWidth: 0 }}>
      <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: "8px" }}>
        <SectionHeading size="13px" component="h3" id={headingId}>
          {title}
        </SectionHeading>
        {action}
      </Box>
      <Box sx={{ mt: "12px" }}>
        {empty !== null ? (
          <Box sx={{ textAlign: "center", fontFamily: tokens.fontLabel, fontSize: "12px", color: GREY, py: "48px" }}>
            {empty}
          </Box>
        ) : (
          children
        )}
      </Box>
    </Box>
  );
}

/** A row whose order has not come yet (scrolled to faster than it was fetched). */
function PendingRow({ style }: { style: CSSProperties }) {
  return <Box role="listitem" aria-busy="true" style={style} sx={listRow} />;
}

interface OrderRowProps {
  style: CSSProperties;
  id: string;
  status: unknown;
  detail: string;
  time: string;
  /** The server list's chips carry an outline. */
  outlined?: boolean;
  amount?: string;
}

const oneLine = { whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" } as const;

function OrderRow({ style, id, status, detail, time, outlined = false, amount }: OrderRowProps) {
  const color = statusColor(status);
  return (
    <Box role="listitem" style={style} sx={listRow}>
      <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: "8px", height: "20px" }}>
        <Box sx={{ fontFamily: tokens.fontLabel, fontSize: "12px", color: tokens.white, ...oneLine, minWidth: 0 }}>
          {id}
        </Box>
        <Box sx={{ display: "flex", alignItems: "center", flexShrink: 0 }}>
          <Chip
            size="small"
            label={asText(status).toUpperCase()}
            sx={{
              height: "20px",
              fontFamily: tokens.fontLabel,
              fontSize: "0.62rem",
              fontWeight: 700,
              color,
              background: `${color}14`,
              border: outlined ? `1px solid ${color}66` : "none",
            }}
          />
          {amount !== undefined && (
            <Box
              component="span"
              sx={{
                ml: "4px",
                fontFamily: tokens.fontLabel,
                fontSize: "11px",
                fontWeight: 700,
                color: tokens.greenSoft,
              }}
            >
              {amount}
            </Box>
          )}
        </Box>
      </Box>
      <Box
        sx={{
          display: "flex",
          alignItems: "baseline",
          justifyContent: "space-between",
          gap: "8px",
          mt: "4px",
          height: "14px",
          lineHeight: "14px",
        }}
      >
        {/* One line, so that every row has one height; the whole line shows on hover. */}
        <Box
          title={detail}
          sx={{ fontFamily: tokens.fontLabel, fontSize: "10px", color: GREY, minWidth: 0, ...oneLine }}
        >
          {detail}
        </Box>
        <Box sx={{ fontFamily: tokens.fontLabel, fontSize: "9px", color: tokens.faint, flexShrink: 0 }}>{time}</Box>
      </Box>
    </Box>
  );
}
