import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import Box from "@mui/material/Box";
import { invoke } from "../bridge";
import { describeValue } from "../crash";
import type { PrinterProfile } from "../records";
import { tokens } from "../theme";
import type { Notify } from "./common";
import { MachinesHeader } from "./machines/MachinesHeader";
import { PrinterGrid, PrinterSkeletons } from "./machines/PrinterGrid";
import { TestPrintPanel } from "./machines/TestPrintPanel";

export interface MachinesViewProps {
  /** The admin shell's toast. */
  notify: Notify;
}

/** The registry as last answered, its first load, and the two calls that answer it whole. */
function usePrinterRegistry(notify: Notify) {
  const [profiles, setProfiles] = useState<PrinterProfile[]>([]);
  const [loading, setLoading] = useState(true);
  const [scanning, setScanning] = useState(false);
  const [querying, setQuerying] = useState(false);

  // The shell may hand a new notify at any drawing; the callbacks below stay.
  const notifyRef = useRef(notify);
  useLayoutEffect(() => {
    notifyRef.current = notify;
  });

  const load = useCallback(async (silent: boolean) => {
    try {
      setProfiles(await invoke("list_printer_profiles"));
    } catch (e) {
      if (silent) console.error("Reloading the printer profiles failed:", e);
      else notifyRef.current(false, describeValue(e));
    } finally {
      setLoading(false);
    }
  }, []);
  const reload = useCallback(() => load(true), [load]);

  useEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the first load, from the program
    void load(false);
  }, [load]);

  // A scan and a state refresh each answer with the whole registry.
  const update = async (
    cmd: "sync_printer_profiles" | "refresh_printer_states",
    setBusy: (busy: boolean) => void,
    successText: (list: PrinterProfile[]) => string,
    failurePrefix: string,
  ) => {
    setBusy(true);
    try {
      const list = await invoke(cmd);
      setProfiles(list);
      notify(true, successText(list));
    } catch (e) {
      notify(false, failurePrefix + describeValue(e));
    } finally {
      setBusy(false);
    }
  };
  const scan = () =>
    update(
      "sync_printer_profiles",
      setScanning,
      (list) => `Profile sync complete — ${list.length} printer(s) known`,
      "Scan failed: ",
    );
  const refreshStates = () =>
    update("refresh_printer_states", setQuerying, () => "Live printer states refreshed", "Refresh failed: ");

  return { profiles, loading, scanning, querying, scan, refreshStates, reload };
}

/** The MACHINES tab: the printer registry as cards, the network scan, the state refresh and the test print. */
export function MachinesView({ notify }: MachinesViewProps) {
  const registry = usePrinterRegistry(notify);
  return (
    <Box
      sx={{
        padding: { xs: "24px", sm: "32px", md: "40px" },
        maxWidth: "1500px",
        mx: "auto",
        color: tokens.greyLighter,
      }}
    >
      <MachinesHeader
        scanning={registry.scanning}
        querying={registry.querying}
        onScan={registry.scan}
        onRefresh={registry.refreshStates}
      />
      {registry.loading ? (
        <PrinterSkeletons />
      ) : (
        <PrinterGrid profiles={registry.profiles} reload={registry.reload} notify={notify} />
      )}
      <TestPrintPanel profiles={registry.profiles} notify={notify} />
    </Box>
  );
}
