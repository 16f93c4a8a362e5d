// The program's commands as the page calls them: each name with the arguments
// it takes and the value it answers with. invoke() only accepts these, so a
// misspelt name or argument key fails the type check.
import type {
  AgentLogEntry,
  AgentUiState,
  AuthState,
  CentralOrder,
  LocalOrdersWindow,
  PrinterInfo,
  PrinterProfile,
  PrintResult,
  ServerSettings,
  SystemStatus,
} from "./records";

/** The settings a printer card saves; a nickname or priority left out stays as it is. */
export interface PrinterConfigPatch {
  color: boolean;
  duplex: boolean;
  single_black: number;
  double_black: number;
  single_color: number;
  double_color: number;
  disabled: boolean;
  nickname?: string;
  priority?: number;
}

/** The largest whole number the program takes where a command wants an unsigned 32-bit number. */
export const U32_MAX = 4_294_967_295;

type NoArgs = Record<string, never>;

interface Command<Args, Result> {
  args: Args;
  result: Result;
}

export interface Commands {
  login: Command<{ id: string; password: string }, AuthState>;
  logout: Command<NoArgs, AuthState>;
  login_status: Command<NoArgs, AuthState>;
  start_agent: Command<NoArgs, null>;
  stop_agent: Command<NoArgs, null>;
  set_paused: Command<{ paused: boolean }, boolean>;
  get_agent_state: Command<NoArgs, AgentUiState>;
  get_logs: Command<NoArgs, AgentLogEntry[]>;
  get_server_settings: Command<NoArgs, ServerSettings>;
  save_server_settings: Command<{ settings: Omit<ServerSettings, "configured"> }, ServerSettings>;
  run_setup: Command<NoArgs, SystemStatus>;
  system_status: Command<NoArgs, SystemStatus>;
  list_printer_profiles: Command<NoArgs, PrinterProfile[]>;
  update_printer_config: Command<{ printerName: string; config: PrinterConfigPatch }, PrinterProfile>;
  update_printer_page_count: Command<{ printerName: string; newPageCount: number }, PrinterProfile>;
  sync_printer_profiles: Command<NoArgs, PrinterProfile[]>;
  refresh_printer_states: Command<NoArgs, PrinterProfile[]>;
  discover_printers: Command<NoArgs, PrinterInfo[]>;
  get_printer_status: Command<{ uri: string }, PrinterInfo>;
  print_file: Command<
    {
      printerUri: string;
      filePath: string;
      jobTitle?: string;
      copies?: number;
      duplex?: boolean;
      color?: boolean;
      landscape?: boolean;
    },
    PrintResult
  >;
  // Without a window the program answers the whole list; the page always asks for one.
  local_orders: Command<{ offset: number; limit: number }, LocalOrdersWindow>;
  central_orders: Command<NoArgs, CentralOrder[]>;
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandResult<K extends CommandName> = Commands[K]["result"];

// Written out so the check below fails when a name is missing or extra.
const NAMES: { [K in CommandName]: true } = {
  login: true,
  logout: true,
  login_status: true,
  start_agent: true,
  stop_agent: true,
  set_paused: true,
  get_agent_state: true,
  get_logs: true,
  get_server_settings: true,
  save_server_settings: true,
  run_setup: true,
  system_status: true,
  list_printer_profiles: true,
  update_printer_config: true,
  update_printer_page_count: true,
  sync_printer_profiles: true,
  refresh_printer_states: true,
  discover_printers: true,
  get_printer_status: true,
  print_file: true,
  local_orders: true,
  central_orders: true,
};

/** Every command name the page knows. */
export const COMMAND_NAMES = Object.keys(NAMES) as CommandName[];
