/*
 * Reads and writes small record files and turns single text fields between plain and protected
 * form in place. read_record does not reveal and write does not conceal: a caller conceals the
 * fields before serialising a record, and reveals them after reading one. Reading gives nothing on
 * any error, while conceal and write report theirs.
 */
#include "storage/secret_file.h"

#include <unistd.h>

#include "models.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "platform/secrets.h"
#include "record_json.h"

namespace tolvaske::storage::secret_file {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> path_in_app_data(const platform::AppContext& app, std::string_view name) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // exists gives false when it cannot tell, so creation is then tried and its error is the one
  // returned.
  if (!fs::exists(*dir, ec)) {
    if (auto made = platform::create_dirs(*dir); !made) return std::unexpected(made.error());
  }
  return *dir / name;
}

template <class T>
std::optional<T> read_record(const platform::AppContext& app, std::string_view name) {
  auto path = path_in_app_data(app, name);
  if (!path) return std::nullopt;
  auto text = platform::read_file(*path);
  if (!text) return std::nullopt;
  auto record = models::from_text<T>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The template's body is visible only here, so a further record type needs its own line to link.
template std::optional<models::AuthState> read_record(const platform::AppContext&, std::string_view);
template std::optional<models::ServerSettings> read_record(const platform::AppContext&, std::string_view);

void reveal(const platform::AppContext& app, std::string& value) {
  if (value.empty()) return;
  // A value that unprotect refuses stays as it stands, with no report to the caller.
  if (auto plain = platform::unprotect(app, value)) value = std::move(*plain);
}

void reveal(const platform::AppContext& app, std::optional<std::string>& value) {
  if (value) reveal(app, *value);
}

std::expected<void, std::string> conceal(const platform::AppContext& app, std::string& value) {
  if (value.empty()) return {};
  auto sealed = platform::protect(app, value);
  if (!sealed) return std::unexpected(sealed.error());
  // Reached only on success: after a failure the value is still plain, so the result must be
  // checked before writing it.
  value = std::move(*sealed);
  return {};
}

std::expected<void, std::string> conceal(const platform::AppContext& app, std::optional<std::string>& value) {
  if (!value) return {};
  return conceal(app, *value);
}

std::expected<void, std::string> write(const fs::path& path, std::string_view text) {
  // Every writer, in any process, uses the one temporary name.
  auto lock = platform::lock_for_change(path);
  if (!lock) return std::unexpected(lock.error());
  fs::path tmp = path;
  // auth_state.json gives auth_state.tmp, so files written to one directory must differ in more
  // than their extension.
  tmp.replace_extension("tmp");
  auto written = platform::replace_file(path, tmp, text, 0600);
  // Nothing but the file itself may remain beside it.
  if (!written) ::unlink(tmp.c_str());
  return written;
}

}  // namespace tolvaske::storage::secret_file
