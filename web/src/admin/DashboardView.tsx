import type { ReactNode } from "react";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Grid from "@mui/material/Grid";
import BoltIcon from "@mui/icons-material/Bolt";
import CheckCircleOutlinedIcon from "@mui/icons-material/CheckCircleOutlined";
import HourglassEmptyIcon from "@mui/icons-material/HourglassEmpty";
import PrintOutlinedIcon from "@mui/icons-material/PrintOutlined";
import type { AgentUiState } from "../records";
import { glassPanel, paperShadow, SectionLabel, tokens, ViewFrame } from "../theme";
import { AccentBar, AccentIcon, summaryCard } from "./AccentBar";

export interface DashboardViewProps {
  /** The last agent state the shell received; null before the first answer. */
  agent: AgentUiState | null;
  /** The shell's pause switch, given the wanted value of the paused flag. */
  onTogglePause: (paused: boolean) => void;
}

const ERROR_RED = tokens.danger;
const GREY = tokens.grey;
/** The print path on this platform: cupsfilter runs on the host itself. */
const RENDERER = "cupsfilter";

/** The four stat cards: the agent's state, then its counts. */
function statCards(agent: AgentUiState | null, online: boolean, paused: boolean): StatCardProps[] {
  return [
    {
      caption: "AGENT",
      icon: <BoltIcon />,
      value: online ? "ONLINE" : paused ? "PAUSED" : "OFFLINE",
      accent: online ? tokens.green : ERROR_RED,
    },
    {
      caption: "PRINTERS",
      icon: <PrintOutlinedIcon />,
      value: `${agent?.operational_printers ?? 0}/${agent?.printers_total ?? 0}`,
      sub: "operational / total",
      accent: tokens.teal,
    },
    {
      caption: "ORDERS",
      icon: <HourglassEmptyIcon />,
      value: String(agent?.queued_orders ?? 0),
      sub: `${agent?.active_orders ?? 0} printing now`,
      accent: tokens.teal,
    },
    {
      caption: "VERIFIED JOBS",
      icon: <CheckCircleOutlinedIcon />,
      value: String(agent?.completed_jobs ?? 0),
      sub: "lifetime",
      accent: tokens.green,
    },
  ];
}

/** The agent at a glance, and the switch that pauses and resumes the print pipeline. */
export function DashboardView({ agent, onTogglePause }: DashboardViewProps) {
  const running = agent?.running === true;
  const paused = agent?.paused === true;
  const online = running && !paused;
  const synced = agent?.synced === true;
  const lastSynced = agent?.last_synced;

  return (
    <ViewFrame title="Dashboard">
      <Grid container spacing={3}>
        {statCards(agent, online, paused).map((card) => (
          <Grid key={card.caption} size={{ xs: 12, sm: 6, md: 3 }} sx={{ display: "flex" }}>
            <StatCard {...card} />
          </Grid>
        ))}

        <Grid size={{ xs: 12, md: 8 }}>
          <Box sx={{ ...glassPanel, p: "24px", boxShadow: paperShadow }}>
            <SectionLabel color={tokens.teal}>Relay Sync</SectionLabel>
            <Box
              role="group"
              aria-label="Relay Sync"
              sx={{ mt: "8px", fontFamily: tokens.fontLabel, fontSize: "14px" }}
            >
              {"Status: "}
              <Box component="b" sx={{ color: synced ? tokens.greenSoft : tokens.warning }}>
                {synced ? "SYNCED" : "PENDING / FAILING"}
              </Box>
              {lastSynced ? (
                <Box component="span" sx={{ color: tokens.muted }}>
                  {" · last tick " + new Date(lastSynced).toLocaleTimeString()}
                </Box>
              ) : null}
            </Box>
            <Box sx={{ mt: "8px", fontFamily: tokens.fontLabel, fontSize: "13px", color: tokens.muted }}>
              The agent pushes printer meta and pulls paid orders every ~7 seconds.
            </Box>
            <Button
              variant="contained"
              disabled={!running}
              onClick={() => onTogglePause(!paused)}
              sx={{
                mt: "20px",
                px: "32px",
                fontFamily: tokens.fontLabel,
                fontWeight: 700,
                textTransform: "none",
                background: `linear-gradient(90deg, ${tokens.tealSoft}, ${tokens.green})`,
                boxShadow: `0 4px 18px ${tokens.greenGlow}`,
                "&:hover": { background: `linear-gradient(90deg, ${tokens.tealHover}, ${tokens.greenSoft})` },
                "&.Mui-disabled": {
                  background: tokens.disabledBackground,
                  color: tokens.disabledText,
                  boxShadow: "none",
                },
              }}
            >
              {paused ? "Resume Pipeline" : "Pause Pipeline"}
            </Button>
          </Box>
        </Grid>

        <Grid size={{ xs: 12, md: 4 }} sx={{ display: "flex" }}>
          <Box sx={{ ...glassPanel, p: "24px", boxShadow: paperShadow, width: "100%", height: "100%" }}>
            <SectionLabel color={tokens.teal}>Session</SectionLabel>
            <InfoRow label="USER" value={agent?.scope || "—"} />
            <InfoRow label="PIPELINE" value={paused ? "Paused" : online ? "Accepting orders" : "Stopped"} />
            <InfoRow label="RENDERER" value={RENDERER} />
            <InfoRow label="TRANSPORT" value="Direct IPP" />
          </Box>
        </Grid>
      </Grid>
    </ViewFrame>
  );
}

