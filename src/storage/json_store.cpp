#include "storage/json_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/dirs.h"
#include "platform/files.h"
#include "record_json.h"
#include "storage/shared_read.h"
#include "storage/store_text.h"
#include "storage/whole_file.h"

namespace tolvaske::storage {

namespace fs = std::filesystem;
using models::Json;

namespace {

// The file's directory made, then its change lock taken.
std::expected<platform::FileChangeLock, std::string> lock_in_made_dir(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto made = platform::create_dirs(path.parent_path()); !made)
      return std::unexpected(fmt::format("Could not create '{}': {}", path.parent_path().string(), made.error()));
  }
  return platform::lock_for_change(path);
}

template <class T>
std::optional<T> decode(const Json& value) {
  auto record = models::from_value<T>(value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

template <class T>
using Entries = std::vector<std::pair<std::string, T>>;

// ---- versions of a store file ----

uint8_t marks_of(const models::OrderRecord& order) {
  uint8_t marks = 0;
  if (!models::is_terminal_status(order.status)) marks |= kUnfinished;
  if (order.needs_report) marks |= kReportOwed;
  return marks;
}
uint8_t marks_of(const models::PrinterProfile&) { return 0; }

// Where a record comes in the store's own order (ties in key order).
int64_t rank_of(const models::OrderRecord& order) { return order.created_at; }
int64_t rank_of(const models::PrinterProfile&) { return 0; }

// Beside the StoreMark bits: the value decodes as the store's record type.
constexpr uint8_t kDecodes = 0x80;

// One member of a store file as the file holds it: "<key>":<value>, compact.
// The texts live in `owner`: the file's text as it was read, or a string of
// the member's own.
struct Member {
  std::shared_ptr<const std::string> owner;
  std::string_view key;   // decoded
  std::string_view text;  // the member as written
  uint32_t value_at = 0;  // where its value begins in `text`
  uint8_t marks = 0;
  int64_t rank = 0;  // rank_of the record, when it decodes

  std::string_view value() const { return text.substr(value_at); }
  bool decodes() const { return marks & kDecodes; }
};

// The members of one version of a file: keys distinct, in byte order.
using Members = std::vector<Member>;

// A member with a string of its own: the member's text, then the key.
Member own_member(std::string_view key, std::string_view value, uint8_t marks, int64_t rank) {
  const std::string key_text = models::dump_compact(Json(std::string(key)));
  auto text = std::make_shared<std::string>();
  text->reserve(key_text.size() + 1 + value.size() + key.size());
  *text += key_text;
  *text += ':';
  *text += value;
  const size_t member_size = text->size();
  *text += key;
  Member member;
  member.key = std::string_view(*text).substr(member_size);
  member.text = std::string_view(*text).substr(0, member_size);
  member.value_at = static_cast<uint32_t>(key_text.size() + 1);
  member.marks = marks;
  member.rank = rank;
  member.owner = std::move(text);
  return member;
}

template <class T>
Member member_of(const std::string& key, const T& record) {
  return own_member(key, models::dump_compact(models::to_value(record)), kDecodes | marks_of(record), rank_of(record));
}

template <class T>
std::optional<T> decode_member(const Member& member) {
  if (!member.decodes()) return std::nullopt;
  const Json value = Json::parse(member.value(), nullptr, false);
  return decode<T>(value);
}

// The member of a file's text, kept as it stands when that is how it would
// be written (the usual case: the file was written by a store), else in the
// written form: compact, object keys in byte order.
template <class T>
Member member_from_file(const std::shared_ptr<const std::string>& file, std::string_view key_text,
                        std::string_view value_text, bool may_nest_deep) {
  const bool plain_key = key_text.find('\\') == std::string_view::npos;
  const std::string key =
      plain_key ? std::string(key_text.substr(1, key_text.size() - 2)) : Json::parse(key_text).get<std::string>();
  const bool contiguous = value_text.data() == key_text.data() + key_text.size() + 1;
  auto as_it_stands = [&](uint8_t marks, int64_t rank) {
    Member member;
    member.owner = file;
    member.key = key_text.substr(1, key_text.size() - 2);
    member.text = std::string_view(key_text.data(), key_text.size() + 1 + value_text.size());
    member.value_at = static_cast<uint32_t>(key_text.size() + 1);
    member.marks = marks;
    member.rank = rank;
    return member;
  };
  if (may_nest_deep && models::first_nesting_beyond(value_text, kMaxValueDepth) != std::string_view::npos)
    return plain_key && contiguous ? as_it_stands(0, 0) : own_member(key, value_text, 0, 0);
  const Json value = Json::parse(value_text);
  uint8_t marks = 0;
  int64_t rank = 0;
  if (auto record = decode<T>(value)) {
    marks = kDecodes | marks_of(*record);
    rank = rank_of(*record);
  }
  const std::string written = models::dump_compact(value);
  if (plain_key && contiguous && written == value_text) return as_it_stands(marks, rank);
  return own_member(key, written, marks, rank);
}

// A store file's text as members; nothing unless it is one JSON object. A
// later member of the same key replaces an earlier one.
template <class T>
std::optional<Members> parse_members(const std::shared_ptr<const std::string>& file) {
  const std::string_view text = *file;
  if (has_byte_order_mark(text) || !Json::accept(text)) return std::nullopt;
  if (text[text.find_first_not_of(kBlank)] != '{') return std::nullopt;
  const bool may_nest_deep = models::first_nesting_beyond(text, kMaxValueDepth + 1) != std::string_view::npos;
  Members members;
  for (const auto& [key_text, value_text] : members_of(text))
    members.push_back(member_from_file<T>(file, key_text, value_text, may_nest_deep));
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  // Of each run of equal keys, the last one read.
  Members kept;
  kept.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i)
    if (i + 1 == members.size() || members[i + 1].key != members[i].key) kept.push_back(std::move(members[i]));
  return kept;
}

const Member* find_member(const Members& members, std::string_view key) {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& member, std::string_view k) { return member.key < k; });
  return it != members.end() && it->key == key ? &*it : nullptr;
}

