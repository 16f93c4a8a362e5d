// Printer records as the program answers them, for tests.
import type { PrinterConfig, PrinterProfile, PrinterStateSnapshot } from "../records";

/** A printer as a network scan first registers it. */
export function newPrinter(name: string): PrinterProfile {
  return {
    name,
    uri: `ipp://10.0.0.9:8631/ipp/print/${name}`,
    config: {
      nickname: "printer",
      enabled: false,
      duplex: false,
      color: false,
      priority: null,
      page_count: 0,
      single_black: 2,
      double_black: 3,
      single_color: 10,
      double_color: 15,
    },
    state: {
      printer_accepting_jobs: true,
      printer_state: "idle",
      printer_state_reasons: "none",
      printer_marker_level: 80,
    },
    operational: false,
    active_orders: [],
    successful_jobs: 0,
    last_configured: 0,
    last_state_checked: 1741064767000,
  };
}

/** A configured printer; `config` and `state` change only what they name. */
export function printer(
  name: string,
  config: Partial<PrinterConfig> = {},
  state: Partial<PrinterStateSnapshot> = {},
): PrinterProfile {
  const base = newPrinter(name);
  const merged = {
    ...base,
    config: { ...base.config, nickname: "", enabled: true, page_count: 500, ...config },
    state: { ...base.state, ...state },
  };
  const online = merged.state.printer_state === "idle" || merged.state.printer_state === "processing";
  return {
    ...merged,
    operational: online && merged.state.printer_accepting_jobs === true && merged.config.page_count !== 0,
  };
}
