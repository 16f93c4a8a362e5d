import { type FormEvent, useEffect, useRef } from "react";
import { ConsoleFrame } from "./ConsoleFrame";

export interface LoginScreenProps {
  id: string;
  password: string;
  busy: boolean;
  /** Shown above the fields when not empty. */
  error: string;
  envReady: boolean;
  skipped: boolean;
  onIdChange: (id: string) => void;
  onPasswordChange: (password: string) => void;
  onSubmit: () => void;
  onReopenSetup: () => void;
}

interface FieldProps {
  id: string;
  label: string;
  type: "text" | "password";
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
}

function Field({ id, label, type, placeholder, value, onChange }: FieldProps) {
  const input = useRef<HTMLInputElement>(null);
  // The card is in the page before its script runs (firstScreen.tsx): what
  // was typed into it by the time the script takes it over is kept.
  useEffect(() => {
    const typed = input.current?.value;
    if (typed !== undefined && typed !== value) onChange(typed);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once, as the field is taken over
  }, []);
  return (
    <div>
      <label htmlFor={id} className="mb-1.5 block text-[11px] tracking-wider text-slate-400 uppercase">
        {label}
      </label>
      <input
        ref={input}
        id={id}
        type={type}
        className="w-full rounded-xl border border-slate-800 bg-slate-950/80 px-4 py-2.5 text-sm text-slate-200 placeholder-slate-600 outline-none focus:border-cyan-500 focus:ring-1 focus:ring-cyan-500"
        placeholder={placeholder}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
    </div>
  );
}

function loginFields(props: LoginScreenProps): FieldProps[] {
  return [
    {
      id: "login-id",
      label: "Admin ID",
      type: "text",
      placeholder: "Registered mobile number",
      value: props.id,
      onChange: props.onIdChange,
    },
    {
      id: "login-password",
      label: "Password",
      type: "password",
      placeholder: "••••••••••••",
      value: props.password,
      onChange: props.onPasswordChange,
    },
  ];
}

/** The sign-in card; its state lives in AppRoot. */
export function LoginScreen(props: LoginScreenProps) {
  const submit = (e: FormEvent) => {
    e.preventDefault();
    props.onSubmit();
  };
  return (
    <ConsoleFrame
      width="max-w-md"
      dot="bg-cyan-400"
      pulsing
      title="SYSTEM DAEMON v2.0"
      label={props.envReady ? "ENV: READY" : "ENV: PENDING"}
    >
      <form aria-label="Sign in" className="space-y-5" onSubmit={submit}>
        <div>
          <h2 className="text-xl font-bold tracking-tight text-white">System Login</h2>
          <p className="mt-1 text-xs text-slate-400">Sign in with your admin credentials to manage this business.</p>
        </div>

        {props.error !== "" && (
          <div role="alert" className="rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-xs text-red-400">
            {"⚠️ " + props.error}
          </div>
        )}

        <div className="space-y-4">
          {loginFields(props).map((field) => (
            <Field key={field.id} {...field} />
          ))}
        </div>

        <button
          type="submit"
          disabled={props.busy}
          className="w-full cursor-pointer rounded-xl bg-cyan-500 py-3 text-xs font-bold tracking-wider text-slate-950 uppercase shadow-lg shadow-cyan-500/20 transition-colors hover:bg-cyan-400 disabled:cursor-not-allowed disabled:opacity-50"
        >
          {props.busy ? "Entering..." : "Enter System"}
        </button>

        {props.skipped && (
          <button
            type="button"
            onClick={props.onReopenSetup}
            className="w-full cursor-pointer rounded-xl border border-slate-800 bg-slate-900 py-2 text-[10px] tracking-wider text-slate-400 uppercase transition-colors hover:bg-slate-800"
          >
            Re-open System Setup
          </button>
        )}
      </form>
    </ConsoleFrame>
  );
}
