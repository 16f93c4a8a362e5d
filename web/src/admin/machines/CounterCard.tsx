import type { ReactNode } from "react";
import Box from "@mui/material/Box";
import { tokens } from "../../theme";
import { AccentBar, AccentIcon, summaryCard } from "../AccentBar";

export interface CounterCardProps {
  caption: string;
  icon: ReactNode;
  value: string;
  subText?: string;
  accent: string;
  glow: string;
}

/** A summary card: a caption over one count (the caption names the count for assistive technology). */
export function CounterCard({ caption, icon, value, subText, accent, glow }: CounterCardProps) {
  return (
    <Box role="group" aria-label={caption} sx={{ ...summaryCard, padding: "20px" }}>
      <AccentBar color={accent} glow={glow} />
      <Box sx={{ display: "flex", alignItems: "center", gap: "20px" }}>
        <AccentIcon color={accent}>{icon}</AccentIcon>
        <Box>
          <Box
            role="term"
            sx={{
              fontSize: "12px",
              fontFamily: tokens.fontLabel,
              fontWeight: 700,
              letterSpacing: "1px",
              color: tokens.grey,
            }}
          >
            {caption}
          </Box>
          <Box
            role="definition"
            sx={{ fontSize: "24px", fontFamily: tokens.fontLabel, fontWeight: 800, color: tokens.white }}
          >
            {value}
            {subText !== undefined && (
              <Box component="span" sx={{ fontSize: "0.85rem", fontWeight: 500, color: tokens.grey }}>
                {` ${subText}`}
              </Box>
            )}
          </Box>
        </Box>
      </Box>
    </Box>
  );
}
