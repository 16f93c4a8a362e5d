// The records the program answers with, as compact JSON: every field is always
// present, an absent optional value arrives as null. 64-bit integers arrive as
// JSON numbers (exact below 2^53, which every count and millisecond time is).

export interface AuthState {
  is_logged_in: boolean;
  user_id: string | null;
  user_type: string | null;
  permission: string[];
  business: string | null;
  location_id: string | null;
  access_token: string | null;
  refresh_token: string | null;
  expires_in: number | null;
}

export interface ServerSettings {
  configured: boolean;
  relay_url: string;
  central_url: string;
  central_secret: string;
  machine_key: string;
}

export interface AgentUiState {
  running: boolean;
  paused: boolean;
  scope: string;
  synced: boolean;
  /** Milliseconds since the Unix epoch. */
  last_synced: number | null;
  printers_total: number;
  operational_printers: number;
  queued_orders: number;
  active_orders: number;
  completed_jobs: number;
}

export interface AgentLogEntry {
  /** UTC, "YYYY-MM-DDTHH:MM:SSZ". */
  time: string;
  level: "info" | "ok" | "warn" | "error" | string;
  message: string;
}

export interface SystemCheck {
  key: "wsl2" | "cups_filters" | string;
  label: string;
  status: "ok" | "error" | "skipped" | string;
  message: string;
}

export interface SystemStatus {
  os: string;
  os_label: string;
  cups_filters_installed: boolean;
  cups_filter_path: string | null;
  wsl2_installed: boolean;
  wsl_version: string | null;
  setup_complete: boolean;
  checks: SystemCheck[];
}

/** Payload of the "setup-progress" event. */
export interface SetupProgress {
  step: "os_detect" | "wsl2" | "cups_filters" | "readiness" | string;
  label: string;
  status: "checking" | "installing" | "ok" | "error" | string;
  message: string;
  percent: number;
  detail: string;
}

export interface PrinterConfig {
  nickname: string;
  enabled: boolean;
  duplex: boolean;
  color: boolean;
  priority: number | null;
  page_count: number;
  single_black: number;
  double_black: number;
  single_color: number;
  double_color: number;
}

export interface PrinterStateSnapshot {
  printer_accepting_jobs: boolean | null;
  printer_state: "idle" | "processing" | "stopped" | "unknown" | string | null;
  printer_state_reasons: string | null;
  printer_marker_level: number | null;
}

export interface PrinterProfile {
  name: string;
  uri: string;
  config: PrinterConfig;
  state: PrinterStateSnapshot;
  operational: boolean;
  active_orders: string[];
  successful_jobs: number;
  /** Milliseconds since the Unix epoch; 0 = never. */
  last_configured: number;
  /** Milliseconds since the Unix epoch; 0 = never. */
  last_state_checked: number;
}

export interface PrinterInfo {
  name: string;
  uri: string;
  host: string;
  port: number;
  state: number;
  state_label: string;
  state_reasons: string[];
  accepting_jobs: boolean;
  queued_job_count: number;
  marker_names: string[];
  marker_levels: string[];
  document_formats: string[];
}

export interface PrintResult {
  job_id: number;
  printer_uri: string;
  document_format: string;
  converted: boolean;
  status: string;
  message: string;
}

export interface OrderFile {
  file_index: number;
  tmp_file_id: string | null;
  file_id: string | null;
  key: string | null;
  name: string;
  type: string;
  page_count: number;
  done: boolean;
}

export interface OrderRecord {
  order_id: string;
  location_id: string;
  pay_status: string;
  /** The order's print options as received: any JSON value. */
  configuration: unknown;
  files: OrderFile[];
  status: "queued" | "accepted" | "printing" | "completed" | "failed" | "cancelled" | string;
  claimed_at: number | null;
  accepted_at: number | null;
  started_at: number | null;
  finished_at: number | null;
  job_refs: string[];
  fail_reason: string | null;
  reported_status: string | null;
  needs_report: string | null;
  last_printer: string | null;
  /** The last printer's own up-time, in seconds, read just before the order's latest send to it. */
  last_printer_up_time: number | null;
  /** Milliseconds since the Unix epoch. */
  created_at: number;
  /** Milliseconds since the Unix epoch. */
  updated_at: number;
}

/** local_orders asked for a part of the list ({offset, limit}): how many
 * orders the whole list holds, and those from `offset` on. */
export interface LocalOrdersWindow {
  total: number;
  offset: number;
  orders: OrderRecord[];
}

export interface CentralOrder {
  order_id: string;
  location_id: string;
  job_status: string;
  pay_status: string;
  cost: number | null;
  name: string | null;
  mobile: string | null;
  /** As the central service sent it, normally ISO 8601. */
  created_at: string | null;
}
