/*
 * Passes the agent, settings and setup commands on to the back end, the settings store and the
 * host setup, adding the checks that belong to the command. Starting needs a signed-in session;
 * stopping and pausing do not. Saving settings follows a fixed path of normalising, checking,
 * marking as configured, storing and logging, so a refusal or a failed save returns before the log
 * line.
 */
#include "commands/agent.h"

#include <fmt/format.h>

#include "backend/agent.h"
#include "backend/flags.h"
#include "backend/log.h"
#include "backend/summary.h"
#include "host_setup.h"
#include "http.h"
#include "service_url.h"
#include "storage/auth.h"
#include "storage/settings.h"
#include "utf8.h"

namespace tolvaske::commands {

namespace log_level = models::log_level;

namespace {

// Far beyond any real secret or key; a secret of a few KB still fits a JSON
// web token.
constexpr size_t kMaxCredentialLength = 4096;

std::expected<void, std::string> check_credential(std::string_view value, std::string_view label) {
  // The limit counts characters, as the message says, not bytes. An empty value passes, so neither
  // the secret nor the key is required here.
  if (utf8::characters(value) > kMaxCredentialLength)
    return std::unexpected(fmt::format("{} is too long (at most {} characters)", label, kMaxCredentialLength));
  return {};
}

}  // namespace

std::expected<void, std::string> start_agent(const platform::AppContext& app) {
  if (!storage::auth::read_auth_state(app).is_logged_in)
    return std::unexpected(std::string("Login required before starting the agent"));
  backend::ensure_started(app);
  return {};
}

void stop_agent(const platform::AppContext& app) { backend::shutdown(app); }

bool set_paused(const platform::AppContext& app, bool paused) {
  backend::agent_flags(app).set_paused(paused);
  return paused;
}

models::AgentUiState get_agent_state(const platform::AppContext& app) {
  return backend::ui_state(app, backend::agent_flags(app));
}

std::vector<models::AgentLogEntry> get_logs() { return backend::recent_logs(); }

models::ServerSettings get_server_settings(const platform::AppContext& app) { return storage::settings::load(app); }

std::expected<models::ServerSettings, std::string> save_server_settings(const platform::AppContext& app,
                                                                        models::ServerSettings settings) {
  // Normalised before any check, so the checks, the store, the log and the returned record all see
  // the same text.
  settings.relay_url = service_url::normalised(settings.relay_url);
  settings.central_url = service_url::normalised(settings.central_url);
  if (settings.relay_url.empty() || settings.central_url.empty())
    return std::unexpected(std::string("Relay URL and Central URL are required"));
  // Both schemes before anything else of either URL.
  for (const auto check : {service_url::check_scheme, service_url::check_sendable}) {
    // If the relay URL fails only the second check and the central URL the first, the central
    // scheme is what gets reported.
    if (auto ok = check(settings.relay_url, "Relay"); !ok) return std::unexpected(ok.error());
    if (auto ok = check(settings.central_url, "Central"); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = check_credential(settings.central_secret, "Central API Secret"); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_credential(settings.machine_key, "Machine Key"); !ok) return std::unexpected(ok.error());
  // Set after the last check and before the save, so the stored record carries it. The parameter
  // is a copy, so the caller's own record is not changed.
  settings.configured = true;
  if (auto saved = storage::settings::save(app, settings); !saved) return std::unexpected(saved.error());
  // A URL may carry credentials in its user part or query: the log keeps neither.
  backend::log(app, log_level::kOk,
               fmt::format("[SETTINGS] saved \u2014 relay: {} \u00B7 central: {}", http::redact_url(settings.relay_url),
                           http::redact_url(settings.central_url)));
  return settings;
}

models::SystemStatus system_status() { return system::build_status(); }

std::expected<models::SystemStatus, std::string> run_setup(const platform::AppContext& app) {
  // get() blocks until the setup has ended; the dispatch table therefore lists this command as a
  // task.
  return system::run_setup(app).get();
}

}  // namespace tolvaske::commands
