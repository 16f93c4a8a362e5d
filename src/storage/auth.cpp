/*
 * Keeps the auth state as one JSON file whose two tokens are concealed before writing and revealed
 * after reading, so callers handle them only in revealed form.
 */
#include "storage/auth.h"

#include "record_json.h"
#include "storage/secret_file.h"

namespace tolvaske::storage::auth {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "auth_state.json";

std::expected<fs::path, std::string> get_auth_file_path(const platform::AppContext& app) {
  return secret_file::path_in_app_data(app, kFileName);
}

models::AuthState read_auth_state(const platform::AppContext& app) {
  auto state = secret_file::read_record<models::AuthState>(app, kFileName);
  if (!state) return {};
  secret_file::reveal(app, state->access_token);
  secret_file::reveal(app, state->refresh_token);
  return std::move(*state);
}

std::expected<void, std::string> write_auth_state(const platform::AppContext& app, const models::AuthState& state) {
  auto path = get_auth_file_path(app);
  if (!path) return std::unexpected(path.error());
  // Concealing changes the text in place, so it works on a copy; if either token fails, the file
  // is not written.
  models::AuthState stored = state;
  if (auto done = secret_file::conceal(app, stored.access_token); !done) return done;
  if (auto done = secret_file::conceal(app, stored.refresh_token); !done) return done;
  return secret_file::write(*path, models::to_indented_text(stored));
}

std::optional<std::string> session_scope(const models::AuthState& state) {
  // A present but empty location_id still wins: "" with business "b1" gives nothing, while an
  // absent one gives "b1".
  const std::optional<std::string>& chosen = state.location_id ? state.location_id : state.business;
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen;
}

}  // namespace tolvaske::storage::auth
