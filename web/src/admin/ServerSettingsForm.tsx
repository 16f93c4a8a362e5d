import { useRef, useState } from "react";
import Box from "@mui/material/Box";
import { invoke } from "../bridge";
import type { ServerSettings } from "../records";
import { rejectionText } from "../rejection";
import { SectionLabel, tokens } from "../theme";
import { AccentRule, CornerMarks, SettingsField, TechPanel, WideActionButton } from "./SettingsPieces";

/** The program's built-in addresses, shown where a stored one is missing. */
export const DEFAULT_RELAY_URL = "http://localhost:8003";
export const DEFAULT_CENTRAL_URL = "http://localhost:8000";

export interface ServerSettingsFormProps {
  /** The settings to start from; taken once, when the form is created. */
  initial?: ServerSettings;
  /** Called with the settings as stored, after each successful save. */
  onSaved?: (saved: ServerSettings) => void;
  /** The tab's form: as wide as its container and only as high as its content. */
  compact?: boolean;
}

type Values = Pick<ServerSettings, "relay_url" | "central_url" | "central_secret" | "machine_key">;

function startValues(initial?: ServerSettings): Values {
  return {
    relay_url: initial?.relay_url || DEFAULT_RELAY_URL,
    central_url: initial?.central_url || DEFAULT_CENTRAL_URL,
    central_secret: initial?.central_secret || "",
    machine_key: initial?.machine_key || "",
  };
}

const fields: { key: keyof Values; caption: string; hint: string; type: string; placeholder: string }[] = [
  {
    key: "relay_url",
    caption: "Relay URL",
    hint: "machine_order_sync service",
    type: "text",
    placeholder: "https://relay.example.com/relay",
  },
  {
    key: "central_url",
    caption: "Central URL",
    hint: "orders / files / payments",
    type: "text",
    placeholder: "https://central.example.com/central",
  },
  {
    key: "central_secret",
    caption: "Central API Secret",
    hint: "optional — unlocks ₹ cost in revenue views",
    type: "password",
    placeholder: "(optional)",
  },
  {
    key: "machine_key",
    caption: "Machine Key",
    hint: "optional credential expected by relay sync",
    type: "password",
    placeholder: "(optional)",
  },
];

/** The editor of the relay and central addresses, the central secret and the machine key. */
export function ServerSettingsForm({ initial, onSaved, compact = false }: ServerSettingsFormProps) {
  const [values, setValues] = useState(() => startValues(initial));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const saving = useRef(false);

  const save = () => {
    if (saving.current) return;
    saving.current = true;
    setBusy(true);
    setError("");
    const { relay_url, central_url, central_secret, machine_key } = values;
    invoke("save_server_settings", { settings: { relay_url, central_url, central_secret, machine_key } })
      .then(
        (saved) => onSaved?.(saved),
        (e: unknown) => setError(rejectionText(e, "Failed to save settings.")),
      )
      .finally(() => {
        saving.current = false;
        setBusy(false);
      });
  };

  return (
    <Box
      sx={{
        minHeight: compact ? undefined : "100dvh",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        padding: "clamp(16px, 4vw, 40px)",
        position: "relative",
        zIndex: 1,
        fontFamily: tokens.fontBody,
      }}
    >
      <Box sx={{ width: "100%", maxWidth: compact ? "none" : "460px" }}>
        <TechPanel sx={{ padding: "clamp(20px, 4vw, 32px)" }}>
          <CornerMarks />
          <SectionLabel>tolvaske // backend link</SectionLabel>
          <AccentRule sx={{ my: "14px" }} />
          <Box
            component="h2"
            sx={{
              m: 0,
              mb: "6px",
              fontFamily: tokens.fontDisplay,
              fontSize: "clamp(18px, 3vw, 24px)",
              fontWeight: "normal",
              letterSpacing: "1.5px",
              textTransform: "uppercase",
              color: tokens.white,
            }}
          >
            Server Configuration
          </Box>
          <Box sx={{ fontFamily: tokens.fontLabel, fontSize: "12px", color: tokens.muted, mb: "20px" }}>
            Point the agent at your relay and central services. Saved locally — applied on the next sync tick.
          </Box>
          {error !== "" && (
            <Box
              role="alert"
              sx={{
                fontFamily: tokens.fontLabel,
                fontSize: "11px",
                color: tokens.danger,
                background: tokens.dangerWash,
                border: `1px solid ${tokens.dangerEdge}`,
                borderRadius: "4px",
                padding: "10px 12px",
                mb: "16px",
                wordBreak: "break-all",
              }}
            >
              {"⚠ " + error}
            </Box>
          )}
          {fields.map((f) => (
            <SettingsField
              key={f.key}
              caption={f.caption}
              hint={f.hint}
              type={f.type}
              placeholder={f.placeholder}
              value={values[f.key]}
              onChange={(e) => {
                const text = e.target.value;
                setValues((v) => ({ ...v, [f.key]: text }));
              }}
            />
          ))}
          <Box sx={{ mt: "22px" }}>
            <WideActionButton type="button" onClick={save} disabled={busy}>
              {busy ? "SAVING…" : "SAVE & CONNECT"}
            </WideActionButton>
          </Box>
        </TechPanel>
      </Box>
    </Box>
  );
}
