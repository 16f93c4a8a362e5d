// The admin shell's bars and notices: the app bar with the status dot, the
// user line and the agent pill, the tab strip, the banner and the toast.
import Box from "@mui/material/Box";
import { SHELL_PULSE, usePulse } from "../pulse";
import { styled, tokens } from "../theme";

const ERROR_RED = tokens.danger;

// The bars are opaque: the gradient lies on the page's own background
// colour, so what scrolls beneath them does not show through. The window
// draws without compositing, so a backdrop blur would never be drawn.
const BAR_BACKGROUND = `${tokens.panelGradient}, ${tokens.bg}`;

// A log line can list a hundred order ids: the banner shows its first lines
// only (SYSTEM LOGS has it whole).
const BANNER_LINES = 3;

export type AgentPill = "AGENT ONLINE" | "PAUSED" | "AGENT OFFLINE";

const Bar = styled("header")({
  position: "sticky",
  top: 0,
  zIndex: 50,
  height: "var(--appbar-h)",
  background: BAR_BACKGROUND,
  borderBottom: `2px solid ${tokens.teal}`,
  boxShadow: tokens.techGlow,
  display: "flex",
  alignItems: "center",
  padding: 0,
});

const BarButton = styled("button")({
  fontFamily: tokens.fontLabel,
  fontSize: "10px",
  fontWeight: 700,
  letterSpacing: "1.5px",
  textTransform: "uppercase",
  cursor: "pointer",
  color: ERROR_RED,
  background: tokens.dangerWash,
  border: `1px solid ${tokens.dangerEdge}`,
  borderRadius: "8px",
  padding: "8px 12px",
  whiteSpace: "nowrap",
  "&:hover": { background: tokens.dangerHover },
});

export interface AppBarProps {
  online: boolean;
  pill: AgentPill;
  userType: string;
  scope: string;
  onLogout: () => void;
}

export function AppBar({ online, pill, userType, scope, onLogout }: AppBarProps) {
  const dot = online ? tokens.green : ERROR_RED;
  const pulse = usePulse(online ? SHELL_PULSE : null);
  return (
    <Bar>
      <Box
        sx={{
          width: "100%",
          display: "flex",
          alignItems: "center",
          justifyContent: "space-between",
          gap: "16px",
          pl: "max(16px, env(safe-area-inset-left))",
          pr: "max(8px, env(safe-area-inset-right))",
        }}
      >
        <Box sx={{ display: "flex", alignItems: "center", gap: "12px", minWidth: 0, flexShrink: 1 }}>
          <Box
            data-testid="status-dot"
            ref={pulse}
            sx={{
              width: "10px",
              height: "10px",
              flexShrink: 0,
              borderRadius: "50%",
              background: dot,
              boxShadow: `0 0 12px ${dot}`,
            }}
          />
          <Box sx={{ minWidth: 0 }}>
            <Box
              sx={{
                fontFamily: tokens.fontDisplay,
                fontSize: "clamp(13px, 2.4vw, 16px)",
                letterSpacing: "1px",
                color: tokens.white,
                whiteSpace: "nowrap",
              }}
            >
              {"TolvaSKE "}
              <Box component="span" sx={{ color: tokens.green }}>
                ADMIN
              </Box>
            </Box>
            <Box
              data-testid="user-line"
              sx={{
                fontFamily: tokens.fontLabel,
                fontSize: "10px",
                letterSpacing: "1.5px",
                textTransform: "uppercase",
                color: tokens.muted,
                whiteSpace: "nowrap",
                overflow: "hidden",
                textOverflow: "ellipsis",
              }}
            >
              {`${userType} · scope ${scope}`}
            </Box>
          </Box>
        </Box>
        <Box sx={{ display: "flex", alignItems: "center", gap: "10px", flexShrink: 0 }}>
          <Box
            role="status"
            aria-label="agent"
            sx={{
              fontFamily: tokens.fontLabel,
              fontSize: "10px",
              fontWeight: 700,
              letterSpacing: "1.5px",
              textTransform: "uppercase",
              whiteSpace: "nowrap",
              borderRadius: "8px",
              padding: "6px 10px",
              ...(online
                ? { color: tokens.green, border: `1px solid ${tokens.greenEdge}`, background: tokens.greenWash }
                : { color: ERROR_RED, border: `1px solid ${tokens.dangerEdge}`, background: tokens.dangerWash }),
            }}
          >
            {pill}
          </Box>
          <BarButton type="button" onClick={onLogout}>
            Logout
          </BarButton>
        </Box>
      </Box>
    </Bar>
  );
}

