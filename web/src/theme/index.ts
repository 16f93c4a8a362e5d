// The look shared by the signed-in views. Views declare their styled elements
// with `styled` (an element kind and a style function of the dark theme), so
// spacing and colours come from the theme.
export { styled } from "@mui/material/styles";
export { tokens, type Tokens } from "./tokens";
export { darkTheme } from "./darkTheme";
export {
  glassPanel,
  insetRow,
  listRow,
  paperShadow,
  SectionHeading,
  SectionLabel,
  ViewFrame,
  type SectionHeadingProps,
  type SectionLabelProps,
  type ViewFrameProps,
} from "./pieces";
