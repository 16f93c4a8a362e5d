// The one set of named style values of the signed-in screens. Views name them
// by key: tokens.teal, tokens.fontLabel, tokens.input.background, ...
export const tokens = {
  bg: "#1b1b1b",
  bgSoft: "#252525",
  teal: "#129191",
  tealSoft: "#0e7a7a",
  tealGlow: "rgba(18,145,145,.35)",
  green: "#05B586",
  greenSoft: "#08b587",
  greenGlow: "rgba(5,181,134,.45)",
  line: "rgba(31,255,255,.22)",
  text: "#ffffff",
  muted: "#a4a4a4",
  faint: "#5D5D5D",
  fontDisplay: "Zen Dots, cursive",
  fontLabel: "Roboto Mono, monospace",
  fontBody: "Inter, system-ui, -apple-system, sans-serif",
  panelGradient: "linear-gradient(-30deg,#000000d9,#000000c2,#252525d9,#000000d9)",
  techGlow: "0 0 120px rgba(0,0,0,.9), 0 0 40px rgba(0,0,0,.8)",
  input: {
    background: "rgba(5,181,134,.15)",
    border: "1px solid rgba(31,255,255,.22)",
    color: "#fff",
    fontFamily: "Roboto Mono, monospace",
  },
} as const;

export type Tokens = typeof tokens;
