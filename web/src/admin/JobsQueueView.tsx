import { useEffect, useState, type ReactNode } from "react";
import Box from "@mui/material/Box";
import Chip from "@mui/material/Chip";
import { invoke } from "../bridge";
import { describeValue } from "../crash";
import type { CentralOrder, OrderRecord } from "../records";
import { glassPanel, listRow, SectionHeading, tokens, ViewFrame } from "../theme";
import { useBridgeEvent } from "../useBridgeEvent";
import { asText, localDateTime, rupees, serviceDateTime, type Notify } from "./common";
import { RefreshButton } from "./RefreshButton";

const GREY = "#9CA3AF";

/** Chip colour of an order status, by exact value. */
export const STATUS_COLORS: ReadonlyMap<string, string> = new Map([
  ["completed", tokens.green],
  ["failed", "#ff4d4d"],
  ["cancelled", "#ff4d4d"],
  ["printing", "#ffb020"],
  ["accepted", tokens.teal],
  ["queued", tokens.teal],
  ["waiting", GREY],
]);

function statusColor(status: unknown): string {
  return (typeof status === "string" && STATUS_COLORS.get(status)) || GREY;
}

/** "1/3 files", then the printer and the failure when there are any. */
function localFileLine(order: OrderRecord): string {
  const files = order.files ?? [];
  let line = `${files.filter((f) => f.done === true).length}/${files.length} files`;
  if (order.last_printer) line += ` · ${asText(order.last_printer)}`;
  if (order.fail_reason) line += ` · ${asText(order.fail_reason)}`;
  return line;
}

function serverNameLine(order: CentralOrder): string {
  return (asText(order.name) || "—") + (order.pay_status === "paid" ? " · paid" : "");
}

/** The local pipeline and the central service's orders, side by side. */
export function JobsQueueView({ notify }: { notify: Notify }) {
  const [local, setLocal] = useState<OrderRecord[]>([]);
  const [server, setServer] = useState<CentralOrder[]>([]);
  const [serverLoading, setServerLoading] = useState(true);

  const fetchLocal = () => {
    // A failure is reported even when the view has gone meanwhile.
    invoke<OrderRecord[]>("local_orders").then(setLocal, (e: unknown) => notify(false, describeValue(e)));
  };

  const fetchServer = () => {
    setServerLoading(true);
    invoke<CentralOrder[]>("central_orders")
      .then(setServer, (e: unknown) => notify(false, describeValue(e)))
      .finally(() => setServerLoading(false));
  };

  useEffect(() => {
    fetchLocal();
    fetchServer();
  }, []);

  // Every agent log line may mean an order moved on.
  useBridgeEvent("agent-log", fetchLocal);

  return (
    <ViewFrame title="Jobs Queue">
      <Box sx={{ display: "grid", gridTemplateColumns: "repeat(auto-fit, minmax(340px, 1fr))", gap: "24px", alignItems: "start" }}>
        <Panel
          title={`Print Pipeline (${local.length})`}
          action={<RefreshButton label="Refresh" onClick={fetchLocal} />}
          empty={local.length === 0 ? "No orders in the local pipeline." : null}
        >
          {local.map((order, i) => (
            <OrderRow
              key={i}
              id={asText(order.order_id)}
              status={order.status}
              detail={localFileLine(order)}
              time={order.created_at ? localDateTime(new Date(order.created_at)) : ""}
            />
          ))}
        </Panel>
        <Panel
          title={`Server Orders (${server.length})`}
          action={<RefreshButton label="Refresh" onClick={fetchServer} busy={serverLoading} />}
          empty={server.length > 0 ? null : serverLoading ? "Loading…" : "No orders returned by central."}
        >
          {server.map((order, i) => (
            <OrderRow
              key={i}
              id={asText(order.order_id)}
              status={order.job_status}
              outlined
              amount={typeof order.cost === "number" ? rupees(order.cost) : undefined}
              detail={serverNameLine(order)}
              time={serviceDateTime(order.created_at)}
            />
          ))}
        </Panel>
      </Box>
    </ViewFrame>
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
  return (
    <Box component="section" sx={{ ...glassPanel, p: "20px", minWidth: 0 }}>
      <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: "8px" }}>
        <SectionHeading size="13px" component="h3">
          {title}
        </SectionHeading>
        {action}
      </Box>
      <Box sx={{ mt: "12px" }}>
        {empty !== null ? (
          <Box sx={{ textAlign: "center", fontFamily: tokens.fontLabel, fontSize: "12px", color: GREY, py: "48px" }}>{empty}</Box>
        ) : (
          <Box role="list" sx={{ display: "flex", flexDirection: "column", gap: "8px", maxHeight: "420px", overflowY: "auto" }}>
            {children}
          </Box>
        )}
      </Box>
    </Box>
  );
}

interface OrderRowProps {
  id: string;
  status: unknown;
  detail: string;
  time: string;
  /** The server list's chips carry an outline. */
  outlined?: boolean;
  amount?: string;
}

function OrderRow({ id, status, detail, time, outlined = false, amount }: OrderRowProps) {
  const color = statusColor(status);
  return (
    <Box role="listitem" sx={listRow}>
      <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: "8px" }}>
        <Box sx={{ fontFamily: tokens.fontLabel, fontSize: "12px", color: "#fff", whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis", minWidth: 0 }}>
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
            <Box component="span" sx={{ ml: "4px", fontFamily: tokens.fontLabel, fontSize: "11px", fontWeight: 700, color: tokens.greenSoft }}>
              {amount}
            </Box>
          )}
        </Box>
      </Box>
      <Box sx={{ display: "flex", alignItems: "baseline", justifyContent: "space-between", gap: "8px", mt: "4px" }}>
        <Box sx={{ fontFamily: tokens.fontLabel, fontSize: "10px", color: GREY, minWidth: 0, wordBreak: "break-word" }}>{detail}</Box>
        <Box sx={{ fontFamily: tokens.fontLabel, fontSize: "9px", color: tokens.faint, flexShrink: 0 }}>{time}</Box>
      </Box>
    </Box>
  );
}
