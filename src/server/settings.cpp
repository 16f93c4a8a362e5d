/*
 * Works out the service addresses, the machine key and the central secret in one order of
 * preference: the saved setting, then the environment variable, then a default or nothing. The
 * overloads taking an AppContext load the settings and leave the choice to those taking
 * ServerSettings. auth_headers draws on the stored session instead. No result is kept here between
 * calls.
 */
#include "server/settings.h"

#include <cstdlib>

#include "storage/auth.h"
#include "storage/settings.h"
#include "utf8.h"

namespace tolvaske::server {

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate getenv's pointer. A
  // variable set to nothing gives an empty string, not nullopt.
  return std::string(value);
}

std::string resolve(std::string_view setting, const std::string& variable, std::string_view fallback,
                    const EnvLookup& env) {
  if (const std::string_view trimmed = utf8::trim(setting); !trimmed.empty()) return std::string(trimmed);
  // Only an unset or invalid variable reaches the fallback: with a blank setting, a variable set
  // to "" gives "", not `fallback`.
  if (auto value = env(variable); value && utf8::is_valid(*value)) return *value;
  return std::string(fallback);
}

std::string relay_base_url(const models::ServerSettings& saved, const Options& options) {
  return resolve(saved.relay_url, "TOLVASKE_RELAY_URL", models::ServerSettings::with_defaults().relay_url, options.env);
}

std::string central_base_url(const models::ServerSettings& saved, const Options& options) {
  return resolve(saved.central_url, "TOLVASKE_CENTRAL_URL", models::ServerSettings::with_defaults().central_url,
                 options.env);
}

std::string machine_key(const models::ServerSettings& saved, const Options& options) {
  // With no key anywhere the result is "", not an error, and machine_order_sync sends it like
  // that.
  return resolve(saved.machine_key, "TOLVASKE_MACHINE_KEY", "", options.env);
}

std::optional<std::string> central_secret(const models::ServerSettings& saved, const Options& options) {
  if (const std::string_view trimmed = utf8::trim(saved.central_secret); !trimmed.empty()) return std::string(trimmed);
  auto value = options.env("TOLVASKE_CENTRAL_SECRET");
  // resolve() would not do here: an empty variable must count as no secret, so that search_orders
  // leaves the field out.
  if (value && !value->empty() && utf8::is_valid(*value)) return value;
  return std::nullopt;
}

std::string relay_base_url(const platform::AppContext& app, const Options& options) {
  return relay_base_url(storage::settings::load(app), options);
}

std::string central_base_url(const platform::AppContext& app, const Options& options) {
  return central_base_url(storage::settings::load(app), options);
}

std::string machine_key(const platform::AppContext& app, const Options& options) {
  return machine_key(storage::settings::load(app), options);
}

std::optional<std::string> central_secret(const platform::AppContext& app, const Options& options) {
  return central_secret(storage::settings::load(app), options);
}

std::expected<AuthHeaders, std::string> auth_headers(const platform::AppContext& app) {
  const models::AuthState session = storage::auth::read_auth_state(app);
  if (!session.is_logged_in) return std::unexpected(std::string("Not authenticated"));
  auto scope = storage::auth::session_scope(session);
  if (!scope) return std::unexpected(std::string("Session has no location or business scope"));
  return AuthHeaders{session.access_token.value_or(""), std::move(*scope)};
}

}  // namespace tolvaske::server
