import { useState } from "react";
import PrintIcon from "@mui/icons-material/Print";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import CircularProgress from "@mui/material/CircularProgress";
import Divider from "@mui/material/Divider";
import InputBase from "@mui/material/InputBase";
import Slider from "@mui/material/Slider";
import { invoke } from "../../bridge";
import type { PrinterProfile } from "../../records";
import { rejectionText } from "../../rejection";
import { glassPanel, insetRow, tokens } from "../../theme";
import type { Notify } from "../common";
import { gradientButton, inputBox, ModeToggle, sectionCaption, type ModeToggleProps } from "./controls";
import { printerIssues } from "./printerIssues";

export interface PrinterCardProps {
  data: PrinterProfile;
  /** The machines view's silent reload of the list; the card waits for it. */
  reload: () => Promise<void>;
  notify: Notify;
}

type ColorMode = "black" | "color";
type DuplexMode = "off" | "on";
type Usage = "disabled" | "enabled";

/** What the operator edits before saving. */
interface FormValues {
  singleBlack: number;
  doubleBlack: number;
  singleColor: number;
  doubleColor: number;
  colorMode: ColorMode;
  duplexMode: DuplexMode;
  usage: Usage;
  nickname: string;
  priority: string;
}

type PriceKey = "singleBlack" | "doubleBlack" | "singleColor" | "doubleColor";

const PRICE_ROWS: readonly { key: PriceKey; name: string }[] = [
  { key: "singleBlack", name: "Single Black" },
  { key: "doubleBlack", name: "Double Black" },
  { key: "singleColor", name: "Single Color" },
  { key: "doubleColor", name: "Double Color" },
];

function formValuesOf(data: PrinterProfile): FormValues {
  const c = data.config;
  return {
    singleBlack: c.single_black,
    doubleBlack: c.double_black,
    singleColor: c.single_color,
    doubleColor: c.double_color,
    colorMode: c.color ? "color" : "black",
    duplexMode: c.duplex ? "on" : "off",
    usage: c.enabled ? "enabled" : "disabled",
    nickname: c.nickname || "",
    priority: c.priority === null ? "" : String(c.priority),
  };
}

function sameValues(a: FormValues, b: FormValues): boolean {
  return (Object.keys(a) as (keyof FormValues)[]).every((key) => a[key] === b[key]);
}

/** A whole number of 0 or more from an input's text, or null. */
function wholeNumber(text: string): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  return Number.isInteger(n) && n >= 0 ? n : null;
}

/** Where the price slider sits: 1 for 0 or no number, else the value kept within 1 to 30. */
function sliderPosition(value: number): number {
  if (!Number.isFinite(value) || value === 0) return 1;
  return Math.min(30, Math.max(1, value));
}

const legend = {
  fontFamily: tokens.fontLabel,
  fontSize: "0.75rem",
  fontWeight: 700,
  letterSpacing: "1px",
  color: "#9CA3AF",
} as const;

const inputText = { color: "#fff", fontFamily: tokens.fontLabel, fontSize: "0.9rem" } as const;

const fieldBox = { ...inputBox, padding: "4px 16px" } as const;

const switchButton = {
  padding: "6px 16px",
  fontSize: "0.7rem",
  fontWeight: 700,
  fontFamily: tokens.fontLabel,
  borderRadius: "6px",
} as const;

const modeButton = {
  fontSize: "0.7rem",
  fontWeight: 600,
  fontFamily: tokens.fontLabel,
  borderRadius: "6px",
  color: "#9CA3AF",
  textTransform: "none",
} as const;

/** A legend above a full-width group of two modes. */
function ModeField<T extends string>({
  legend: text,
  ...toggle
}: { legend: string } & Omit<ModeToggleProps<T>, "label" | "fullWidth" | "buttonSx">) {
  return (
    <Box>
      <Box sx={{ ...legend, mb: "8px" }}>{text}</Box>
      <ModeToggle<T> label={text} fullWidth buttonSx={modeButton} {...toggle} />
    </Box>
  );
}

