import PrintIcon from "@mui/icons-material/Print";
import Box from "@mui/material/Box";
import Chip from "@mui/material/Chip";
import { tokens } from "../../theme";
import { ModeToggle } from "./controls";
import type { Usage } from "./printerForm";
import type { IssueType } from "./printerIssues";

const switchButton = {
  padding: "6px 16px",
  fontSize: "0.7rem",
  fontWeight: 700,
  fontFamily: tokens.fontLabel,
  borderRadius: "6px",
} as const;

const USAGE_OPTIONS = [
  { value: "disabled", label: "DISABLED", selectedBackground: tokens.danger },
  { value: "enabled", label: "ENABLED", selectedBackground: tokens.green },
] as const;

function PrinterBadge() {
  return (
    <Box
      sx={{
        flexShrink: 0,
        alignSelf: "flex-start",
        display: "flex",
        padding: "12px",
        borderRadius: "20px",
        background: tokens.tealWash,
        border: `1px solid ${tokens.line}`,
        boxShadow: `0 0 14px ${tokens.tealGlow}`,
      }}
    >
      <PrintIcon sx={{ color: tokens.teal }} />
    </Box>
  );
}

function PrinterName({ name, subtitle }: { name: string; subtitle: string | null }) {
  return (
    <>
      <Box
        component="h3"
        sx={{
          m: 0,
          fontSize: "20px",
          fontFamily: tokens.fontLabel,
          fontWeight: 700,
          color: tokens.white,
          lineHeight: 1.2,
          wordBreak: "break-all",
        }}
      >
        {name}
      </Box>
      {subtitle !== null && (
        <Box
          sx={{
            mt: "2px",
            fontSize: "12px",
            fontFamily: tokens.fontLabel,
            fontWeight: 700,
            color: tokens.teal,
            letterSpacing: "0.5px",
          }}
        >
          {subtitle}
        </Box>
      )}
    </>
  );
}

/** The lit dot and the printer's state word. */
function StateLine({ online, text }: { online: boolean; text: string }) {
  const dot = online ? tokens.green : tokens.danger;
  return (
    <Box sx={{ mt: "6px", display: "flex", alignItems: "center", gap: "10px" }}>
      <Box
        data-testid="state-dot"
        sx={{
          width: "8px",
          height: "8px",
          flexShrink: 0,
          borderRadius: "50%",
          background: dot,
          boxShadow: `0 0 10px ${dot}`,
        }}
      />
      <Box
        sx={{
          fontSize: "12px",
          fontFamily: tokens.fontLabel,
          fontWeight: 700,
          textTransform: "uppercase",
          letterSpacing: "0.5px",
          color: tokens.grey,
        }}
      >
        {text}
      </Box>
    </Box>
  );
}

function IssueChips({ issues }: { issues: readonly IssueType[] }) {
  if (issues.length === 0) return null;
  return (
    <Box sx={{ mt: "10px", display: "flex", flexWrap: "wrap", gap: "6px" }}>
      {issues.map((issue) => (
        <Chip
          key={issue.type}
          label={issue.type}
          sx={{
            height: "20px",
            fontSize: "0.62rem",
            fontWeight: 700,
            fontFamily: tokens.fontLabel,
            letterSpacing: "0.5px",
            color: issue.color,
            background: `${issue.color}1a`,
            border: `1px solid ${issue.color}55`,
          }}
        />
      ))}
    </Box>
  );
}

export interface PrinterHeaderProps {
  name: string;
  subtitle: string | null;
  online: boolean;
  stateText: string;
  issues: readonly IssueType[];
  usage: Usage;
  onUsage: (usage: Usage) => void;
  disabled: boolean;
}

/** The card's top: badge, name, state and issues, and the use switch. */
export function PrinterHeader({
  name,
  subtitle,
  online,
  stateText,
  issues,
  usage,
  onUsage,
  disabled,
}: PrinterHeaderProps) {
  return (
    <Box
      sx={{
        display: "flex",
        flexDirection: { xs: "column", sm: "row" },
        alignItems: { xs: "flex-start", sm: "center" },
        justifyContent: "space-between",
        gap: "16px",
        mb: "24px",
      }}
    >
      <Box sx={{ display: "flex", gap: "16px", minWidth: 0, width: { xs: "100%", sm: "auto" } }}>
        <PrinterBadge />
        <Box sx={{ minWidth: 0, overflow: "hidden" }}>
          <PrinterName name={name} subtitle={subtitle} />
          <StateLine online={online} text={stateText} />
          <IssueChips issues={issues} />
        </Box>
      </Box>
      <ModeToggle<Usage>
        label="Use"
        value={usage}
        disabled={disabled}
        onChange={onUsage}
        buttonSx={switchButton}
        options={USAGE_OPTIONS}
      />
    </Box>
  );
}
