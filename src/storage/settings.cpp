/*
 * Keeps the service settings as one JSON record whose two secrets are protected on disk and plain
 * in memory. load reveals central_secret and machine_key after reading, and save conceals the same
 * two before writing, so the two lists of fields must stay alike.
 */
#include "storage/settings.h"

#include "record_json.h"
#include "storage/secret_file.h"

namespace tolvaske::storage::settings {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "server_settings.json";

std::expected<fs::path, std::string> get_settings_path(const platform::AppContext& app) {
  return secret_file::path_in_app_data(app, kFileName);
}

models::ServerSettings load(const platform::AppContext& app) {
  auto settings = secret_file::read_record<models::ServerSettings>(app, kFileName);
  if (!settings) return models::ServerSettings::with_defaults();
  secret_file::reveal(app, settings->central_secret);
  secret_file::reveal(app, settings->machine_key);
  return std::move(*settings);
}

std::expected<void, std::string> save(const platform::AppContext& app, const models::ServerSettings& settings) {
  auto path = get_settings_path(app);
  if (!path) return std::unexpected(path.error());
  // Works on a copy because conceal changes values in place, while the caller's settings keep
  // their plain text.
  models::ServerSettings stored = settings;
  if (auto done = secret_file::conceal(app, stored.central_secret); !done) return done;
  if (auto done = secret_file::conceal(app, stored.machine_key); !done) return done;
  return secret_file::write(*path, models::to_indented_text(stored));
}

}  // namespace tolvaske::storage::settings
