// Records as the program answers them, for tests. Dates, where a record has
// them, are strict ISO 8601 ("2025-03-04T05:06:07Z").
import type { AuthState, SetupProgress, SystemStatus } from "../records";

export const loggedOut: AuthState = {
  is_logged_in: false,
  user_id: null,
  user_type: null,
  permission: [],
  business: null,
  location_id: null,
  access_token: null,
  refresh_token: null,
  expires_in: null,
};

export const signedIn: AuthState = {
  is_logged_in: true,
  user_id: "9876543210",
  user_type: "admin",
  permission: ["print"],
  business: "biz-1",
  location_id: "loc-7",
  access_token: "access",
  refresh_token: "refresh",
  expires_in: 3600,
};

/** The readiness report of a Linux host: WSL skipped, cupsfilter present or missing. */
export function linuxReport(cupsfilter: boolean): SystemStatus {
  return {
    os: "linux",
    os_label: "Linux (x86_64-bit)",
    cups_filters_installed: cupsfilter,
    cups_filter_path: cupsfilter ? "/usr/sbin/cupsfilter" : null,
    wsl2_installed: true,
    wsl_version: null,
    setup_complete: cupsfilter,
    checks: [
      { key: "wsl2", label: "WSL2 Runtime", status: "skipped", message: "Not required on this OS" },
      cupsfilter
        ? {
            key: "cups_filters",
            label: "CUPS Filters",
            status: "ok",
            message: "cupsfilter available at /usr/sbin/cupsfilter",
          }
        : {
            key: "cups_filters",
            label: "CUPS Filters",
            status: "error",
            message: "cupsfilter (cups-filters) is missing",
          },
    ],
  };
}

export function progress(
  step: string,
  status: string,
  percent: number,
  message = "",
  label = `${step} label`,
): SetupProgress {
  return { step, label, status, message, percent, detail: "" };
}
