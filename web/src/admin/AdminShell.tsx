import Button from "@mui/material/Button";
import { ThemeProvider } from "@mui/material/styles";
import type { AuthState } from "../records";
import { darkTheme, SectionLabel, ViewFrame } from "../theme";

export interface AdminShellProps {
  /** The stored session; fields read: user_type, location_id, business. */
  authState: AuthState;
  /** AppRoot's logout. */
  onLogout: () => void;
}

/**
 * The signed-in frame. So far it holds only the way out; the app bar, the tab
 * strip with its six views, the banner and the toast are built here next.
 */
export function AdminShell({ authState, onLogout }: AdminShellProps) {
  return (
    <ThemeProvider theme={darkTheme}>
      <ViewFrame title="TolvaSKE Admin">
        <SectionLabel sx={{ mb: 3 }}>{authState.user_type || "admin"}</SectionLabel>
        <Button variant="contained" onClick={onLogout}>
          Logout
        </Button>
      </ViewFrame>
    </ThemeProvider>
  );
}
