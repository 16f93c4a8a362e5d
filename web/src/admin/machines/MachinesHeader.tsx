import PrintIcon from "@mui/icons-material/Print";
import RefreshIcon from "@mui/icons-material/Refresh";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import { glassPanel, tokens } from "../../theme";

const headerButton = { fontFamily: tokens.fontLabel, fontWeight: 700, textTransform: "none" } as const;

export interface MachinesHeaderProps {
  scanning: boolean;
  querying: boolean;
  onScan: () => void;
  onRefresh: () => void;
}

/** The machines tab's title bar with the network scan and the state refresh. */
export function MachinesHeader({ scanning, querying, onScan, onRefresh }: MachinesHeaderProps) {
  return (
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
          color: tokens.white,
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
          onClick={onScan}
          sx={{
            ...headerButton,
            color: tokens.white,
            background: `linear-gradient(90deg, ${tokens.tealSoft}, ${tokens.green})`,
          }}
        >
          {scanning ? "Scanning…" : "Scan Network"}
        </Button>
        <Button
          variant="outlined"
          startIcon={<RefreshIcon />}
          disabled={querying}
          onClick={onRefresh}
          sx={{ ...headerButton, color: tokens.teal, borderColor: tokens.line }}
        >
          {querying ? "Querying…" : "Refresh States"}
        </Button>
      </Box>
    </Box>
  );
}
