// The editable parts of a printer card.
import Box from "@mui/material/Box";
import InputBase from "@mui/material/InputBase";
import Slider from "@mui/material/Slider";
import { insetRow, tokens } from "../../theme";
import { GradientAction, inputBox, ModeToggle, sectionCaption, tealGreenModes, type ModeOption } from "./controls";
import type { ColorMode, OnOff } from "./modes";
import { PRICE_ROWS, sliderPosition, type FormValues, type PriceKey } from "./printerForm";

export type EditForm = <K extends keyof FormValues>(key: K, value: FormValues[K]) => void;

const legend = {
  fontFamily: tokens.fontLabel,
  fontSize: "0.75rem",
  fontWeight: 700,
  letterSpacing: "1px",
  color: tokens.grey,
} as const;

const inputText = { color: tokens.white, fontFamily: tokens.fontLabel, fontSize: "0.9rem" } as const;

const fieldBox = { ...inputBox, padding: "4px 16px" } as const;

const fieldRow = { mt: "8px", display: "flex", flexDirection: { xs: "column", sm: "row" }, gap: "12px" } as const;

const modeButton = {
  fontSize: "0.7rem",
  fontWeight: 600,
  fontFamily: tokens.fontLabel,
  borderRadius: "6px",
  color: tokens.grey,
  textTransform: "none",
} as const;

/** The nickname and the priority. */
export function IdentityFields({ form, edit, disabled }: { form: FormValues; edit: EditForm; disabled: boolean }) {
  return (
    <Box sx={{ mb: "24px" }}>
      <Box sx={sectionCaption}>Printer Identity</Box>
      <Box sx={fieldRow}>
        <Box sx={{ ...fieldBox, flex: 2 }}>
          <InputBase
            fullWidth
            placeholder="Set nickname"
            value={form.nickname}
            disabled={disabled}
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
            disabled={disabled}
            inputProps={{ min: 0, step: 1 }}
            onChange={(e) => edit("priority", e.target.value)}
            sx={inputText}
          />
        </Box>
      </Box>
    </Box>
  );
}

export interface PageCountFieldProps {
  current: number;
  text: string;
  onText: (text: string) => void;
  onUpdate: () => void;
  busy: boolean;
}

/** The stored page count and the field that sets a new one. */
export function PageCountField({ current, text, onText, onUpdate, busy }: PageCountFieldProps) {
  return (
    <Box sx={{ mb: "24px" }}>
      <Box sx={sectionCaption}>
        {"Page Count Calibration \u00a0(Current: "}
        <Box component="span" sx={{ color: tokens.teal }}>
          {current}
        </Box>
        {")"}
      </Box>
      <Box sx={fieldRow}>
        <Box sx={{ ...fieldBox, flex: 1 }}>
          <InputBase
            fullWidth
            type="number"
            placeholder="Enter new page count"
            value={text}
            disabled={busy}
            onChange={(e) => onText(e.target.value)}
            sx={inputText}
          />
        </Box>
        <GradientAction
          label="Update"
          busy={busy}
          disabled={busy}
          onClick={onUpdate}
          spinnerSize={20}
          sx={{
            borderRadius: "16px",
            px: "24px",
            py: { xs: "8px", sm: "6px" },
            boxShadow: `0 0 14px ${tokens.tealGlow}`,
          }}
        />
      </Box>
    </Box>
  );
}

interface ModeFieldRow {
  key: "colorMode" | "duplexMode";
  legend: string;
  options: readonly ModeOption<string>[];
}

const MODE_FIELDS: readonly ModeFieldRow[] = [
  {
    key: "colorMode",
    legend: "COLOR MODE",
    options: tealGreenModes<ColorMode>(["black", "B&W"], ["color", "Color"]),
  },
  {
    key: "duplexMode",
    legend: "DUPLEX MODE",
    options: tealGreenModes<OnOff>(["off", "Off"], ["on", "On"]),
  },
];

/** The colour and duplex modes, each a legend above a full-width pair of buttons. */
export function ModeFields({ form, edit, disabled }: { form: FormValues; edit: EditForm; disabled: boolean }) {
  return (
    <Box sx={{ display: "grid", gridTemplateColumns: { xs: "1fr", sm: "1fr 1fr" }, gap: "16px" }}>
      {MODE_FIELDS.map((field) => (
        <Box key={field.key}>
          <Box sx={{ ...legend, mb: "8px" }}>{field.legend}</Box>
          <ModeToggle<string>
            label={field.legend}
            fullWidth
            buttonSx={modeButton}
            value={form[field.key]}
            disabled={disabled}
            onChange={(value) => edit(field.key, value as FormValues[typeof field.key])}
            options={field.options}
          />
        </Box>
      ))}
    </Box>
  );
}

function PriceSlider({
  name,
  value,
  onChange,
  disabled,
}: {
  name: string;
  value: number;
  onChange: (value: number) => void;
  disabled: boolean;
}) {
  return (
    <Box>
      <Box sx={{ display: "flex", justifyContent: "space-between", fontFamily: tokens.fontLabel, fontSize: "0.85rem" }}>
        <Box component="span" sx={{ fontWeight: 500, color: tokens.greyLight }}>
          {name}
        </Box>
        <Box component="span" sx={{ fontWeight: 700, color: tokens.teal }}>
          {`₹${value}`}
        </Box>
      </Box>
      <Slider
        aria-label={name}
        min={1}
        max={30}
        step={0.1}
        value={sliderPosition(value)}
        valueLabelDisplay="auto"
        disabled={disabled}
        onChange={(_, next) => onChange(next as number)}
        sx={{
          mt: "4px",
          color: tokens.green,
          "& .MuiSlider-thumb": { width: 14, height: 14, boxShadow: `0 0 10px ${tokens.greenGlow}` },
          "& .MuiSlider-rail": { background: tokens.rail },
        }}
      />
    </Box>
  );
}

/** The four page prices, a slider each. */
export function PricingPanel({ form, edit, disabled }: { form: FormValues; edit: EditForm; disabled: boolean }) {
  return (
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
      {PRICE_ROWS.map(({ key, name }) => (
        <PriceSlider
          key={key}
          name={name}
          value={form[key]}
          disabled={disabled}
          onChange={(value) => edit(key as PriceKey, value)}
        />
      ))}
    </Box>
  );
}

/** The card's save button: on only while the form differs from the stored config. */
export function SaveButton({ changed, saving, onSave }: { changed: boolean; saving: boolean; onSave: () => void }) {
  return (
    <Box sx={{ mt: "auto", pt: "28px" }}>
      <GradientAction
        fullWidth
        label="Save Configuration"
        busy={saving}
        disabled={!changed || saving}
        onClick={onSave}
        spinnerSize={24}
        sx={{ py: "10px", letterSpacing: "1px", borderRadius: "20px", boxShadow: `0 4px 18px ${tokens.greenGlow}` }}
      />
    </Box>
  );
}
