import { useLayoutEffect, useRef, useState, type ChangeEvent } from "react";
import ExpandMoreIcon from "@mui/icons-material/ExpandMore";
import PrintIcon from "@mui/icons-material/Print";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import Grid from "@mui/material/Grid";
import InputBase from "@mui/material/InputBase";
import { invoke, openFileDialog } from "../../bridge";
import { describeValue } from "../../crash";
import type { PrinterProfile } from "../../records";
import { glassPanel, tokens } from "../../theme";
import type { Notify } from "../common";
import { GradientAction, inputBox, ModeToggle, sectionCaption, tealGreenModes, type ModeOption } from "./controls";
import {
  canPrint,
  DEFAULT_CHOICES,
  editCopies,
  FILE_FILTERS,
  printArgs,
  type ColorMode,
  type Sides,
  type TestPrintChoices,
} from "./testPrintForm";

export interface TestPrintPanelProps {
  /** The profiles as the machines view last received them. */
  profiles: readonly PrinterProfile[];
  notify: Notify;
}

const field = {
  ...inputBox,
  color: tokens.white,
  fontFamily: tokens.fontLabel,
} as const;

const optionButton = {
  fontFamily: tokens.fontLabel,
  fontSize: "0.7rem",
  fontWeight: 700,
  color: tokens.grey,
  px: "16px",
  borderRadius: "6px",
} as const;

function PrinterSelect({
  profiles,
  value,
  onChange,
}: {
  profiles: readonly PrinterProfile[];
  value: string;
  onChange: (uri: string) => void;
}) {
  return (
    <Box sx={{ position: "relative" }}>
      <Box
        component="select"
        aria-label="Printer"
        value={value}
        onChange={(e: ChangeEvent<HTMLSelectElement>) => onChange(e.target.value)}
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
          "& option": { background: tokens.optionBackground },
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
  );
}

function FilePicker({ path, onChoose }: { path: string; onChoose: () => void }) {
  return (
    <Box sx={{ display: "flex", alignItems: "center" }}>
      <Box sx={{ ...field, flex: 1, minWidth: 0, padding: "6px 16px" }}>
        <InputBase
          fullWidth
          readOnly
          aria-label="File"
          value={path}
          placeholder="Choose a PDF or image…"
          onClick={onChoose}
          sx={{
            color: tokens.white,
            fontFamily: tokens.fontLabel,
            fontSize: "0.8rem",
            "& input": { cursor: "pointer" },
          }}
        />
      </Box>
      <Button
        size="small"
        variant="outlined"
        onClick={onChoose}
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
  );
}

function CopiesField({ initial, onChange }: { initial: number; onChange: (copies: number) => void }) {
  const input = useRef<HTMLInputElement>(null);
  const [edit, setEdit] = useState(() => editCopies(String(initial)));
  // Once the 1 that stands in for a cleared entry is in the field: selected, so typing replaces it.
  useLayoutEffect(() => {
    const field = input.current;
    if (edit.standIn && field && document.activeElement === field) field.select();
  }, [edit]);
  const change = (e: ChangeEvent<HTMLInputElement>) => {
    const next = editCopies(e.target.value, e.target.validity.badInput);
    setEdit(next);
    onChange(next.copies);
  };
  return (
    <Box sx={{ ...field, padding: "2px 16px" }}>
      <InputBase
        fullWidth
        type="number"
        placeholder="Copies"
        value={edit.value}
        inputRef={input}
        inputProps={{ min: 1, "aria-label": "Copies" }}
        onChange={change}
        sx={{ color: tokens.white, fontFamily: tokens.fontLabel }}
      />
    </Box>
  );
}

function PrintButton({ busy, disabled, onPrint }: { busy: boolean; disabled: boolean; onPrint: () => void }) {
  return (
    <GradientAction
      fullWidth
      label="Print"
      busy={busy}
      disabled={disabled}
      onClick={onPrint}
      spinnerSize={18}
      sx={{ boxShadow: `0 0 14px ${tokens.tealGlow}` }}
    >
      <PrintIcon />
    </GradientAction>
  );
}

interface OptionRow {
  key: "sides" | "colorMode";
  label: string;
  options: readonly ModeOption<string>[];
}

const PRINT_OPTIONS: readonly OptionRow[] = [
  {
    key: "sides",
    label: "Sides",
    options: tealGreenModes<Sides>(["off", "SIMPLEX"], ["on", "DUPLEX"]),
  },
  {
    key: "colorMode",
    label: "Colour",
    options: tealGreenModes<ColorMode>(["black", "B&W"], ["color", "COLOR"]),
  },
];

function PrintOptions({
  choices,
  onChange,
}: {
  choices: TestPrintChoices;
  onChange: (change: Partial<TestPrintChoices>) => void;
}) {
  return (
    <Box sx={{ display: "flex", flexWrap: "wrap", gap: "12px" }}>
      {PRINT_OPTIONS.map((row) => (
        <ModeToggle<string>
          key={row.key}
          label={row.label}
          value={choices[row.key]}
          onChange={(value) => onChange({ [row.key]: value })}
          buttonSx={optionButton}
          options={row.options}
        />
      ))}
    </Box>
  );
}

/** Sends one file straight to one printer, outside the order pipeline. */
export function TestPrintPanel({ profiles, notify }: TestPrintPanelProps) {
  const [choices, setChoices] = useState(DEFAULT_CHOICES);
  const [busy, setBusy] = useState(false);
  const choose = (change: Partial<TestPrintChoices>) => setChoices((current) => ({ ...current, ...change }));

  const chooseFile = () => {
    openFileDialog({ multiple: false, directory: false, filters: FILE_FILTERS }).then(
      (path) => {
        if (typeof path === "string" && path !== "") choose({ filePath: path });
      },
      (e: unknown) => notify(false, describeValue(e)),
    );
  };

  const print = async () => {
    if (!canPrint(choices)) return;
    setBusy(true);
    try {
      const result = await invoke("print_file", printArgs(choices));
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
          <PrinterSelect profiles={profiles} value={choices.printer} onChange={(printer) => choose({ printer })} />
        </Grid>
        <Grid size={{ xs: 12, sm: 5 }}>
          <FilePicker path={choices.filePath} onChoose={chooseFile} />
        </Grid>
        <Grid size={{ xs: 6, sm: 1 }}>
          <CopiesField initial={choices.copies} onChange={(copies) => choose({ copies })} />
        </Grid>
        <Grid size={{ xs: 6, sm: 1 }}>
          <PrintButton busy={busy} disabled={busy || !canPrint(choices)} onPrint={print} />
        </Grid>
        <Grid size={12}>
          <PrintOptions choices={choices} onChange={choose} />
        </Grid>
      </Grid>
    </Box>
  );
}
