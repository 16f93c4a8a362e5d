import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import BoltIcon from "@mui/icons-material/Bolt";
import PrintIcon from "@mui/icons-material/Print";
import PrintOutlinedIcon from "@mui/icons-material/PrintOutlined";
import RefreshIcon from "@mui/icons-material/Refresh";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Grid from "@mui/material/Grid";
import Skeleton from "@mui/material/Skeleton";
import { invoke } from "../bridge";
import { describeValue } from "../crash";
import type { PrinterProfile } from "../records";
import { glassPanel, tokens } from "../theme";
import { AccentBar, AccentIcon, summaryCard } from "./AccentBar";
import type { Notify } from "./common";
import { PrinterCard } from "./machines/PrinterCard";
import { TestPrintPanel } from "./machines/TestPrintPanel";

export interface MachinesViewProps {
  /** The admin shell's toast. */
  notify: Notify;
}

function isOnline(profile: PrinterProfile): boolean {
  const state = profile.state?.printer_state;
  return state === "idle" || state === "processing";
}

/** Online printers first, each group in the order received. */
function displayOrder(profiles: readonly PrinterProfile[]): PrinterProfile[] {
  return [...profiles.filter(isOnline), ...profiles.filter((p) => !isOnline(p))];
}

interface CounterCardProps {
  caption: string;
  icon: ReactNode;
  value: string;
  subText?: string;
  accent: string;
  glow: string;
}

function CounterCard({ caption, icon, value, subText, accent, glow }: CounterCardProps) {
  return (
    <Box sx={{ ...summaryCard, padding: "20px" }}>
      <AccentBar color={accent} glow={glow} />
      <Box sx={{ display: "flex", alignItems: "center", gap: "20px" }}>
        <AccentIcon color={accent}>{icon}</AccentIcon>
        <Box>
          <Box sx={{ fontSize: "12px", fontFamily: tokens.fontLabel, fontWeight: 700, letterSpacing: "1px", color: "#9CA3AF" }}>
            {caption}
          </Box>
          <Box sx={{ fontSize: "24px", fontFamily: tokens.fontLabel, fontWeight: 800, color: "#fff" }}>
            {value}
            {subText !== undefined && (
              <Box component="span" sx={{ fontSize: "0.85rem", fontWeight: 500, color: "#9CA3AF" }}>
                {` ${subText}`}
              </Box>
            )}
          </Box>
        </Box>
      </Box>
    </Box>
  );
}

const headerButton = { fontFamily: tokens.fontLabel, fontWeight: 700, textTransform: "none" } as const;

/** The MACHINES tab: the printer registry as cards, the network scan, the state refresh and the test print. */
export function MachinesView({ notify }: MachinesViewProps) {
  const [profiles, setProfiles] = useState<PrinterProfile[]>([]);
  const [loading, setLoading] = useState(true);
  const [scanning, setScanning] = useState(false);
  const [querying, setQuerying] = useState(false);

  // The shell may hand a new notify at any drawing; the callbacks below stay.
  const notifyRef = useRef(notify);
  useLayoutEffect(() => {
    notifyRef.current = notify;
  });

  const load = useCallback(async (silent: boolean) => {
    try {
      setProfiles(await invoke("list_printer_profiles"));
    } catch (e) {
      if (silent) console.error("Reloading the printer profiles failed:", e);
      else notifyRef.current(false, describeValue(e));
    } finally {
      setLoading(false);
    }
  }, []);
  const reload = useCallback(() => load(true), [load]);

  useEffect(() => {
    void load(false);
  }, [load]);

  // A scan and a state refresh each answer with the whole registry.
  const update = async (
    cmd: "sync_printer_profiles" | "refresh_printer_states",
    setBusy: (busy: boolean) => void,
    successText: (list: PrinterProfile[]) => string,
    failurePrefix: string,
  ) => {
    setBusy(true);
    try {
      const list = await invoke(cmd);
      setProfiles(list);
      notify(true, successText(list));
    } catch (e) {
      notify(false, failurePrefix + describeValue(e));
    } finally {
      setBusy(false);
    }
  };
  const scan = () =>
    update(
      "sync_printer_profiles",
      setScanning,
      (list) => `Profile sync complete — ${list.length} printer(s) known`,
      "Scan failed: ",
    );
  const refreshStates = () =>
    update("refresh_printer_states", setQuerying, () => "Live printer states refreshed", "Refresh failed: ");

  const activeCount = profiles.filter(isOnline).length;

  return (
    <Box
      sx={{
        padding: { xs: "24px", sm: "32px", md: "40px" },
        maxWidth: "1500px",
        mx: "auto",
        color: "#F3F4F6",
      }}
    >
      <Box
        sx={{
          ...glassPanel,
          padding: "24px",
          mb: "32px",
          display: "flex",
          flexDirection: { xs: "column", sm: "row" },
          alignItems: { xs: "flex-start", sm: "center" },
          justifyContent: "space-between",
          gap: "20px",
        }}
      >
        <Box
          component="h2"
          sx={{
            m: 0,
            fontFamily: tokens.fontLabel,
            fontWeight: 800,
            letterSpacing: "1px",
            color: "#FFFFFF",
            fontSize: { xs: "1.4rem", sm: "2rem" },
          }}
        >
          Tolvaske Machine Control
        </Box>
        <Box sx={{ display: "flex", flexWrap: "wrap", gap: "12px" }}>
          <Button
            variant="contained"
            startIcon={<PrintIcon />}
            disabled={scanning}
            onClick={scan}
            sx={{ ...headerButton, color: "#fff", background: `linear-gradient(90deg, ${tokens.tealSoft}, ${tokens.green})` }}
          >
            {scanning ? "Scanning…" : "Scan Network"}
          </Button>
          <Button
            variant="outlined"
            startIcon={<RefreshIcon />}
            disabled={querying}
            onClick={refreshStates}
            sx={{ ...headerButton, color: tokens.teal, borderColor: tokens.line }}
          >
            {querying ? "Querying…" : "Refresh States"}
          </Button>
        </Box>
      </Box>

      {loading ? (
        <Grid container spacing={3}>
          {[0, 1].map((i) => (
            <Grid key={i} size={{ xs: 12, md: 6 }}>
              <Skeleton
                data-testid="printer-skeleton"
                variant="rectangular"
                animation="pulse"
                height={580}
                sx={{ bgcolor: "rgba(10,12,16,.45)", borderRadius: "24px" }}
              />
            </Grid>
          ))}
        </Grid>
      ) : (
        <>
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
                value={String(activeCount)}
                subText={`/ ${profiles.length} online`}
                accent={tokens.green}
                glow={tokens.greenGlow}
              />
            </Grid>
          </Grid>
          {profiles.length === 0 ? (
            <Box sx={{ ...glassPanel, boxShadow: 1, py: "64px", px: "16px", textAlign: "center" }}>
              <Box sx={{ fontSize: "16px", fontFamily: tokens.fontLabel, fontWeight: 600, color: "#9CA3AF" }}>
                No printers registered yet — run a network scan.
              </Box>
            </Box>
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
      )}

      <TestPrintPanel profiles={profiles} notify={notify} />
    </Box>
  );
}
