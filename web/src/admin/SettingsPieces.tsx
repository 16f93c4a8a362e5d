// The look pieces of the server settings card.
import { useId, type InputHTMLAttributes } from "react";
import Box from "@mui/material/Box";
import type { SxProps, Theme } from "@mui/material/styles";
import { styled, tokens } from "../theme";

/** A positioned, clipping card in the shell's bar look. */
export const TechPanel = styled("div")(({ theme }) => ({
  position: "relative",
  background: tokens.panelGradient,
  backdropFilter: "blur(14px)",
  border: `2px solid ${tokens.teal}`,
  borderRadius: theme.shape.borderRadius,
  boxShadow: tokens.techGlow,
  overflow: "hidden",
}));

export interface CornerMarksProps {
  size?: number;
  color?: string;
  zIndex?: number;
  /** How far outside each corner the square sits, in px. */
  offset?: number;
}

/** Four squares on the corners of the enclosing positioned box. */
export function CornerMarks({ size = 8, color = tokens.white, zIndex = 1, offset = 3 }: CornerMarksProps) {
  const corners = [
    { top: -offset, left: -offset },
    { top: -offset, right: -offset },
    { bottom: -offset, left: -offset },
    { bottom: -offset, right: -offset },
  ];
  return (
    <>
      {corners.map((place, i) => (
        <Box
          key={i}
          aria-hidden
          sx={{
            position: "absolute",
            ...place,
            width: size,
            height: size,
            background: color,
            zIndex,
            pointerEvents: "none",
          }}
        />
      ))}
    </>
  );
}

export interface AccentRuleProps {
  thickness?: number;
  color?: string;
  sx?: SxProps<Theme>;
}

/** A thin teal line across the card. */
export function AccentRule({ thickness = 2, color = tokens.teal, sx }: AccentRuleProps) {
  const base = { display: "block", height: thickness, background: color };
  return <Box aria-hidden sx={[base, ...(Array.isArray(sx) ? sx : [sx])]} />;
}

export const WideActionButton = styled("button")({
  display: "block",
  width: "100%",
  fontFamily: tokens.fontLabel,
  fontSize: "clamp(12px, 3.4vw, 16px)",
  fontWeight: 700,
  textTransform: "uppercase",
  letterSpacing: "2px",
  color: tokens.white,
  background: tokens.greenTint,
  border: "none",
  outline: "none",
  cursor: "pointer",
  margin: "4px 0",
  padding: "8px 0",
  transition: "background .15s ease, box-shadow .15s ease",
  "&:hover": { background: tokens.greenHover, boxShadow: `0 0 24px ${tokens.greenHalo}` },
  "&:active": { background: tokens.text, color: tokens.black },
  "&:disabled": { color: tokens.disabledGrey, cursor: "not-allowed", boxShadow: "none" },
});

const FieldInput = styled("input")({
  display: "block",
  width: "100%",
  boxSizing: "border-box",
  ...tokens.input,
  borderRadius: "4px",
  padding: "12px 14px",
  fontSize: "13px",
  outline: "none",
  "&:focus": { borderColor: tokens.teal },
});

export interface SettingsFieldProps extends InputHTMLAttributes<HTMLInputElement> {
  caption: string;
  hint?: string;
}

/** A caption, an optional hint line and the input, which takes every other property. */
export function SettingsField({ caption, hint, ...input }: SettingsFieldProps) {
  const captionId = useId();
  return (
    <Box component="label" sx={{ display: "block", mb: "16px" }}>
      <Box
        id={captionId}
        component="span"
        sx={{
          display: "block",
          fontFamily: tokens.fontLabel,
          fontSize: "10px",
          letterSpacing: "2px",
          textTransform: "uppercase",
          color: tokens.muted,
          mb: "3px",
        }}
      >
        {caption}
      </Box>
      {hint && (
        <Box
          component="span"
          sx={{ display: "block", fontFamily: tokens.fontLabel, fontSize: "9px", color: tokens.faint, mb: "5px" }}
        >
          {hint}
        </Box>
      )}
      <FieldInput aria-labelledby={captionId} {...input} />
    </Box>
  );
}