const Strip = styled("nav")({
  position: "sticky",
  top: "var(--appbar-h)",
  zIndex: 40,
  height: "var(--routetabs-h)",
  background: BAR_BACKGROUND,
  borderBottom: `1px solid ${tokens.teal}`,
});

const TabButton = styled("button")(({ theme }) => ({
  flexShrink: 0,
  fontFamily: tokens.fontLabel,
  fontWeight: 700,
  letterSpacing: "1px",
  lineHeight: 1.2,
  fontSize: "clamp(13px, 3.4vw, 15px)",
  [theme.breakpoints.down("md")]: { fontSize: "11px" },
  padding: "8px 16px",
  minHeight: "38px",
  borderRadius: "2px",
  cursor: "pointer",
  WebkitTapHighlightColor: tokens.transparent,
  transition: "all .18s ease",
  color: tokens.white,
  background: tokens.tabWash,
  border: `1px solid ${tokens.line}`,
  '&[aria-selected="true"]': {
    color: tokens.green,
    background: tokens.tabHover,
    border: `1px solid ${tokens.green}`,
    boxShadow: `0 0 16px ${tokens.greenGlow}`,
    textShadow: `0 0 12px ${tokens.greenGlow}`,
  },
}));

export interface RouteTabsProps<K extends string> {
  tabs: readonly { key: K; title: string }[];
  active: K;
  onChoose: (key: K) => void;
}

export function RouteTabs<K extends string>({ tabs, active, onChoose }: RouteTabsProps<K>) {
  return (
    <Strip>
      <Box
        role="tablist"
        sx={{
          height: "100%",
          display: "flex",
          alignItems: "center",
          gap: "5px",
          px: "5px",
          whiteSpace: "nowrap",
          overflowX: "auto",
          scrollbarWidth: "none",
          "&::-webkit-scrollbar": { display: "none" },
        }}
      >
        {tabs.map((t) => (
          <TabButton
            key={t.key}
            type="button"
            role="tab"
            aria-selected={t.key === active}
            onClick={() => onChoose(t.key)}
          >
            {t.title}
          </TabButton>
        ))}
      </Box>
    </Strip>
  );
}

export interface Notice {
  ok: boolean;
  msg: string;
}

/** The latest error or success line of the agent log. */
export function Banner({ notice }: { notice: Notice }) {
  return (
    <Box
      role="alert"
      sx={{
        position: "relative",
        zIndex: 1,
        mt: "10px",
        mx: "clamp(16px, 4vw, 40px)",
        fontFamily: tokens.fontLabel,
        fontSize: "11px",
        letterSpacing: "0.5px",
        padding: "8px 12px",
        borderRadius: "4px",
        wordBreak: "break-all",
        ...(notice.ok
          ? { border: `1px solid ${tokens.greenGlow}`, background: tokens.greenWash, color: tokens.greenSoft }
          : { border: `1px solid ${tokens.dangerEdgeStrong}`, background: tokens.dangerWash, color: ERROR_RED }),
      }}
    >
      {/* Cut inside the padding: a cut line would show through it. */}
      <Box
        sx={{ display: "-webkit-box", WebkitBoxOrient: "vertical", WebkitLineClamp: BANNER_LINES, overflow: "hidden" }}
      >
        {notice.msg}
      </Box>
    </Box>
  );
}

/** The tabs' message: stays until clicked or replaced. */
export function Toast({ notice, onDismiss }: { notice: Notice; onDismiss: () => void }) {
  return (
    <Box
      role="status"
      aria-label="notice"
      onClick={onDismiss}
      sx={{
        position: "fixed",
        bottom: "20px",
        left: "50%",
        transform: "translateX(-50%)",
        zIndex: 90,
        maxWidth: "80vw",
        fontFamily: tokens.fontLabel,
        fontSize: "12px",
        fontWeight: 600,
        padding: "10px 18px",
        borderRadius: "8px",
        cursor: "pointer",
        wordBreak: "break-all",
        background: tokens.menuGradient,
        ...(notice.ok
          ? { border: `1px solid ${tokens.green}`, color: tokens.greenSoft, boxShadow: `0 0 24px ${tokens.greenGlow}` }
          : { border: `1px solid ${ERROR_RED}`, color: ERROR_RED, boxShadow: `0 0 24px ${tokens.dangerGlow}` }),
      }}
    >
      {notice.msg}
    </Box>
  );
}
