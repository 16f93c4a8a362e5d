// Controls shared by the printer cards and the test print panel.
import type { ReactNode } from "react";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import ToggleButton from "@mui/material/ToggleButton";
import ToggleButtonGroup from "@mui/material/ToggleButtonGroup";
import type { SxProps, Theme } from "@mui/material/styles";
import { insetRow, tokens } from "../../theme";

/** The filled action buttons: teal to green, with a dark look while disabled. */
export const gradientButton = {
  background: `linear-gradient(90deg, ${tokens.tealSoft}, ${tokens.green})`,
  color: tokens.white,
  fontFamily: tokens.fontLabel,
  fontWeight: 700,
  textTransform: "none",
  "&:hover": { background: `linear-gradient(90deg, ${tokens.tealHover}, ${tokens.greenSoft})` },
  "&.Mui-disabled": { background: tokens.disabledBackground, color: tokens.disabledText, boxShadow: "none" },
} as const;

export interface GradientActionProps {
  /** The button's name; also its text unless children are given. */
  label: string;
  /** Shows a progress circle of spinnerSize in place of the text. */
  busy: boolean;
  disabled: boolean;
  onClick: () => void;
  spinnerSize: number;
  fullWidth?: boolean;
  /** Added to the gradient look. */
  sx: SxProps<Theme>;
  children?: ReactNode;
}

/** A filled action button that shows a progress circle while its call runs. */
export function GradientAction({
  label,
  busy,
  disabled,
  onClick,
  spinnerSize,
  fullWidth,
  sx,
  children,
}: GradientActionProps) {
  return (
    <Button
      fullWidth={fullWidth}
      variant="contained"
      disabled={disabled}
      onClick={onClick}
      aria-label={label}
      sx={[gradientButton, ...(Array.isArray(sx) ? sx : [sx])]}
    >
      {busy ? <CircularProgress size={spinnerSize} sx={{ color: tokens.white }} /> : (children ?? label)}
    </Button>
  );
}

/** The two modes of a switch: the first shown teal while selected, the second green. */
export function tealGreenModes<T extends string>(first: [T, string], second: [T, string]): ModeOption<T>[] {
  return [
    { value: first[0], label: first[1], selectedBackground: tokens.teal },
    { value: second[0], label: second[1], selectedBackground: tokens.green },
  ];
}

/** The small grey upper-case caption over a group of controls. */
export const sectionCaption = {
  fontFamily: tokens.fontLabel,
  fontSize: "12px",
  fontWeight: 700,
  textTransform: "uppercase",
  letterSpacing: "1px",
  color: tokens.grey,
} as const;

/** A box holding a borderless input, a drop-down or a read-only field. */
export const inputBox = { ...insetRow, borderRadius: "16px" } as const;

export interface ModeOption<T extends string> {
  value: T;
  label: string;
  /** Background of the button while it is the selected one. */
  selectedBackground: string;
}

export interface ModeToggleProps<T extends string> {
  value: T;
  options: readonly ModeOption<T>[];
  onChange: (value: T) => void;
  /** Names the group for assistive technology. */
  label: string;
  disabled?: boolean;
  fullWidth?: boolean;
  /** The look of every button of the group. */
  buttonSx: SxProps<Theme>;
}

/** A group of small buttons of which exactly one is selected; pressing the selected one changes nothing. */
export function ModeToggle<T extends string>({
  value,
  options,
  onChange,
  label,
  disabled,
  fullWidth,
  buttonSx,
}: ModeToggleProps<T>) {
  return (
    <ToggleButtonGroup
      exclusive
      size="small"
      value={value}
      disabled={disabled}
      fullWidth={fullWidth}
      aria-label={label}
      onChange={(_, next: T | null) => {
        if (next !== null) onChange(next);
      }}
      sx={{
        ...inputBox,
        padding: "4px",
        "& .MuiToggleButton-root": { border: 0, margin: 0, borderRadius: "6px" },
      }}
    >
      {options.map((option) => (
        <ToggleButton
          key={option.value}
          value={option.value}
          sx={[
            ...(Array.isArray(buttonSx) ? buttonSx : [buttonSx]),
            { "&.Mui-selected, &.Mui-selected:hover": { background: option.selectedBackground, color: tokens.white } },
          ]}
        >
          {option.label}
        </ToggleButton>
      ))}
    </ToggleButtonGroup>
  );
}
