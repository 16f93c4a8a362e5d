import { useEffect, useRef, useState } from "react";
import { AdminShell } from "./admin/AdminShell";
import { invoke } from "./bridge";
import { LoginScreen } from "./LoginScreen";
import type { AuthState, SystemStatus } from "./records";
import { rejectionText } from "./rejection";
import { SetupScreen } from "./SetupScreen";
import { useStartAtTop } from "./startAtTop";

/** The top of the view tree: holds the session and the readiness report and chooses the screen. */
export function AppRoot() {
  const [auth, setAuth] = useState<AuthState | null>(null);
  const [status, setStatus] = useState<SystemStatus | null>(null);
  const [skipped, setSkipped] = useState(false);
  const [id, setId] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const loginUnderWay = useRef(false);

  useEffect(() => {
    invoke("login_status").then(setAuth, (e: unknown) => console.error(e));
    invoke("system_status").then(setStatus, (e: unknown) => console.error(e));
  }, []);

  const login = () => {
    if (loginUnderWay.current) return;
    if (id === "" || password === "") {
      setError("User ID and Password are required.");
      return;
    }
    loginUnderWay.current = true;
    setBusy(true);
    setError("");
    invoke("login", { id, password })
      .then(
        (answer) => {
          setAuth(answer);
          setPassword("");
        },
        (e: unknown) => setError(rejectionText(e, "Login failed.")),
      )
      .finally(() => {
        loginUnderWay.current = false;
        setBusy(false);
      });
  };

  const logout = () => {
    invoke("logout").then(
      (answer) => {
        setAuth(answer);
        setId("");
        setPassword("");
        setError("");
      },
      (e: unknown) => console.error("Logout error:", e),
    );
  };

  const screen = status && !status.setup_complete && !skipped ? "setup" : auth?.is_logged_in ? "admin" : "login";

  useStartAtTop(screen);

  if (screen === "setup" && status) {
    return <SetupScreen status={status} onDone={setStatus} onSkip={() => setSkipped(true)} />;
  }
  if (screen === "admin" && auth) {
    return <AdminShell authState={auth} onLogout={logout} />;
  }
  return (
    <LoginScreen
      id={id}
      password={password}
      busy={busy}
      error={error}
      envReady={status?.setup_complete === true}
      skipped={skipped}
      onIdChange={setId}
      onPasswordChange={setPassword}
      onSubmit={login}
      onReopenSetup={() => setSkipped(false)}
    />
  );
}
