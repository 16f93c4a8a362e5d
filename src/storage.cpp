#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/dirs.h"
#include "platform/files.h"

namespace tolvaske::storage {

namespace fs = std::filesystem;
using models::Json;

namespace {

// The file's text, or nothing when it is missing. Fails when it exists but
// cannot be read (no descriptor left, an I/O error, not a regular file): its
// content is unknown, so nothing may replace it.
std::expected<std::optional<std::string>, std::string> read_if_present(
    const fs::path& path, platform::FileIdentity* identity = nullptr) {
  auto text = platform::read_file(path, identity);
  if (text) return std::move(*text);
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return std::nullopt;
  return std::unexpected(fmt::format("Could not read '{}': {}", path.string(), text.error()));
}

// nlohmann would skip a byte-order mark; these files do not allow one.
bool has_byte_order_mark(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// Renames an unreadable file to "<name>.corrupt-<millis>" so no history is wiped.
std::expected<void, std::string> keep_aside(const fs::path& path) {
  fs::path aside = path;
  aside += fmt::format(".corrupt-{}", models::now_millis());
  if (std::rename(path.c_str(), aside.c_str()) != 0)
    return std::unexpected(fmt::format("Could not move aside unreadable '{}': {}", path.string(), std::strerror(errno)));
  return {};
}

// What `parse` makes of the file, for a change; nothing for a missing file,
// and for a damaged or misshapen one (nothing parsed) after it has been
// moved aside.
template <class Parsed>
std::expected<std::optional<Parsed>, std::string> load_for_change(const fs::path& path,
                                                                  std::optional<Parsed> (*parse)(std::string_view)) {
  auto text = read_if_present(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  std::optional<Parsed> parsed = parse(**text);
  if (parsed) return parsed;
  if (auto kept = keep_aside(path); !kept) return std::unexpected(kept.error());
  return std::nullopt;
}

// ---- store files ----

// Copying, decoding or writing out a parsed value recurses once per level,
// so a store value nested deeper is kept as its text. Nothing this program
// stores comes near: service answers are refused beyond 512 levels.
constexpr size_t kMaxValueDepth = 512;

// A store file's members: the parsed values, and the text of each value
// nested too deep to parse, undecodable and written back as it stood.
struct StoreMap {
  Json values = Json::object();
  std::map<std::string, std::string> deep_texts;
};

constexpr std::string_view kBlank = " \t\r\n";  // JSON's white space

// Index just past the text that opens at `text[at]` (a double quote).
size_t end_of_text(std::string_view text, size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') ++at;
    else if (text[at] == '"') return at + 1;
  }
  return text.size();
}

// The members of a valid JSON object text as the texts of their keys and
// values, in the order written.
std::vector<std::pair<std::string_view, std::string_view>> members_of(std::string_view object) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  size_t at = object.find('{') + 1;
  for (;;) {
    at = object.find_first_not_of(kBlank, at);
    if (object[at] == '}') return members;
    const size_t key_end = end_of_text(object, at);
    const std::string_view key = object.substr(at, key_end - at);
    const size_t value_start = object.find_first_not_of(kBlank, object.find(':', key_end) + 1);
    size_t depth = 0;
    for (at = value_start; depth > 0 || (object[at] != ',' && object[at] != '}');) {
      const char c = object[at];
      if (c == '"') {
        at = end_of_text(object, at);
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
      ++at;
    }
    const size_t value_end = object.find_last_not_of(kBlank, at - 1) + 1;
    members.emplace_back(key, object.substr(value_start, value_end - value_start));
    if (object[at] == ',') ++at;
  }
}

// A store file's text; nothing unless it is one JSON object. A later
// member of the same key replaces an earlier one.
std::optional<StoreMap> parse_store(std::string_view text) {
  if (has_byte_order_mark(text)) return std::nullopt;
  if (models::first_nesting_beyond(text, kMaxValueDepth + 1) == std::string_view::npos) {
    StoreMap map{Json::parse(text, nullptr, false), {}};
    if (!map.values.is_object()) return std::nullopt;  // discarded too
    return map;
  }
  // Checked whole without building anything, then parsed member by member.
  const size_t first = text.find_first_not_of(kBlank);
  if (!Json::accept(text) || text[first] != '{') return std::nullopt;
  StoreMap map;
  for (const auto& [key_text, value_text] : members_of(text)) {
    const std::string key = Json::parse(key_text).get<std::string>();
    if (models::first_nesting_beyond(value_text, kMaxValueDepth) == std::string_view::npos) {
      map.values[key] = Json::parse(value_text);
      map.deep_texts.erase(key);
    } else {
      map.deep_texts[key] = std::string(value_text);
      map.values.erase(key);
    }
  }
  return map;
}

// The store's map for a change: empty unless the file holds an object.
std::expected<StoreMap, std::string> load_map_for_change(const fs::path& path) {
  auto loaded = load_for_change(path, parse_store);
  if (!loaded) return std::unexpected(loaded.error());
  return loaded->value_or(StoreMap{});
}

// The compact text of the map, keys in byte order.
std::string store_text(const StoreMap& map) {
  if (map.deep_texts.empty()) return models::dump_compact(map.values);
  std::map<std::string, std::string> texts = map.deep_texts;
  for (const auto& [key, value] : map.values.items()) texts.emplace(key, models::dump_compact(value));
  std::string out = "{";
  for (const auto& [key, value] : texts) {
    if (out.size() > 1) out += ',';
    out += models::dump_compact(Json(key)) + ':' + value;
  }
  return out + '}';
}

void put(StoreMap& map, const std::string& key, Json value) {
  map.values[key] = std::move(value);
  map.deep_texts.erase(key);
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

// Writes the text as the whole file; the caller holds its lock.
std::expected<void, std::string> write_whole(const fs::path& path, std::string_view text) {
  return platform::replace_file(path, sibling_tmp(path), text);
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
  auto text = read_if_present(path);
  if (!text || !*text) return Json::object();
  auto map = parse_store(**text);
  return map ? std::move(map->values) : Json::object();
}

std::expected<void, std::string> JsonStore::flush(const fs::path& path, const Json& map) {
  auto lock = lock_in_made_dir(path);
  if (!lock) return std::unexpected(lock.error());
  return write_whole(path, models::dump_compact(map));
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
  auto text = read_if_present(path_, &identity);
  std::optional<StoreMap> map;
  if (text && *text) map = parse_store(**text);
  auto entries = std::make_shared<const Entries<T>>(map ? decode_entries<T>(map->values) : Entries<T>{});
  if (map && identity.changed_ns < started - kSettledNs) cache.keep(key, identity, entries);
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
  auto lock = lock_in_made_dir(path_);
  if (!lock) return std::unexpected(lock.error());
  auto map = load_map_for_change(path_);
  if (!map) return std::unexpected(map.error());
  put(*map, key, models::to_value(record));
  return write_whole(path_, store_text(*map));
}

template <class T>
std::expected<std::optional<T>, std::string> JsonStore::update(
    const std::string& key, const std::function<std::optional<T>(std::optional<T>)>& change) {
  auto lock = lock_in_made_dir(path_);
  if (!lock) return std::unexpected(lock.error());
  auto map = load_map_for_change(path_);
  if (!map) return std::unexpected(map.error());
  std::optional<T> current;
  if (auto it = map->values.find(key); it != map->values.end()) current = decode<T>(*it);
  std::optional<T> changed = change(std::move(current));
  if (!changed) return std::nullopt;
  put(*map, key, models::to_value(*changed));
  if (auto written = write_whole(path_, store_text(*map)); !written) return std::unexpected(written.error());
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

// A dated array's text; nothing unless it is one JSON array of texts.
std::optional<std::vector<std::string>> parse_text_list(std::string_view text) {
  if (has_byte_order_mark(text)) return std::nullopt;
  const Json value = Json::parse(text, nullptr, false);
  if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_string(); }))
    return std::nullopt;
  return value.get<std::vector<std::string>>();
}

}  // namespace

std::vector<std::string> read_dated_array(const fs::path& dir, const std::string& name) {
  auto text = read_if_present(dated_array_path(dir, name));
  if (!text || !*text) return {};
  return parse_text_list(**text).value_or(std::vector<std::string>{});
}

std::expected<void, std::string> append_to_dated_array(const fs::path& dir, const std::string& name,
                                                       const std::string& text) {
  if (auto made = platform::create_dirs(dir); !made)
    return std::unexpected(fmt::format("Could not create ledger dir: {}", made.error()));
  const fs::path path = dated_array_path(dir, name);
  auto lock = platform::lock_for_change(path);
  if (!lock) return std::unexpected(lock.error());
  auto loaded = load_for_change(path, parse_text_list);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<std::string> texts = loaded->value_or(std::vector<std::string>{});
  if (std::find(texts.begin(), texts.end(), text) != texts.end()) return {};
  texts.push_back(text);
  return write_whole(path, models::dump_compact(Json(texts)));
}

}  // namespace tolvaske::storage