interface StatCardProps {
  caption: string;
  icon: ReactNode;
  value: string;
  sub?: string;
  /** A six-digit hex colour: the alpha digits are appended to it. */
  accent: string;
}

function StatCard({ caption, icon, value, sub, accent }: StatCardProps) {
  const line = { fontFamily: tokens.fontLabel, fontSize: "12px", color: GREY } as const;
  return (
    // As tall as the tallest card of its row (the AGENT card has no sub-caption), its content centred.
    <Box
      component="section"
      aria-label={caption}
      sx={{
        ...summaryCard,
        p: "20px",
        width: "100%",
        display: "flex",
        flexDirection: "column",
        justifyContent: "center",
      }}
    >
      <AccentBar color={accent} glow={`${accent}59`} />
      <Box sx={{ display: "flex", alignItems: "center", gap: "16px" }}>
        <AccentIcon color={accent}>{icon}</AccentIcon>
        <Box sx={{ minWidth: 0 }}>
          <Box role="term" sx={{ ...line, fontWeight: 700, letterSpacing: "1px" }}>
            {caption}
          </Box>
          <Box
            role="definition"
            sx={{ fontFamily: tokens.fontLabel, fontSize: "24px", fontWeight: 800, color: accent }}
          >
            {value}
          </Box>
          {sub !== undefined && (
            <Box role="definition" sx={line}>
              {sub}
            </Box>
          )}
        </Box>
      </Box>
    </Box>
  );
}

function InfoRow({ label, value }: { label: string; value: string }) {
  return (
    <Box
      role="group"
      aria-label={label}
      sx={{
        display: "flex",
        justifyContent: "space-between",
        alignItems: "baseline",
        gap: "12px",
        py: "6px",
        borderBottom: `1px solid ${tokens.line}`,
      }}
    >
      <Box
        role="term"
        sx={{
          fontFamily: tokens.fontLabel,
          fontSize: "10px",
          letterSpacing: "1.5px",
          textTransform: "uppercase",
          color: GREY,
        }}
      >
        {label}
      </Box>
      <Box
        role="definition"
        sx={{
          fontFamily: tokens.fontLabel,
          fontSize: "12px",
          fontWeight: 700,
          color: tokens.teal,
          textAlign: "right",
          wordBreak: "break-all",
          minWidth: 0,
        }}
      >
        {value}
      </Box>
    </Box>
  );
}