// `base` with the members of `changed` (keys in byte order) put in.
Members merged(const Members& base, const std::map<std::string, Member, std::less<>>& changed) {
  Members out;
  out.reserve(base.size() + changed.size());
  auto next = changed.begin();
  for (const Member& member : base) {
    while (next != changed.end() && next->second.key < member.key) out.push_back((next++)->second);
    if (next != changed.end() && next->second.key == member.key) {
      out.push_back((next++)->second);
    } else {
      out.push_back(member);
    }
  }
  while (next != changed.end()) out.push_back((next++)->second);
  return out;
}

// The file's new content, written whole without being joined first.
std::expected<platform::PlacedFile, std::string> write_members(const fs::path& path, const Members& members,
                                                               platform::ChangeWatch* watch) {
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * members.size() + 2);
  pieces.emplace_back("{");
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) pieces.emplace_back(",");
    pieces.push_back(members[i].text);
  }
  pieces.emplace_back("}");
  return platform::place_file(path, sibling_tmp(path), pieces, 0600,
                              [&](int fd) { *watch = platform::ChangeWatch::start(fd); });
}

// A file whose change time lies this far before the moment its reading
// began cannot change afterwards without its identity changing too: a later
// write stamps a later time, even on file systems with a coarse clock
// (FAT keeps two-second steps). Such a version is trusted without a watch.
constexpr int64_t kSettledNs = 3'000'000'000;

int64_t realtime_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One version of a file as known to this process.
struct Known {
  std::shared_ptr<const Members> members;  // empty for a file holding nothing usable
  platform::FileIdentity identity;
  platform::UniqueFd fd;  // keeps the inode, so no other file takes its number
  platform::ChangeWatch watch;
  int64_t known_since_ns = 0;  // when its content was read or written

  // Still the file's content: the same inode, size and times, and no change
  // since (reported by the kernel, or ruled out by its age when read).
  bool holds(const platform::FileIdentity& now) const {
    if (now != identity) return false;
    if (identity.changed_ns < known_since_ns - kSettledNs) return true;
    return watch.active() && !watch.changed();
  }
};

std::atomic<void (*)()> g_read_hook = nullptr;

// What a read found: the members (null for a missing file), and whether the
// text was a store at all.
struct Loaded {
  std::shared_ptr<const Members> members;
  bool usable = true;
  std::optional<Known> known;  // for the cache; absent when the file is missing
};

// Reads the file at `path` as T's store. Fails when it exists but cannot be
// read (its content is unknown, so nothing may replace it).
template <class T>
std::expected<Loaded, std::string> load(const fs::path& path) {
  Loaded loaded;
  auto opened = platform::open_regular_file(path);
  if (!opened) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return loaded;
    return std::unexpected(fmt::format("Could not read '{}': {}", path.string(), opened.error()));
  }
  Known known;
  known.fd = platform::UniqueFd(opened->fd);
  known.known_since_ns = realtime_ns();
  known.watch = platform::ChangeWatch::start(known.fd.get());  // before the read: a change during it shows
  known.identity = opened->identity;
  auto text = platform::read_to_end(known.fd.get(), opened->size);
  if (!text) return std::unexpected(fmt::format("Could not read '{}': {}", path.string(), text.error()));
  if (auto hook = g_read_hook.load()) hook();
  auto file = std::make_shared<const std::string>(std::move(*text));
  auto members = parse_members<T>(file);
  loaded.usable = members.has_value();
  loaded.members = std::make_shared<const Members>(members ? std::move(*members) : Members{});
  known.members = loaded.members;
  loaded.known = std::move(known);
  return loaded;
}

