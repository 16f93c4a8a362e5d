import { useState, type ChangeEvent } from "react";
import ExpandMoreIcon from "@mui/icons-material/ExpandMore";
import PrintIcon from "@mui/icons-material/Print";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import Grid from "@mui/material/Grid";
import InputBase from "@mui/material/InputBase";
import { invoke, openFileDialog } from "../../bridge";
import { describeValue } from "../../crash";
import type { PrinterProfile } from "../../records";
import { glassPanel, tokens } from "../../theme";
import type { Notify } from "../common";
import { gradientButton, inputBox, ModeToggle, sectionCaption } from "./controls";

export interface TestPrintPanelProps {
  /** The profiles as the machines view last received them. */
  profiles: readonly PrinterProfile[];
  notify: Notify;
}

type Sides = "off" | "on";
type ColorMode = "black" | "color";

const FILE_FILTERS = [
  { name: "Documents & Images", extensions: ["pdf", "png", "jpg", "jpeg", "ps", "txt", "gif", "tif", "tiff"] },
];

/** The copies an edit of the field gives: never below 1; empty or unreadable text counts as 1. */
export function copiesFrom(text: string): number {
  const n = Number(text);
  if (text.trim() === "" || !Number.isFinite(n)) return 1;
  return Math.max(1, n);
}

const field = {
  ...inputBox,
  color: "#fff",
  fontFamily: tokens.fontLabel,
} as const;

const optionButton = {
  fontFamily: tokens.fontLabel,
  fontSize: "0.7rem",
  fontWeight: 700,
  color: "#9CA3AF",
  px: "16px",
  borderRadius: "6px",
} as const;

/** Sends one file straight to one printer, outside the order pipeline. */
export function TestPrintPanel({ profiles, notify }: TestPrintPanelProps) {
  const [filePath, setFilePath] = useState("");
  const [printer, setPrinter] = useState("");
  const [copies, setCopies] = useState(1);
  const [sides, setSides] = useState<Sides>("off");
  const [colorMode, setColorMode] = useState<ColorMode>("black");
  const [busy, setBusy] = useState(false);

  const chooseFile = () => {
    openFileDialog({ multiple: false, directory: false, filters: FILE_FILTERS }).then(
      (path) => {
        if (typeof path === "string" && path !== "") setFilePath(path);
      },
      (e: unknown) => notify(false, describeValue(e)),
    );
  };

  const print = async () => {
    if (printer === "" || filePath === "") return;
    setBusy(true);
    try {
      const result = await invoke("print_file", {
        printerUri: printer,
        filePath,
        jobTitle: "Manual Test",
        copies,
        duplex: sides === "on",
        color: colorMode === "color",
        landscape: false,
      });
      notify(true, result?.message || "Test print submitted");
    } catch (e) {
      notify(false, `Print failed: ${describeValue(e)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Box component="section" aria-label="Test Print" sx={{ ...glassPanel, mt: "32px", padding: "24px" }}>
      <Box sx={sectionCaption}>Test Print — Direct IPP</Box>
      <Grid container spacing={2} sx={{ mt: "8px", alignItems: "center" }}>
        <Grid size={{ xs: 12, sm: 5 }}>
          <Box sx={{ position: "relative" }}>
            <Box
              component="select"
              aria-label="Printer"
              value={printer}
              onChange={(e: ChangeEvent<HTMLSelectElement>) => setPrinter(e.target.value)}
              sx={{
                ...field,
                width: "100%",
                padding: "6px 40px 6px 16px",
                fontSize: "0.85rem",
                lineHeight: 1.6,
                outline: "none",
                cursor: "pointer",
                // The engine's own look would paint the box light; the arrow is drawn below.
                appearance: "none",
                "&:focus-visible": { borderColor: tokens.teal },
                "& option": { background: "#111" },
              }}
            >
              <option value="">Select printer…</option>
              {profiles.map((profile, index) => (
                <option key={`${index}:${profile.name}`} value={profile.uri}>
                  {profile.name}
                </option>
              ))}
            </Box>
            <ExpandMoreIcon
              aria-hidden
              sx={{
                position: "absolute",
                right: "12px",
                top: "50%",
                transform: "translateY(-50%)",
                pointerEvents: "none",
                color: tokens.muted,
              }}
            />
          </Box>
        </Grid>
        <Grid size={{ xs: 12, sm: 5 }}>
          <Box sx={{ display: "flex", alignItems: "center" }}>
            <Box sx={{ ...field, flex: 1, minWidth: 0, padding: "6px 16px" }}>
              <InputBase
                fullWidth
                readOnly
                aria-label="File"
                value={filePath}
                placeholder="Choose a PDF or image…"
                onClick={chooseFile}
                sx={{
                  color: "#fff",
                  fontFamily: tokens.fontLabel,
                  fontSize: "0.8rem",
                  "& input": { cursor: "pointer" },
                }}
              />
            </Box>
            <Button
              size="small"
              variant="outlined"
              onClick={chooseFile}
              sx={{
                ml: "12px",
                flexShrink: 0,
                fontFamily: tokens.fontLabel,
                fontWeight: 700,
                color: tokens.teal,
                borderColor: tokens.line,
                textTransform: "none",
              }}
            >
              Browse
            </Button>
          </Box>
        </Grid>
        <Grid size={{ xs: 6, sm: 1 }}>
          <Box sx={{ ...field, padding: "2px 16px" }}>
            <InputBase
              fullWidth
              type="number"
              placeholder="Copies"
              value={copies}
              inputProps={{ min: 1, "aria-label": "Copies" }}
              onChange={(e) => setCopies(copiesFrom(e.target.value))}
              sx={{ color: "#fff", fontFamily: tokens.fontLabel }}
            />
          </Box>
        </Grid>
        <Grid size={{ xs: 6, sm: 1 }}>
          <Button
            fullWidth
            variant="contained"
            aria-label="Print"
            disabled={busy || printer === "" || filePath === ""}
            onClick={print}
            sx={{ ...gradientButton, boxShadow: `0 0 14px ${tokens.tealGlow}` }}
          >
            {busy ? <CircularProgress size={18} sx={{ color: "#fff" }} /> : <PrintIcon />}
          </Button>
        </Grid>
        <Grid size={12}>
          <Box sx={{ display: "flex", flexWrap: "wrap", gap: "12px" }}>
            <ModeToggle<Sides>
              label="Sides"
              value={sides}
              onChange={setSides}
              buttonSx={optionButton}
              options={[
                { value: "off", label: "SIMPLEX", selectedBackground: tokens.teal },
                { value: "on", label: "DUPLEX", selectedBackground: tokens.green },
              ]}
            />
            <ModeToggle<ColorMode>
              label="Colour"
              value={colorMode}
              onChange={setColorMode}
              buttonSx={optionButton}
              options={[
                { value: "black", label: "B&W", selectedBackground: tokens.teal },
                { value: "color", label: "COLOR", selectedBackground: tokens.green },
              ]}
            />
          </Box>
        </Grid>
      </Grid>
    </Box>
  );
}
