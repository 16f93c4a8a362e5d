// A stand-in page until the administration front end lands: it talks to the
// program through the bridge's message protocol directly.

const handler = window.webkit?.messageHandlers?.tolvaske;
const handlers = new Map();

// Resolves with the answer, rejects with the bare error text.
async function invoke(cmd, args = {}) {
  if (!handler) throw "no bridge";
  const answer = JSON.parse(await handler.postMessage(JSON.stringify({ cmd, args })));
  if ("err" in answer) throw answer.err;
  return answer.ok;
}

window.__TOLVASKE_EVENT__ = (event, payload) => {
  for (const handle of handlers.get(event) ?? []) handle({ event, payload: JSON.parse(payload) });
};

async function listen(event, handle) {
  handlers.set(event, [...(handlers.get(event) ?? []), handle]);
  await invoke("plugin:event|listen", { event });
}

const $ = (id) => document.getElementById(id);

function line(list, text, isError = false) {
  const item = document.createElement("li");
  item.textContent = text;
  if (isError) item.className = "error";
  list.append(item);
  list.scrollTop = list.scrollHeight;
}

const logText = (entry) => `${entry.time} [${entry.level}] ${entry.message}`;

async function showSession() {
  try {
    const session = await invoke("login_status");
    $("session").textContent = session.is_logged_in ? `Signed in as ${session.user_id ?? "?"}` : "Signed out";
  } catch (error) {
    $("session").textContent = `Session unknown: ${error}`;
  }
}

async function showLogs() {
  $("logs").replaceChildren();
  try {
    for (const entry of await invoke("get_logs")) line($("logs"), logText(entry));
  } catch (error) {
    line($("logs"), `get_logs failed: ${error}`, true);
  }
}

$("login").addEventListener("submit", async (event) => {
  event.preventDefault();
  $("login-result").className = "";
  $("login-result").textContent = "Signing in…";
  try {
    await invoke("login", { id: $("login-id").value, password: $("login-password").value });
    $("login-result").textContent = "Signed in.";
  } catch (error) {
    $("login-result").className = "error";
    $("login-result").textContent = typeof error === "string" && error !== "" ? error : "Login failed.";
  }
  await showSession();
});

$("refresh-logs").addEventListener("click", showLogs);

$("run-setup").addEventListener("click", async () => {
  try {
    const status = await invoke("run_setup");
    line($("setup"), status.setup_complete ? "Setup complete." : "Setup incomplete.");
  } catch (error) {
    line($("setup"), `Setup failed: ${error}`, true);
  }
});

listen("agent-log", ({ payload }) => line($("logs"), logText(payload))).catch((error) =>
  line($("logs"), `listen failed: ${error}`, true));
listen("setup-progress", ({ payload }) =>
  line($("setup"), `${payload.percent}% ${payload.label}: ${payload.status} — ${payload.message}`)).catch((error) =>
  line($("setup"), `listen failed: ${error}`, true));
showSession();
showLogs();