// The versions of the last few store files used, by path, one cache per
// record type (the marks depend on it), and the reads from disk under way.
template <class T>
class StoreCache {
 public:
  static StoreCache& get() {
    static auto* cache = new StoreCache;  // never destroyed: tasks may read while the process exits
    return *cache;
  }

  SharedReads reads;

  // The members of the file's current version when this process knows it;
  // checked under the lock, so a version kept meanwhile is not taken for an
  // old one.
  std::shared_ptr<const Members> find(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto slot = slot_of(path);
    if (slot == slots_.end()) return nullptr;
    auto now = platform::file_identity(path);
    if (!now || !slot->known.holds(*now)) {
      slots_.erase(slot);  // an older version: let its memory and descriptor go now
      return nullptr;
    }
    slot->last_use = ++uses_;
    return slot->known.members;
  }

  void keep(const std::string& path, Known known) {
    std::lock_guard lock(mutex_);
    Slot fresh{path, std::move(known), ++uses_};
    auto slot = slot_of(path);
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
    Known known;
    uint64_t last_use = 0;
  };
  std::vector<Slot>::iterator slot_of(const std::string& path) {
    return std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.path == path; });
  }
  std::mutex mutex_;
  std::vector<Slot> slots_;
  uint64_t uses_ = 0;
};

// The file's current version: the members (null for a missing file), and
// whether it was a store at all. Known to the cache, or read by another
// thread at the moment (waited for, then taken when it is still the file's
// content), or read now and, when usable, kept. Fails when the file exists
// but cannot be read.
struct Current {
  std::shared_ptr<const Members> members;
  bool usable = true;
};
template <class T>
std::expected<Current, std::string> read_current(const fs::path& path) {
  StoreCache<T>& cache = StoreCache<T>::get();
  const std::string key = path.string();
  std::expected<Current, std::string> current;
  const auto find = [&] {
    auto members = cache.find(key);
    if (!members) return false;
    current = Current{std::move(members)};
    return true;
  };
  const auto read = [&] {
    auto loaded = load<T>(path);
    if (!loaded) {
      current = std::unexpected(loaded.error());
      return;
    }
    // A damaged file is not kept: the next change must find it and move it aside.
    if (loaded->usable && loaded->known) cache.keep(key, std::move(*loaded->known));
    current = Current{loaded->members, loaded->usable};
  };
  cache.reads.find_or_read(key, find, read);
  return current;
}

// The current version's members for a read; never fails.
template <class T>
std::shared_ptr<const Members> members_to_read(const fs::path& path) {
  auto current = read_current<T>(path);
  if (!current || !current->members) return std::make_shared<const Members>();
  return current->members;
}

// The current version's members for a change, under the file's lock: empty
// for a missing file, and for a damaged or misshapen one after it has been
// moved aside.
template <class T>
std::expected<std::shared_ptr<const Members>, std::string> members_to_change(const fs::path& path) {
  auto current = read_current<T>(path);
  if (!current) return std::unexpected(current.error());
  if (!current->members) return std::make_shared<const Members>();
  if (current->usable) return current->members;
  if (auto kept = keep_aside(path); !kept) return std::unexpected(kept.error());
  return std::make_shared<const Members>();
}

}  // namespace

void set_store_read_hook_for_tests(void (*hook)()) { g_read_hook.store(hook); }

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
std::optional<T> JsonStore::get(const std::string& key) const {
  auto members = members_to_read<T>(path_);
  const Member* member = find_member(*members, key);
  return member ? decode_member<T>(*member) : std::nullopt;
}

template <class T>
Entries<T> JsonStore::marked(uint8_t marks) const {
  auto members = members_to_read<T>(path_);
  Entries<T> out;
  for (const Member& member : *members) {
    if (!(member.marks & marks)) continue;
    if (auto record = decode_member<T>(member)) out.emplace_back(std::string(member.key), std::move(*record));
  }
  return out;
}

template <class T>
size_t JsonStore::count() const {
  auto members = members_to_read<T>(path_);
  return static_cast<size_t>(
      std::count_if(members->begin(), members->end(), [](const Member& m) { return m.decodes(); }));
}

template <class T>
JsonStore::Window<T> JsonStore::window(size_t offset, std::optional<size_t> limit) const {
  auto members = members_to_read<T>(path_);
  std::vector<const Member*> ranked;
  ranked.reserve(members->size());
  for (const Member& member : *members)
    if (member.decodes()) ranked.push_back(&member);
  // Members come in key order, which the stable sort keeps among equal ranks.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Member* a, const Member* b) { return a->rank < b->rank; });
  Window<T> out;
  out.total = ranked.size();
  const size_t first = std::min(offset, ranked.size());
  const size_t end = first + std::min(limit.value_or(ranked.size()), ranked.size() - first);
  out.entries.reserve(end - first);
  for (size_t i = first; i < end; ++i)
    if (auto record = decode_member<T>(*ranked[i]))
      out.entries.emplace_back(std::string(ranked[i]->key), std::move(*record));
  return out;
}

