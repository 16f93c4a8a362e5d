#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/dirs.h"
#include "platform/files.h"

namespace tolvaske::storage {

namespace fs = std::filesystem;
using models::Json;

namespace {

// The file as JSON, or nothing when it is missing. `damaged` is set when its
// content does not parse: it must be kept aside before a write replaces it.
// `read_error` is set when it exists but could not be read (no descriptor
// left, an I/O error): its content is unknown, so nothing may replace it.
struct Loaded {
  std::optional<Json> value;
  bool damaged = false;
  std::optional<std::string> read_error;
};

Loaded load_json(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return {};
    return {std::nullopt, false, fmt::format("Could not read '{}': {}", path.string(), text.error())};
  }
  // nlohmann would skip a byte-order mark; this format does not allow one.
  if (text->starts_with("\xEF\xBB\xBF")) return {std::nullopt, true, std::nullopt};
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) return {std::nullopt, true, std::nullopt};
  return {std::move(value), false, std::nullopt};
}

// Renames an unreadable file to "<name>.corrupt-<millis>" so no history is wiped.
std::expected<void, std::string> keep_aside(const fs::path& path) {
  fs::path aside = path;
  aside += fmt::format(".corrupt-{}", models::now_millis());
  if (std::rename(path.c_str(), aside.c_str()) != 0)
    return std::unexpected(fmt::format("Could not move aside unreadable '{}': {}", path.string(), std::strerror(errno)));
  return {};
}

// The file's JSON for a change when it has the shape `fits` asks for;
// nothing for a missing file, and for a damaged or misshapen one after it
// has been moved aside.
std::expected<std::optional<Json>, std::string> load_for_change(const fs::path& path,
                                                                bool (*fits)(const Json&)) {
  Loaded loaded = load_json(path);
  if (loaded.read_error) return std::unexpected(*loaded.read_error);
  if (loaded.value && fits(*loaded.value)) return std::move(loaded.value);
  if (loaded.damaged || loaded.value) {
    if (auto kept = keep_aside(path); !kept) return std::unexpected(kept.error());
  }
  return std::nullopt;
}

bool is_object(const Json& value) { return value.is_object(); }

// The store's map for a change: empty unless the file holds an object.
std::expected<Json, std::string> load_map_for_change(const fs::path& path) {
  auto loaded = load_for_change(path, is_object);
  if (!loaded) return std::unexpected(loaded.error());
  return loaded->value_or(Json::object());
}

fs::path sibling_tmp(const fs::path& path) {
  fs::path tmp = path;
  return tmp.replace_extension("tmp");
}

// The file's directory made, then its change lock taken.
std::expected<platform::FileChangeLock, std::string> lock_in_made_dir(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto made = platform::create_dirs(path.parent_path()); !made)
      return std::unexpected(fmt::format("Could not create '{}': {}", path.parent_path().string(), made.error()));
  }
  return platform::lock_for_change(path);
}

// Writes the map as the whole file; the caller holds its lock.
std::expected<void, std::string> write_map(const fs::path& path, const Json& map) {
  return platform::replace_file(path, sibling_tmp(path), models::dump_compact(map));
}

