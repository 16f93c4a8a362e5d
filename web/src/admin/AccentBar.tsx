import type { ReactNode } from "react";
import Box from "@mui/material/Box";
import { glassPanel, tokens } from "../theme";

/** The look of a summary card, without its inner spacing: placed and clipped for its AccentBar. */
export const summaryCard = {
  ...glassPanel,
  position: "relative",
  overflow: "hidden",
  boxShadow: tokens.techGlow,
} as const;

/** The glowing bar down the left edge of a summary card (drawn on `summaryCard`). */
export function AccentBar({ color, glow }: { color: string; glow: string }) {
  return (
    <Box
      aria-hidden
      sx={{
        position: "absolute",
        left: 0,
        top: 0,
        bottom: 0,
        width: "4px",
        background: color,
        boxShadow: `0 0 12px ${glow}`,
      }}
    />
  );
}

/**
 * The tinted box around a summary card's icon. `color` has six hex digits:
 * the background appends its alpha to them.
 */
export function AccentIcon({ color, children }: { color: string; children: ReactNode }) {
  return (
    <Box
      sx={{
        display: "flex",
        padding: "12px",
        borderRadius: "20px",
        background: `${color}1f`,
        color,
        "& svg": { fontSize: "24px" },
      }}
    >
      {children}
    </Box>
  );
}
