#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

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

Loaded load_json(const fs::path& path, platform::FileIdentity* identity = nullptr) {
  auto text = platform::read_file(path, identity);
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

template <class T>
std::optional<T> decode(const Json& value) {
  auto record = models::from_value<T>(value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

template <class T>
using Entries = std::vector<std::pair<std::string, T>>;

template <class T>
Entries<T> decode_entries(const Json& map) {
  Entries<T> out;
  out.reserve(map.size());
  for (auto& [key, value] : map.items()) {
    if (auto record = decode<T>(value)) out.emplace_back(key, std::move(*record));
  }
  return out;
}

// A file whose change time lies this far before the moment its reading
// began cannot change afterwards without its identity changing too: a later
// write stamps a later time, even on file systems with a coarse clock
// (FAT keeps two-second steps). A younger file is read again next time.
constexpr int64_t kSettledNs = 3'000'000'000;

int64_t realtime_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The decoded content of the last few store files read, by path. Holds only
// settled versions (see kSettledNs), so an entry whose identity still
// matches the file is exactly what the file holds.
template <class T>
class SnapshotCache {
 public:
  std::shared_ptr<const Entries<T>> find(const std::string& path, const platform::FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    auto slot = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.path == path; });
    if (slot == slots_.end()) return nullptr;
    if (slot->identity != identity) {
      slots_.erase(slot);  // an older version: let its memory go now
      return nullptr;
    }
    slot->last_use = ++uses_;
    return slot->entries;
  }

  void keep(const std::string& path, const platform::FileIdentity& identity,
            std::shared_ptr<const Entries<T>> entries) {
    std::lock_guard lock(mutex_);
    Slot fresh{path, identity, std::move(entries), ++uses_};
    auto slot = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.path == path; });
    if (slot != slots_.end()) {
      *slot = std::move(fresh);
    } else if (slots_.size() < kSlots) {
      slots_.push_back(std::move(fresh));
    } else {
      *std::min_element(slots_.begin(), slots_.end(),
                        [](const Slot& a, const Slot& b) { return a.last_use < b.last_use; }) = std::move(fresh);
    }
  }

 private:
  // The agent has two store files; tests and tools may open a few more.
  static constexpr size_t kSlots = 8;
  struct Slot {
    std::string path;
    platform::FileIdentity identity;
    std::shared_ptr<const Entries<T>> entries;
    uint64_t last_use = 0;
  };
  std::mutex mutex_;
  std::vector<Slot> slots_;
  uint64_t uses_ = 0;
};

}  // namespace

Json JsonStore::load_raw(const fs::path& path) {
  Loaded loaded = load_json(path);
  if (loaded.value && loaded.value->is_object()) return std::move(*loaded.value);
  return Json::object();
}

std::expected<void, std::string> JsonStore::flush(const fs::path& path, const Json& map) {
  if (path.has_parent_path()) {
    if (auto made = platform::create_dirs(path.parent_path()); !made)
      return std::unexpected(fmt::format("Could not create '{}': {}", path.parent_path().string(), made.error()));
  }
  return platform::replace_file(path, sibling_tmp(path), models::dump_compact(map));
}

template <class T>
std::shared_ptr<const Entries<T>> JsonStore::snapshot() const {
  static SnapshotCache<T> cache;
  const std::string key = path_.string();
  if (auto current = platform::file_identity(path_)) {
    if (auto cached = cache.find(key, *current)) return cached;
  }
  const int64_t started = realtime_ns();
  platform::FileIdentity identity;
  Loaded loaded = load_json(path_, &identity);
  auto entries = std::make_shared<const Entries<T>>(
      loaded.value && loaded.value->is_object() ? decode_entries<T>(*loaded.value) : Entries<T>{});
  if (loaded.value && identity.changed_ns < started - kSettledNs) cache.keep(key, identity, entries);
  return entries;
}

template <class T>
std::optional<T> JsonStore::get(const std::string& key) const {
  auto all = snapshot<T>();
  auto it = std::lower_bound(all->begin(), all->end(), key,
                             [](const std::pair<std::string, T>& entry, const std::string& k) { return entry.first < k; });
  if (it == all->end() || it->first != key) return std::nullopt;
  return it->second;
}

template <class T>
Entries<T> JsonStore::entries() const {
  return *snapshot<T>();
}

template <class T>
std::expected<void, std::string> JsonStore::set(const std::string& key, const T& record) {
  std::lock_guard lock(platform::path_mutex(path_));
  auto map = load_map_for_change(path_);
  if (!map) return std::unexpected(map.error());
  (*map)[key] = models::to_value(record);
  return flush(path_, *map);
}

template <class T>
std::expected<std::optional<T>, std::string> JsonStore::update(
    const std::string& key, const std::function<std::optional<T>(std::optional<T>)>& change) {
  std::lock_guard lock(platform::path_mutex(path_));
  auto map = load_map_for_change(path_);
  if (!map) return std::unexpected(map.error());
  std::optional<T> current;
  if (auto it = map->find(key); it != map->end()) current = decode<T>(*it);
  std::optional<T> changed = change(std::move(current));
  if (!changed) return std::nullopt;
  (*map)[key] = models::to_value(*changed);
  if (auto flushed = flush(path_, *map); !flushed) return std::unexpected(flushed.error());
  return changed;
}

template std::optional<models::OrderRecord> JsonStore::get(const std::string&) const;
template std::optional<models::PrinterProfile> JsonStore::get(const std::string&) const;
template std::vector<std::pair<std::string, models::OrderRecord>> JsonStore::entries() const;
template std::vector<std::pair<std::string, models::PrinterProfile>> JsonStore::entries() const;
template std::shared_ptr<const Entries<models::OrderRecord>> JsonStore::snapshot() const;
template std::shared_ptr<const Entries<models::PrinterProfile>> JsonStore::snapshot() const;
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

fs::path agent_path(const platform::AppContext& app, std::string_view name, std::string_view fallback) {
  if (auto dir = agent_data_dir(app)) return *dir / name;
  if (auto tmp = platform::private_temp_dir()) return *tmp / fallback;
  // Not a directory, even for root: reads find nothing and writes fail.
  return fs::path("/dev/null") / fallback;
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
  std::lock_guard lock(platform::path_mutex(path));
  auto loaded = load_for_change(path, is_text_list);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<std::string> texts;
  if (*loaded) texts = (*loaded)->get<std::vector<std::string>>();
  if (std::find(texts.begin(), texts.end(), text) != texts.end()) return {};
  texts.push_back(text);
  return platform::replace_file(path, sibling_tmp(path), models::dump_compact(Json(texts)));
}

}  // namespace tolvaske::storage