template <class T>
std::optional<T> decode(const Json& value) {
  auto record = models::from_value<T>(value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace

Json JsonStore::load_raw(const fs::path& path) {
  Loaded loaded = load_json(path);
  if (loaded.value && loaded.value->is_object()) return std::move(*loaded.value);
  return Json::object();
}

std::expected<void, std::string> JsonStore::flush(const fs::path& path, const Json& map) {
  auto lock = lock_in_made_dir(path);
  if (!lock) return std::unexpected(lock.error());
  return write_map(path, map);
}

template <class T>
std::optional<T> JsonStore::get(const std::string& key) const {
  Json map = load_raw(path_);
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return decode<T>(*it);
}

template <class T>
std::vector<std::pair<std::string, T>> JsonStore::entries() const {
  Json map = load_raw(path_);
  std::vector<std::pair<std::string, T>> out;
  out.reserve(map.size());
  for (auto& [key, value] : map.items()) {
    if (auto record = decode<T>(value)) out.emplace_back(key, std::move(*record));
  }
  return out;
}

template <class T>
std::expected<void, std::string> JsonStore::set(const std::string& key, const T& record) {
  auto lock = lock_in_made_dir(path_);
  if (!lock) return std::unexpected(lock.error());
  auto map = load_map_for_change(path_);
  if (!map) return std::unexpected(map.error());
  (*map)[key] = models::to_value(record);
  return write_map(path_, *map);
}

template <class T>
std::expected<std::optional<T>, std::string> JsonStore::update(
    const std::string& key, const std::function<std::optional<T>(std::optional<T>)>& change) {
  auto lock = lock_in_made_dir(path_);
  if (!lock) return std::unexpected(lock.error());
  auto map = load_map_for_change(path_);
  if (!map) return std::unexpected(map.error());
  std::optional<T> current;
  if (auto it = map->find(key); it != map->end()) current = decode<T>(*it);
  std::optional<T> changed = change(std::move(current));
  if (!changed) return std::nullopt;
  (*map)[key] = models::to_value(*changed);
  if (auto written = write_map(path_, *map); !written) return std::unexpected(written.error());
  return changed;
}

template std::optional<models::OrderRecord> JsonStore::get(const std::string&) const;
template std::optional<models::PrinterProfile> JsonStore::get(const std::string&) const;
template std::vector<std::pair<std::string, models::OrderRecord>> JsonStore::entries() const;
template std::vector<std::pair<std::string, models::PrinterProfile>> JsonStore::entries() const;
template std::expected<void, std::string> JsonStore::set(const std::string&, const models::OrderRecord&);
template std::expected<void, std::string> JsonStore::set(const std::string&, const models::PrinterProfile&);
template std::expected<std::optional<models::OrderRecord>, std::string> JsonStore::update(
    const std::string&, const std::function<std::optional<models::OrderRecord>(std::optional<models::OrderRecord>)>&);
template std::expected<std::optional<models::PrinterProfile>, std::string> JsonStore::update(
    const std::string&,
    const std::function<std::optional<models::PrinterProfile>(std::optional<models::PrinterProfile>)>&);

std::expected<fs::path, std::string> agent_data_dir(const platform::AppContext& app) {
  auto base = app.app_data_dir();
  if (!base) return std::unexpected(fmt::format("Could not resolve app data dir: {}", base.error()));
  fs::path dir = *base / "agent";
  if (auto made = platform::create_dirs(dir); !made)
    return std::unexpected(fmt::format("Could not create agent data dir: {}", made.error()));
  return dir;
}

namespace {

fs::path dated_array_path(const fs::path& dir, const std::string& name) { return dir / (name + ".json"); }

bool is_text_list(const Json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_string(); });
}

}  // namespace

std::vector<std::string> read_dated_array(const fs::path& dir, const std::string& name) {
  Loaded loaded = load_json(dated_array_path(dir, name));
  if (!loaded.value || !is_text_list(*loaded.value)) return {};
  return loaded.value->get<std::vector<std::string>>();
}

std::expected<void, std::string> append_to_dated_array(const fs::path& dir, const std::string& name,
                                                       const std::string& text) {
  if (auto made = platform::create_dirs(dir); !made)
    return std::unexpected(fmt::format("Could not create ledger dir: {}", made.error()));
  const fs::path path = dated_array_path(dir, name);
  auto lock = platform::lock_for_change(path);
  if (!lock) return std::unexpected(lock.error());
  auto loaded = load_for_change(path, is_text_list);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<std::string> texts;
  if (*loaded) texts = (*loaded)->get<std::vector<std::string>>();
  if (std::find(texts.begin(), texts.end(), text) != texts.end()) return {};
  texts.push_back(text);
  return platform::replace_file(path, sibling_tmp(path), models::dump_compact(Json(texts)));
}

}  // namespace tolvaske::storage
