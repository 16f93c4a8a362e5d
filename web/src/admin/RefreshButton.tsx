import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import RefreshIcon from "@mui/icons-material/Refresh";
import { tokens } from "../theme";

export interface RefreshButtonProps {
  label: string;
  onClick: () => void;
  /** Disabled, with a progress circle in place of the arrow. */
  busy?: boolean;
}

/** The small teal text button with a circular arrow that reloads a list. */
export function RefreshButton({ label, onClick, busy = false }: RefreshButtonProps) {
  return (
    <Button
      size="small"
      variant="text"
      onClick={onClick}
      disabled={busy}
      startIcon={busy ? <CircularProgress size={14} sx={{ color: tokens.teal }} /> : <RefreshIcon />}
      sx={{ fontFamily: tokens.fontLabel, color: tokens.teal, fontWeight: 700, textTransform: "none" }}
    >
      {label}
    </Button>
  );
}
