/** The top of the view tree: chooses the screen that fills the window. */
export function AppRoot() {
  return null;
}
