#include "commands/agent.h"

#include <algorithm>

#include <fmt/format.h>

#include "backend/agent.h"
#include "backend/flags.h"
#include "backend/log.h"
#include "backend/summary.h"
#include "host_setup.h"
#include "http.h"
#include "storage/auth.h"
#include "storage/settings.h"
#include "utf8.h"

namespace tolvaske::commands {

namespace log_level = models::log_level;

namespace {

// White space off both ends first, then the run of "/" at the end.
std::string normalised_url(std::string_view url) {
  url = utf8::trim(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool has_web_scheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// Far beyond any real base URL, secret or key, and small enough that a paste
// gone wrong is refused here rather than sent to the services on every sync
// (a URL near 8 KB is refused by most servers, with 414). A secret of a few
// KB still fits a JSON web token.
constexpr size_t kMaxUrlLength = 2048;
constexpr size_t kMaxCredentialLength = 4096;

size_t characters(std::string_view text) {
  return static_cast<size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

bool has_space_or_control(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const auto next = utf8::next_code_point(text, at);
    if (!next) return true;
    const char32_t c = next->first;
    if (utf8::is_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    at += next->second;
  }
  return false;
}

// A normalised URL that the sync can send: `which` is "Relay" or "Central".
std::expected<void, std::string> check_address(std::string_view url, std::string_view which) {
  if (characters(url) > kMaxUrlLength)
    return std::unexpected(fmt::format("{} URL is too long (at most {} characters)", which, kMaxUrlLength));
  if (has_space_or_control(url))
    return std::unexpected(fmt::format("{} URL must not contain spaces or control characters", which));
  if (auto parsed = http::check_web_url(url); !parsed)
    return std::unexpected(fmt::format("{} URL is not a valid web address ({})", which, parsed.error()));
  return {};
}

std::expected<void, std::string> check_credential(std::string_view value, std::string_view label) {
  if (characters(value) > kMaxCredentialLength)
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
  settings.relay_url = normalised_url(settings.relay_url);
  settings.central_url = normalised_url(settings.central_url);
  if (settings.relay_url.empty() || settings.central_url.empty())
    return std::unexpected(std::string("Relay URL and Central URL are required"));
  constexpr std::string_view kSchemeText = "{} URL must start with http:// or https://";
  if (!has_web_scheme(settings.relay_url)) return std::unexpected(fmt::format(kSchemeText, "Relay"));
  if (!has_web_scheme(settings.central_url)) return std::unexpected(fmt::format(kSchemeText, "Central"));
  if (auto ok = check_address(settings.relay_url, "Relay"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_address(settings.central_url, "Central"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_credential(settings.central_secret, "Central API Secret"); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_credential(settings.machine_key, "Machine Key"); !ok) return std::unexpected(ok.error());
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
  return system::run_setup(app).get();
}

}  // namespace tolvaske::commands
