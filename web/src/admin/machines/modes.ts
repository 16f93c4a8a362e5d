// The two-valued modes the printer cards and the test print panel switch between.
export type ColorMode = "black" | "color";
export type OnOff = "off" | "on";
