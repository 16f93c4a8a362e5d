import { useCallback, useEffect, useState } from "react";
import Box from "@mui/material/Box";
import { ThemeProvider } from "@mui/material/styles";
import { invoke } from "../bridge";
import { describeValue } from "../crash";
import type { AgentLogEntry, AgentUiState, AuthState, ServerSettings } from "../records";
import { useStartAtTop } from "../startAtTop";
import { darkTheme } from "../theme";
import { useBridgeEvent } from "../useBridgeEvent";
import { asText } from "./common";
import { DashboardView } from "./DashboardView";
import { JobsQueueView } from "./JobsQueueView";
import { MachinesView } from "./MachinesView";
import { RevenueView } from "./RevenueView";
import { ServerSettingsForm } from "./ServerSettingsForm";
import { AppBar, Banner, RouteTabs, Toast, type AgentPill, type Notice } from "./ShellChrome";
import { SystemLogsView } from "./SystemLogsView";

export interface AdminShellProps {
  /** The stored session; fields read: user_type, location_id, business. */
  authState: AuthState;
  /** AppRoot's logout. */
  onLogout: () => void;
}

const AGENT_POLL_MS = 5000;

const TABS = [
  { key: "dashboard", title: "DASHBOARD" },
  { key: "machines", title: "MACHINES" },
  { key: "jobs", title: "JOBS QUEUE" },
  { key: "revenue", title: "REVENUE & TXN" },
  { key: "logs", title: "SYSTEM LOGS" },
  { key: "settings", title: "SETTINGS" },
] as const;

type TabKey = (typeof TABS)[number]["key"];

/** Not yet answered (undefined), failed (null) or the stored settings. */
type SettingsAnswer = ServerSettings | null | undefined;

function userLine(auth: AuthState): { userType: string; scope: string } {
  return {
    userType: auth.user_type || "admin",
    scope: auth.location_id || auth.business || "N/A",
  };
}

/** Whether two agent states read the same (all their fields are plain values). */
function sameAgentState(a: AgentUiState | null, b: AgentUiState): boolean {
  if (a === null) return false;
  const keys = Object.keys(b) as (keyof AgentUiState)[];
  return keys.length === Object.keys(a).length && keys.every((k) => Object.is(a[k], b[k]));
}

/** Starts the agent; whether it could is of no concern here (it needs a stored session). */
function startAgent(): void {
  invoke("start_agent").catch(() => {});
}

/** The signed-in frame: app bar, tab strip, banner, toast and the active tab's view. */
export function AdminShell({ authState, onLogout }: AdminShellProps) {
  const [tab, setTab] = useState<TabKey>("dashboard");
  const [agent, setAgent] = useState<AgentUiState | null>(null);
  const [banner, setBanner] = useState<Notice | null>(null);
  const [toast, setToast] = useState<Notice | null>(null);
  const [settings, setSettings] = useState<SettingsAnswer>(undefined);
  useStartAtTop(tab);

  // An answer or a line that changes nothing leaves the state as it is, so
  // that the shell and its tab are not drawn again for it.
  const refreshAgent = useCallback(
    () =>
      invoke("get_agent_state").then(
        (next) => setAgent((shown) => (sameAgentState(shown, next) ? shown : next)),
        (e: unknown) => console.error("get_agent_state failed:", e),
      ),
    [],
  );

  const notify = useCallback((ok: boolean, msg: string) => setToast({ ok, msg }), []);

  useEffect(() => {
    invoke("get_server_settings").then(setSettings, (e: unknown) => {
      console.error("get_server_settings failed:", e);
      setSettings(null);
    });
    startAgent();
    void refreshAgent();
    const poll = setInterval(() => void refreshAgent(), AGENT_POLL_MS);
    return () => clearInterval(poll);
  }, [refreshAgent]);

  useBridgeEvent<AgentLogEntry | null>("agent-log", ({ payload }) => {
    const level = payload?.level;
    if (level !== "error" && level !== "ok") return;
    const next = { ok: level === "ok", msg: asText(payload?.message) };
    setBanner((shown) => (shown?.ok === next.ok && shown.msg === next.msg ? shown : next));
  });

  const togglePause = useCallback(
    (paused: boolean) => {
      invoke("set_paused", { paused }).then(
        async () => {
          await refreshAgent();
          notify(true, paused ? "Pipeline paused" : "Pipeline resumed");
        },
        (e: unknown) => notify(false, describeValue(e)),
      );
    },
    [refreshAgent, notify],
  );

  const gated = settings?.configured === false && tab !== "settings";
  if (gated) {
    return (
      <ThemeProvider theme={darkTheme}>
        <ServerSettingsForm
          initial={settings}
          onSaved={(saved) => {
            setSettings(saved);
            startAgent();
          }}
        />
      </ThemeProvider>
    );
  }

  const online = agent?.running === true && !agent.paused;
  const pill: AgentPill = online ? "AGENT ONLINE" : agent?.running ? "PAUSED" : "AGENT OFFLINE";
  const { userType, scope } = userLine(authState);
  return (
    <ThemeProvider theme={darkTheme}>
      <AppBar online={online} pill={pill} userType={userType} scope={scope} onLogout={onLogout} />
      <RouteTabs tabs={TABS} active={tab} onChoose={setTab} />
      {banner && <Banner notice={banner} />}
      <Box component="main" sx={{ position: "relative", zIndex: 1, pb: "40px" }}>
        {tab === "dashboard" && <DashboardView agent={agent} onTogglePause={togglePause} />}
        {tab === "machines" && <MachinesView notify={notify} />}
        {tab === "jobs" && <JobsQueueView notify={notify} />}
        {tab === "revenue" && <RevenueView notify={notify} />}
        {tab === "logs" && <SystemLogsView />}
        {tab === "settings" && (
          <Box sx={{ maxWidth: "720px", mx: "auto", mt: "24px" }}>
            <ServerSettingsForm
              compact
              initial={settings ?? undefined}
              onSaved={(saved) => {
                setSettings(saved);
                notify(true, "Settings saved — applied on the next sync tick");
              }}
            />
          </Box>
        )}
      </Box>
      {toast && <Toast notice={toast} onDismiss={() => setToast(null)} />}
    </ThemeProvider>
  );
}
