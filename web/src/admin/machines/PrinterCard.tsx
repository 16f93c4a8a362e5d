import { useState } from "react";
import Box from "@mui/material/Box";
import Divider from "@mui/material/Divider";
import { invoke } from "../../bridge";
import type { PrinterProfile } from "../../records";
import { rejectionText } from "../../rejection";
import { glassPanel, tokens } from "../../theme";
import type { Notify } from "../common";
import {
  configPatch,
  formValuesOf,
  MAX_PAGE_COUNT,
  sameValues,
  subtitleOf,
  wholeNumber,
  type FormValues,
} from "./printerForm";
import { PrinterHeader } from "./PrinterHeader";
import { printerIssues } from "./printerIssues";
import { IdentityFields, ModeFields, PageCountField, PricingPanel, SaveButton } from "./PrinterSettings";

export interface PrinterCardProps {
  data: PrinterProfile;
  /** The machines view's silent reload of the list; the card waits for it. */
  reload: () => Promise<void>;
  notify: Notify;
}

const cardLook = {
  ...glassPanel,
  height: "100%",
  display: "flex",
  flexDirection: "column",
  padding: { xs: "20px", sm: "28px" },
  boxShadow: `0 12px 32px ${tokens.shadow}`,
  transition: "all 0.3s ease",
  "&:hover": {
    borderColor: tokens.teal,
    transform: "translateY(-3px)",
    boxShadow: `0 0 30px ${tokens.tealHalo}`,
  },
} as const;

/** The form, kept while the profile changes under it unless nothing was edited. */
function usePrinterForm(data: PrinterProfile) {
  const [form, setForm] = useState(() => formValuesOf(data));
  const [shownData, setShownData] = useState(data);
  if (data !== shownData) {
    setShownData(data);
    if (sameValues(form, formValuesOf(shownData))) setForm(formValuesOf(data));
  }
  const edit = <K extends keyof FormValues>(key: K, value: FormValues[K]) =>
    setForm((current) => ({ ...current, [key]: value }));
  return { form, edit, changed: !sameValues(form, formValuesOf(data)) };
}

/** Runs work with the busy flag set meanwhile. */
async function withBusy(setBusy: (busy: boolean) => void, work: () => Promise<void>) {
  setBusy(true);
  try {
    await work();
  } finally {
    setBusy(false);
  }
}

/** One printer of the registry: its state and issues, its settings and its page count. */
export function PrinterCard({ data, reload, notify }: PrinterCardProps) {
  const { form, edit, changed } = usePrinterForm(data);
  const [saving, setSaving] = useState(false);
  const [pageCountText, setPageCountText] = useState("");
  const [pageCountBusy, setPageCountBusy] = useState(false);

  const { name, config, state } = data;
  const stateText = state.printer_state || "unknown";
  const online = stateText === "idle" || stateText === "processing";
  const issues = printerIssues({
    state: {
      printer_state: stateText,
      printer_state_reasons: state.printer_state_reasons ?? [],
      printer_accepting_jobs: state.printer_accepting_jobs,
    },
    config: { page_count: config.page_count },
  });

  const save = async () => {
    const sent = configPatch(form);
    if ("error" in sent) {
      notify(false, sent.error);
      return;
    }
    await withBusy(setSaving, async () => {
      try {
        await invoke("update_printer_config", { printerName: name, config: sent.patch });
        notify(true, `Configuration applied on ${name}`);
        await reload();
      } catch (e) {
        notify(false, rejectionText(e, "Machine rejected the config update"));
      }
    });
  };

  const updatePageCount = async () => {
    const count = wholeNumber(pageCountText, MAX_PAGE_COUNT);
    if (count === null) {
      notify(false, "Enter a valid page count");
      return;
    }
    await withBusy(setPageCountBusy, async () => {
      try {
        await invoke("update_printer_page_count", { printerName: name, newPageCount: count });
        notify(true, `Page count set to ${count} on ${name}`);
        setPageCountText("");
        await reload();
      } catch (e) {
        notify(false, rejectionText(e, "Machine rejected the page count update"));
      }
    });
  };

  return (
    <Box component="article" aria-label={name} sx={cardLook}>
      <PrinterHeader
        name={name}
        subtitle={subtitleOf(config)}
        online={online}
        stateText={stateText + (online && !data.operational ? " · NEEDS CALIBRATION" : "")}
        issues={issues}
        usage={form.usage}
        onUsage={(value) => edit("usage", value)}
        disabled={saving}
      />
      <Divider sx={{ borderColor: tokens.line, mb: "20px" }} />
      <IdentityFields form={form} edit={edit} disabled={saving} />
      <PageCountField
        current={config.page_count}
        text={pageCountText}
        onText={setPageCountText}
        onUpdate={updatePageCount}
        busy={pageCountBusy}
      />
      <Box sx={{ display: "flex", flexDirection: "column", gap: "20px" }}>
        <ModeFields form={form} edit={edit} disabled={saving} />
        <PricingPanel form={form} edit={edit} disabled={saving} />
      </Box>
      <SaveButton changed={changed} saving={saving} onSave={save} />
    </Box>
  );
}