/** One printer of the registry: its state and issues, its settings and its page count. */
export function PrinterCard({ data, reload, notify }: PrinterCardProps) {
  const [form, setForm] = useState(() => formValuesOf(data));
  const [shownData, setShownData] = useState(data);
  const [saving, setSaving] = useState(false);
  const [pageCountText, setPageCountText] = useState("");
  const [pageCountBusy, setPageCountBusy] = useState(false);

  // A new profile replaces the form only when nothing was edited.
  if (data !== shownData) {
    setShownData(data);
    if (sameValues(form, formValuesOf(shownData))) setForm(formValuesOf(data));
  }
  const changed = !sameValues(form, formValuesOf(data));
  const edit = <K extends keyof FormValues>(key: K, value: FormValues[K]) =>
    setForm((current) => ({ ...current, [key]: value }));

  const { name, config, state } = data;
  const stateText = state.printer_state || "unknown";
  const online = stateText === "idle" || stateText === "processing";
  const issues = printerIssues({
    state: {
      printer_state: stateText,
      printer_state_reasons: state.printer_state_reasons ?? [],
      printer_accepting_jobs: state.printer_accepting_jobs,
    },
    config: { page_count: config.page_count },
  });
  const nickname = config.nickname || "";
  const subtitle =
    nickname !== "" || config.priority !== null
      ? nickname + (config.priority !== null ? ` · PRIORITY ${config.priority}` : "")
      : null;

  const save = async () => {
    const nicknameToSend = form.nickname.trim();
    let priority: number | null = null;
    if (form.priority !== "") {
      priority = wholeNumber(form.priority);
      if (priority === null) {
        notify(false, "Priority must be a whole number (0 or more)");
        return;
      }
    }
    const patch: Record<string, unknown> = {
      color: form.colorMode === "color",
      duplex: form.duplexMode === "on",
      single_black: form.singleBlack,
      double_black: form.doubleBlack,
      single_color: form.singleColor,
      double_color: form.doubleColor,
      disabled: form.usage === "disabled",
    };
    if (nicknameToSend !== "") patch.nickname = nicknameToSend;
    if (priority !== null) patch.priority = priority;

    setSaving(true);
    try {
      await invoke<PrinterProfile>("update_printer_config", { printerName: name, config: patch });
      notify(true, `Configuration applied on ${name}`);
      await reload();
    } catch (e) {
      notify(false, rejectionText(e, "Machine rejected the config update"));
    } finally {
      setSaving(false);
    }
  };

  const updatePageCount = async () => {
    const count = wholeNumber(pageCountText);
    if (count === null) {
      notify(false, "Enter a valid page count");
      return;
    }
    setPageCountBusy(true);
    try {
      await invoke<PrinterProfile>("update_printer_page_count", { printerName: name, newPageCount: count });
      notify(true, `Page count set to ${count} on ${name}`);
      setPageCountText("");
      await reload();
    } catch (e) {
      notify(false, rejectionText(e, "Machine rejected the page count update"));
    } finally {
      setPageCountBusy(false);
    }
  };

  return (
    <Box
      component="article"
      aria-label={name}
      sx={{
        ...glassPanel,
        height: "100%",
        display: "flex",
        flexDirection: "column",
        padding: { xs: "20px", sm: "28px" },
        boxShadow: "0 12px 32px rgba(0,0,0,.45)",
        transition: "all 0.3s ease",
        "&:hover": {
          borderColor: tokens.teal,
          transform: "translateY(-3px)",
          boxShadow: "0 0 30px rgba(18,145,145,.15)",
        },
      }}
    >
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
          <Box
            sx={{
              flexShrink: 0,
              alignSelf: "flex-start",
              display: "flex",
              padding: "12px",
              borderRadius: "20px",
              background: "rgba(18,145,145,.12)",
              border: `1px solid ${tokens.line}`,
              boxShadow: `0 0 14px ${tokens.tealGlow}`,
            }}
          >
            <PrintIcon sx={{ color: tokens.teal }} />
          </Box>
          <Box sx={{ minWidth: 0, overflow: "hidden" }}>
            <Box
              component="h3"
              sx={{
                m: 0,
                fontSize: "20px",
                fontFamily: tokens.fontLabel,
                fontWeight: 700,
                color: "#fff",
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
            <Box sx={{ mt: "6px", display: "flex", alignItems: "center", gap: "10px" }}>
              <Box
                data-testid="state-dot"
                sx={{
                  width: "8px",
                  height: "8px",
                  flexShrink: 0,
                  borderRadius: "50%",
                  background: online ? tokens.green : "#ff4d4d",
                  boxShadow: `0 0 10px ${online ? tokens.green : "#ff4d4d"}`,
                }}
              />
              <Box
                sx={{
                  fontSize: "12px",
                  fontFamily: tokens.fontLabel,
                  fontWeight: 700,
                  textTransform: "uppercase",
                  letterSpacing: "0.5px",
                  color: "#9CA3AF",
                }}
              >
                {stateText + (online && !data.operational ? " · NEEDS CALIBRATION" : "")}
              </Box>
            </Box>
            {issues.length > 0 && (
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
            )}
          </Box>
        </Box>
        <ModeToggle<Usage>
          label="Use"
          value={form.usage}
          disabled={saving}
          onChange={(value) => edit("usage", value)}
          buttonSx={switchButton}
          options={[
            { value: "disabled", label: "DISABLED", selectedBackground: "#ff4d4d" },
            { value: "enabled", label: "ENABLED", selectedBackground: tokens.green },
          ]}
        />
      </Box>

      <Divider sx={{ borderColor: tokens.line, mb: "20px" }} />

      <Box sx={{ mb: "24px" }}>
        <Box sx={sectionCaption}>Printer Identity</Box>
        <Box sx={{ mt: "8px", display: "flex", flexDirection: { xs: "column", sm: "row" }, gap: "12px" }}>
          <Box sx={{ ...fieldBox, flex: 2 }}>
            <InputBase
              fullWidth
              placeholder="Set nickname"
              value={form.nickname}
              disabled={saving}
              onChange={(e) => edit("nickname", e.target.value)}
              sx={inputText}
            />
          </Box>
          <Box sx={{ ...fieldBox, flex: 1 }}>
            <InputBase
              fullWidth
              type="number"
              placeholder="Priority"
              value={form.priority}
              disabled={saving}
              inputProps={{ min: 0, step: 1 }}
              onChange={(e) => edit("priority", e.target.value)}
              sx={inputText}
            />
          </Box>
        </Box>
      </Box>

      <Box sx={{ mb: "24px" }}>
        <Box sx={sectionCaption}>
          {"Page Count Calibration \u00a0(Current: "}
          <Box component="span" sx={{ color: tokens.teal }}>
            {config.page_count}
          </Box>
          {")"}
        </Box>
        <Box sx={{ mt: "8px", display: "flex", flexDirection: { xs: "column", sm: "row" }, gap: "12px" }}>
          <Box sx={{ ...fieldBox, flex: 1 }}>
            <InputBase
              fullWidth
              type="number"
              placeholder="Enter new page count"
              value={pageCountText}
              disabled={pageCountBusy}
              onChange={(e) => setPageCountText(e.target.value)}
              sx={inputText}
            />
          </Box>
          <Button
            variant="contained"
            disabled={pageCountBusy}
            onClick={updatePageCount}
            aria-label="Update"
            sx={{
              ...gradientButton,
              borderRadius: "16px",
              px: "24px",
              py: { xs: "8px", sm: "6px" },
              boxShadow: `0 0 14px ${tokens.tealGlow}`,
            }}
          >
            {pageCountBusy ? <CircularProgress size={20} sx={{ color: "#fff" }} /> : "Update"}
          </Button>
        </Box>
      </Box>

      <Box sx={{ display: "flex", flexDirection: "column", gap: "20px" }}>
        <Box sx={{ display: "grid", gridTemplateColumns: { xs: "1fr", sm: "1fr 1fr" }, gap: "16px" }}>
          <ModeField<ColorMode>
            legend="COLOR MODE"
            value={form.colorMode}
            disabled={saving}
            onChange={(value) => edit("colorMode", value)}
            options={[
              { value: "black", label: "B&W", selectedBackground: tokens.teal },
              { value: "color", label: "Color", selectedBackground: tokens.green },
            ]}
          />
          <ModeField<DuplexMode>
            legend="DUPLEX MODE"
            value={form.duplexMode}
            disabled={saving}
            onChange={(value) => edit("duplexMode", value)}
            options={[
              { value: "off", label: "Off", selectedBackground: tokens.teal },
              { value: "on", label: "On", selectedBackground: tokens.green },
            ]}
          />
        </Box>
        <Box
          sx={{
            ...insetRow,
            padding: { xs: "16px", sm: "20px" },
            borderRadius: "20px",
            display: "flex",
            flexDirection: "column",
            gap: "16px",
          }}
        >
          <Box sx={legend}>PRICING STRUCTURE (₹)</Box>
          {PRICE_ROWS.map(({ key, name: rowName }) => (
            <Box key={key}>
              <Box sx={{ display: "flex", justifyContent: "space-between", fontFamily: tokens.fontLabel, fontSize: "0.85rem" }}>
                <Box component="span" sx={{ fontWeight: 500, color: "#D1D5DB" }}>
                  {rowName}
                </Box>
                <Box component="span" sx={{ fontWeight: 700, color: tokens.teal }}>
                  {`₹${form[key]}`}
                </Box>
              </Box>
              <Slider
                aria-label={rowName}
                min={1}
                max={30}
                step={0.1}
                value={sliderPosition(form[key])}
                valueLabelDisplay="auto"
                disabled={saving}
                onChange={(_, value) => edit(key, value as number)}
                sx={{
                  mt: "4px",
                  color: tokens.green,
                  "& .MuiSlider-thumb": { width: 14, height: 14, boxShadow: `0 0 10px ${tokens.greenGlow}` },
                  "& .MuiSlider-rail": { background: "rgba(255,255,255,0.1)" },
                }}
              />
            </Box>
          ))}
        </Box>
      </Box>

      <Box sx={{ mt: "auto", pt: "28px" }}>
        <Button
          fullWidth
          variant="contained"
          disabled={!changed || saving}
          onClick={save}
          aria-label="Save Configuration"
          sx={{
            ...gradientButton,
            py: "10px",
            letterSpacing: "1px",
            borderRadius: "20px",
            boxShadow: `0 4px 18px ${tokens.greenGlow}`,
          }}
        >
          {saving ? <CircularProgress size={24} sx={{ color: "#fff" }} /> : "Save Configuration"}
        </Button>
      </Box>
    </Box>
  );
}