template <class T>
Entries<T> JsonStore::entries() const {
  return marked<T>(kDecodes);
}

template <class T>
std::shared_ptr<const Entries<T>> JsonStore::snapshot() const {
  return std::make_shared<const Entries<T>>(entries<T>());
}

template <class T>
std::expected<void, std::string> JsonStore::set(const std::string& key, const T& record) {
  return update_each<T>({key}, [&](const std::string&, std::optional<T>) { return std::optional<T>(record); });
}

template <class T>
std::expected<std::optional<T>, std::string> JsonStore::update(
    const std::string& key, const std::function<std::optional<T>(std::optional<T>)>& change) {
  std::optional<T> stored;
  auto done = update_each<T>({key}, [&](const std::string&, std::optional<T> current) {
    stored = change(std::move(current));
    return stored;
  });
  if (!done) return std::unexpected(done.error());
  return stored;
}

template <class T>
std::expected<void, std::string> JsonStore::update_each(
    const std::vector<std::string>& keys,
    const std::function<std::optional<T>(const std::string& key, std::optional<T>)>& change) {
  auto lock = lock_in_made_dir(path_);
  if (!lock) return std::unexpected(lock.error());
  auto base = members_to_change<T>(path_);
  if (!base) return std::unexpected(base.error());
  std::map<std::string, Member, std::less<>> changed;
  for (const std::string& key : keys) {
    auto it = changed.find(key);
    const Member* now = it != changed.end() ? &it->second : find_member(**base, key);
    std::optional<T> next = change(key, now ? decode_member<T>(*now) : std::nullopt);
    if (next) changed.insert_or_assign(key, member_of(key, *next));
  }
  if (changed.empty()) return {};

  Known known;
  known.members = std::make_shared<const Members>(merged(**base, changed));
  auto placed = write_members(path_, *known.members, &known.watch);
  // On failure the cache keeps the version it knew: whether or not the file
  // is still that version, its identity tells at the next use.
  if (!placed) return std::unexpected(placed.error());
  known.fd = std::move(placed->fd);
  known.identity = placed->identity;
  known.known_since_ns = realtime_ns();
  StoreCache<T>::get().keep(path_.string(), std::move(known));
  return {};
}

template std::optional<models::OrderRecord> JsonStore::get(const std::string&) const;
template std::optional<models::PrinterProfile> JsonStore::get(const std::string&) const;
template std::vector<std::pair<std::string, models::OrderRecord>> JsonStore::entries() const;
template std::vector<std::pair<std::string, models::PrinterProfile>> JsonStore::entries() const;
template std::vector<std::pair<std::string, models::OrderRecord>> JsonStore::marked(uint8_t) const;
template std::vector<std::pair<std::string, models::PrinterProfile>> JsonStore::marked(uint8_t) const;
template size_t JsonStore::count<models::OrderRecord>() const;
template size_t JsonStore::count<models::PrinterProfile>() const;
template JsonStore::Window<models::OrderRecord> JsonStore::window(size_t, std::optional<size_t>) const;
template JsonStore::Window<models::PrinterProfile> JsonStore::window(size_t, std::optional<size_t>) const;
template std::shared_ptr<const Entries<models::OrderRecord>> JsonStore::snapshot() const;
template std::shared_ptr<const Entries<models::PrinterProfile>> JsonStore::snapshot() const;
template std::expected<void, std::string> JsonStore::set(const std::string&, const models::OrderRecord&);
template std::expected<void, std::string> JsonStore::set(const std::string&, const models::PrinterProfile&);
template std::expected<std::optional<models::OrderRecord>, std::string> JsonStore::update(
    const std::string&, const std::function<std::optional<models::OrderRecord>(std::optional<models::OrderRecord>)>&);
template std::expected<std::optional<models::PrinterProfile>, std::string> JsonStore::update(
    const std::string&,
    const std::function<std::optional<models::PrinterProfile>(std::optional<models::PrinterProfile>)>&);
template std::expected<void, std::string> JsonStore::update_each(
    const std::vector<std::string>&,
    const std::function<std::optional<models::OrderRecord>(const std::string&, std::optional<models::OrderRecord>)>&);
template std::expected<void, std::string> JsonStore::update_each(
    const std::vector<std::string>&,
    const std::function<std::optional<models::PrinterProfile>(const std::string&,
                                                              std::optional<models::PrinterProfile>)>&);

}  // namespace tolvaske::storage
