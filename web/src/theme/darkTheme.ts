import { createTheme } from "@mui/material/styles";
import { tokens } from "./tokens";

const alias = {
  background: tokens.bg,
  ascentBackground: tokens.bgSoft,
  teal: tokens.teal,
  green: tokens.green,
  greenSoft: tokens.greenSoft,
  text: tokens.text,
  muted: tokens.muted,
};

/** The dark component theme; the admin shell provides it around everything it shows. */
export const darkTheme = createTheme({
  palette: {
    mode: "dark",
    background: { default: alias.background, paper: alias.ascentBackground },
    primary: { main: alias.green },
    secondary: { main: alias.teal },
    success: { main: alias.greenSoft },
    error: { main: tokens.danger },
    info: { main: alias.teal },
    text: { primary: alias.text, secondary: alias.muted },
  },
  typography: {
    fontFamily: tokens.fontBody,
    h1: { fontFamily: tokens.fontDisplay },
    h2: { fontFamily: tokens.fontDisplay },
    h3: { fontFamily: tokens.fontDisplay },
    h4: { fontFamily: tokens.fontDisplay },
    h5: { fontFamily: tokens.fontDisplay },
    h6: { fontFamily: tokens.fontDisplay },
    button: { fontFamily: tokens.fontLabel },
  },
  shape: { borderRadius: 8 },
  components: {
    MuiPaper: { styleOverrides: { root: { backgroundImage: "none" } } },
    MuiButton: {
      styleOverrides: {
        root: {
          textTransform: "uppercase",
          fontWeight: 700,
          variants: [
            {
              props: { variant: "contained", color: "primary" },
              style: {
                background: "linear-gradient(90deg, #0e7a7a 0%, #129191 45%, #05B586 100%)",
                "&:hover": {
                  background: "linear-gradient(90deg, #0f8f8f 0%, #14a8a8 45%, #08b587 100%)",
                },
              },
            },
          ],
        },
      },
    },
    MuiMenu: {
      styleOverrides: {
        paper: {
          background: tokens.menuGradient,
          border: `1px solid ${tokens.line}`,
          backdropFilter: "blur(12px)",
        },
      },
    },
    MuiMenuItem: { styleOverrides: { root: { fontFamily: tokens.fontLabel } } },
    MuiOutlinedInput: {
      styleOverrides: {
        root: {
          fontFamily: tokens.fontLabel,
          "& .MuiOutlinedInput-notchedOutline": { borderColor: tokens.line },
          "&:hover .MuiOutlinedInput-notchedOutline": { borderColor: "rgba(18,145,145,.6)" },
          "&.Mui-focused .MuiOutlinedInput-notchedOutline": { borderColor: tokens.teal },
        },
      },
    },
    MuiChip: { styleOverrides: { root: { fontFamily: tokens.fontLabel } } },
    MuiToggleButtonGroup: {
      styleOverrides: { grouped: { borderColor: tokens.line } },
    },
  },
});
