import type { ElementType, ReactNode } from "react";
import Box from "@mui/material/Box";
import type { SxProps, Theme } from "@mui/material/styles";
import { styled } from "@mui/material/styles";
import { tokens } from "./tokens";

type Sx = SxProps<Theme>;

function withSx(base: Sx, sx?: Sx): Sx {
  if (sx === undefined) return base;
  return [base, ...(Array.isArray(sx) ? sx : [sx])] as Sx;
}

/** The look of cards and panels. Spread into sx or a styled() style. */
export const glassPanel = {
  background: "linear-gradient(135deg, rgba(37,37,37,.5) 0%, rgba(14,14,14,.42) 60%, rgba(18,145,145,.1) 100%)",
  backdropFilter: "blur(12px)",
  border: `1px solid ${tokens.line}`,
  borderRadius: "24px",
} as const;

/**
 * The component kit's low paper shadow (its elevation 1), drawn without blur.
 * The kit's own three layers are blurred by 1-3 px, and without GL compositing
 * such a small blur is redrawn at the panel's whole size every time the panel
 * is painted (some 50 ms a layer on a wide panel); crisp 1-2 px layers look
 * the same on the dark page.
 */
export const paperShadow = "0 1px 0 rgba(0,0,0,.26), 0 2px 0 rgba(0,0,0,.12)";

/** The look of rows, day boxes and input boxes inside a glass panel. */
export const insetRow = {
  background: "rgba(10,12,16,.45)",
  border: `1px solid ${tokens.line}`,
} as const;

/** An inset row used as a list row. */
export const listRow = {
  ...insetRow,
  borderRadius: "8px",
  padding: "10px 12px",
} as const;

export interface SectionHeadingProps {
  children: ReactNode;
  /** White unless given. */
  color?: string;
  /** "clamp(20px,3.8vw,30px)" unless given; panel titles use "13px". */
  size?: string;
  component?: ElementType;
  /** For an element that names itself after the title (aria-labelledby). */
  id?: string;
  sx?: Sx;
}

/** Title of a view or a panel. */
export function SectionHeading({
  children,
  color = "#fff",
  size = "clamp(20px,3.8vw,30px)",
  component = "h2",
  id,
  sx,
}: SectionHeadingProps) {
  return (
    <Box
      component={component}
      id={id}
      sx={withSx(
        {
          m: 0,
          fontFamily: tokens.fontLabel,
          fontWeight: 800,
          letterSpacing: "1.5px",
          textTransform: "uppercase",
          color,
          fontSize: size,
        },
        sx,
      )}
    >
      {children}
    </Box>
  );
}

export interface SectionLabelProps {
  children: ReactNode;
  /** tokens.green unless given. */
  color?: string;
  /** The trailing "////////"; on unless turned off. */
  slashes?: boolean;
  sx?: Sx;
}

/** A one-line upper-case label, cut with an ellipsis when too long. */
export function SectionLabel({ children, color = tokens.green, slashes = true, sx }: SectionLabelProps) {
  const font = { fontFamily: tokens.fontLabel, fontSize: "clamp(11px, 2.2vw, 13px)" } as const;
  return (
    <Box sx={withSx({ display: "flex", alignItems: "center", minWidth: 0, userSelect: "none" }, sx)}>
      <Box
        component="span"
        sx={{
          ...font,
          minWidth: 0,
          letterSpacing: "2px",
          textTransform: "uppercase",
          color,
          whiteSpace: "nowrap",
          overflow: "hidden",
          textOverflow: "ellipsis",
        }}
      >
        {children}
      </Box>
      {slashes && (
        <Box
          component="span"
          aria-hidden
          sx={{ ...font, ml: "8px", flexShrink: 0, whiteSpace: "nowrap", letterSpacing: "1px", color: "#2f3f3c" }}
        >
          ////////
        </Box>
      )}
    </Box>
  );
}

const Frame = styled("div")({
  position: "relative",
  zIndex: 1,
  minHeight: "calc(100dvh - var(--appbar-h) - var(--routetabs-h))",
  padding: "clamp(16px, 4vw, 40px)",
});

export interface ViewFrameProps {
  title?: ReactNode;
  children?: ReactNode;
}

/** The frame of a tab's view: full height under the bars, the title first. */
export function ViewFrame({ title, children }: ViewFrameProps) {
  return (
    <Frame>
      {title !== undefined && title !== null && <SectionHeading sx={{ mb: "20px" }}>{title}</SectionHeading>}
      {children}
    </Frame>
  );
}
