import BoltIcon from "@mui/icons-material/Bolt";
import PrintOutlinedIcon from "@mui/icons-material/PrintOutlined";
import Box from "@mui/material/Box";
import Grid from "@mui/material/Grid";
import Skeleton from "@mui/material/Skeleton";
import type { PrinterProfile } from "../../records";
import { glassPanel, insetRow, paperShadow, tokens } from "../../theme";
import type { Notify } from "../common";
import { CounterCard } from "./CounterCard";
import { PrinterCard } from "./PrinterCard";

export function isOnline(profile: PrinterProfile): boolean {
  const state = profile.state?.printer_state;
  return state === "idle" || state === "processing";
}

/** Online printers first, each group in the order received. */
export function displayOrder(profiles: readonly PrinterProfile[]): PrinterProfile[] {
  return [...profiles.filter(isOnline), ...profiles.filter((p) => !isOnline(p))];
}

/** Two card-sized placeholders while the first load runs. */
export function PrinterSkeletons() {
  return (
    <Grid container spacing={3}>
      {[0, 1].map((i) => (
        <Grid key={i} size={{ xs: 12, md: 6 }}>
          <Skeleton
            data-testid="printer-skeleton"
            variant="rectangular"
            animation="pulse"
            height={580}
            sx={{ bgcolor: insetRow.background, borderRadius: "24px" }}
          />
        </Grid>
      ))}
    </Grid>
  );
}

function Counters({ profiles }: { profiles: readonly PrinterProfile[] }) {
  return (
    <Grid container spacing={3} sx={{ mb: "32px" }}>
      <Grid size={{ xs: 12, sm: 6 }}>
        <CounterCard
          caption="REGISTERED PRINTERS"
          icon={<PrintOutlinedIcon />}
          value={`${profiles.length} Units`}
          accent={tokens.teal}
          glow={tokens.tealGlow}
        />
      </Grid>
      <Grid size={{ xs: 12, sm: 6 }}>
        <CounterCard
          caption="ACTIVE PRINTERS"
          icon={<BoltIcon />}
          value={String(profiles.filter(isOnline).length)}
          subText={`/ ${profiles.length} online`}
          accent={tokens.green}
          glow={tokens.greenGlow}
        />
      </Grid>
    </Grid>
  );
}

function EmptyRegistry() {
  return (
    <Box sx={{ ...glassPanel, boxShadow: paperShadow, py: "64px", px: "16px", textAlign: "center" }}>
      <Box sx={{ fontSize: "16px", fontFamily: tokens.fontLabel, fontWeight: 600, color: tokens.grey }}>
        No printers registered yet — run a network scan.
      </Box>
    </Box>
  );
}

export interface PrinterGridProps {
  profiles: readonly PrinterProfile[];
  reload: () => Promise<void>;
  notify: Notify;
}

/** The counters, then a card for every printer (or the empty-registry line). */
export function PrinterGrid({ profiles, reload, notify }: PrinterGridProps) {
  return (
    <>
      <Counters profiles={profiles} />
      {profiles.length === 0 ? (
        <EmptyRegistry />
      ) : (
        <Grid container spacing={3}>
          {displayOrder(profiles).map((profile) => (
            <Grid key={profile.name} size={{ xs: 12, md: 6 }}>
              <PrinterCard data={profile} reload={reload} notify={notify} />
            </Grid>
          ))}
        </Grid>
      )}
    </>
  );
}
