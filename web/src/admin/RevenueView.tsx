import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import Box from "@mui/material/Box";
import Chip from "@mui/material/Chip";
import Grid from "@mui/material/Grid";
import { invoke } from "../bridge";
import { describeValue } from "../crash";
import type { CentralOrder } from "../records";
import { glassPanel, insetRow, listRow, SectionHeading, tokens, ViewFrame } from "../theme";
import { AccentBar, summaryCard } from "./AccentBar";
import { asText, localDateTime, rupees, type Notify } from "./common";
import { RefreshButton } from "./RefreshButton";
import { revenueFigures, wholeRupees, type Tally, type Transaction, type WeekDay } from "./revenue/revenue";

export interface RevenueViewProps {
  /** The admin shell's toast. */
  notify: Notify;
}

const label = { fontFamily: tokens.fontLabel, color: tokens.grey } as const;

function SummaryCard({ caption, tally, accent }: { caption: string; tally: Tally; accent: string }) {
  return (
    <Box component="section" aria-label={caption} sx={{ ...summaryCard, padding: "24px" }}>
      <AccentBar color={accent} glow={`${accent}59`} />
      <Box sx={{ ...label, fontSize: "12px", fontWeight: 700, letterSpacing: "1.5px" }}>{caption}</Box>
      <Box sx={{ mt: "4px", fontFamily: tokens.fontLabel, fontSize: "34px", fontWeight: 800, color: tokens.greenSoft }}>
        {rupees(tally.amount)}
      </Box>
      <Box sx={{ ...label, fontSize: "12px" }}>{`${tally.count} orders collected`}</Box>
    </Box>
  );
}

function DayBox({ day }: { day: WeekDay }) {
  const weekday = new Date(day.start).toLocaleDateString(undefined, { weekday: "short" }).toUpperCase();
  return (
    <Box
      data-testid="week-day"
      aria-current={day.isToday ? "date" : undefined}
      sx={{
        ...insetRow,
        flex: "1 1 0",
        minWidth: "96px",
        borderRadius: "8px",
        padding: "12px 10px",
        textAlign: "center",
        border: `1px solid ${day.isToday ? tokens.green : tokens.line}`,
        boxShadow: day.isToday ? `0 0 16px ${tokens.greenGlow}` : "none",
      }}
    >
      <Box sx={{ ...label, fontSize: "10px", letterSpacing: "1.5px" }}>{weekday}</Box>
      <Box
        sx={{
          fontFamily: tokens.fontLabel,
          fontSize: "18px",
          fontWeight: 800,
          color: day.amount > 0 ? tokens.greenSoft : tokens.faint,
        }}
      >
        {wholeRupees(day.amount)}
      </Box>
      <Box sx={{ ...label, fontSize: "9px" }}>{`${day.count} orders`}</Box>
    </Box>
  );
}

function TransactionRow({ transaction: { order, time } }: { transaction: Transaction }) {
  const oneLine = { whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" } as const;
  return (
    <Box
      data-testid="transaction"
      sx={{ ...listRow, display: "flex", alignItems: "center", justifyContent: "space-between", gap: "10px" }}
    >
      <Box sx={{ minWidth: 0 }}>
        <Box sx={{ ...oneLine, fontFamily: tokens.fontLabel, fontSize: "12px", color: tokens.white }}>
          {order.name || order.order_id}
        </Box>
        <Box sx={{ ...oneLine, ...label, fontSize: "10px" }}>{order.order_id}</Box>
      </Box>
      <Box sx={{ flexShrink: 0, display: "flex", alignItems: "center", gap: "8px" }}>
        <Chip
          label={asText(order.job_status).toUpperCase()}
          sx={{
            height: "20px",
            fontFamily: tokens.fontLabel,
            fontSize: "0.6rem",
            fontWeight: 700,
            color: tokens.grey,
            border: "none",
          }}
        />
        <Box sx={{ fontFamily: tokens.fontLabel, fontSize: "9px", color: tokens.faint }}>
          {time === 0 ? "" : localDateTime(new Date(time))}
        </Box>
        <Box
          sx={{
            width: "64px",
            textAlign: "right",
            fontFamily: tokens.fontLabel,
            fontSize: "12px",
            fontWeight: 800,
            color: tokens.greenSoft,
          }}
        >
          {order.cost === null || order.cost === undefined ? "—" : rupees(order.cost)}
        </Box>
      </Box>
    </Box>
  );
}

/** The REVENUE & TXN tab: what the paid and refunded orders of this location cost, by day and in all. */
export function RevenueView({ notify }: RevenueViewProps) {
  // Taken once: every figure reckons from this visit's midnight, also after a refresh.
  const [referenceTime] = useState(() => Date.now());
  const [orders, setOrders] = useState<CentralOrder[]>([]);
  const [loading, setLoading] = useState(true);

  const notifyRef = useRef(notify);
  useLayoutEffect(() => {
    notifyRef.current = notify;
  });

  const fetchOrders = useCallback(async () => {
    setLoading(true);
    try {
      setOrders(await invoke("central_orders"));
    } catch (e) {
      notifyRef.current(false, describeValue(e));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the first load, from the central service
    void fetchOrders();
  }, [fetchOrders]);

  const figures = useMemo(() => revenueFigures(orders, referenceTime), [orders, referenceTime]);

  return (
    <ViewFrame title="Revenue & Transactions">
      <Grid container spacing={3} sx={{ mb: "32px" }}>
        <Grid size={{ xs: 12, sm: 4 }}>
          <SummaryCard caption="TODAY" tally={figures.today} accent={tokens.green} />
        </Grid>
        <Grid size={{ xs: 12, sm: 4 }}>
          <SummaryCard caption="LAST 7 DAYS" tally={figures.lastSevenDays} accent={tokens.teal} />
        </Grid>
        <Grid size={{ xs: 12, sm: 4 }}>
          <SummaryCard caption="ALL TIME" tally={figures.allTime} accent={tokens.tealSoft} />
        </Grid>
      </Grid>

      <Box component="section" aria-label="This Week" sx={{ ...glassPanel, padding: "20px", mb: "32px" }}>
        <SectionHeading size="13px">This Week</SectionHeading>
        <Box sx={{ mt: "14px", display: "flex", gap: "10px", overflowX: "auto" }}>
          {figures.week.map((day) => (
            <DayBox key={day.start} day={day} />
          ))}
        </Box>
      </Box>

      <Box component="section" aria-label="Transactions" sx={{ ...glassPanel, padding: "20px" }}>
        <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: "10px" }}>
          <SectionHeading size="13px">{`Transactions (${figures.countedTotal})`}</SectionHeading>
          <RefreshButton label="Refresh" onClick={() => void fetchOrders()} busy={loading} />
        </Box>
        <Box sx={{ mt: "14px" }}>
          {figures.countedTotal === 0 ? (
            <Box sx={{ ...label, fontSize: "12px", textAlign: "center", py: "48px" }}>No paid transactions yet.</Box>
          ) : (
            <Box sx={{ display: "flex", flexDirection: "column", gap: "8px", maxHeight: "380px", overflowY: "auto" }}>
              {figures.transactions.map((transaction, index) => (
                <TransactionRow key={index} transaction={transaction} />
              ))}
            </Box>
          )}
        </Box>
      </Box>
    </ViewFrame>
  );
}
