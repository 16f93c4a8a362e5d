// Local JSON files: the keyed JsonStore, the agent data directory and dated arrays.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::storage {

// One file holding one JSON object of text keys to record values. Every
// change reads the file afresh and rewrites it whole; changes to one path are
// serialised across threads and processes (see platform::FileChangeLock), so
// concurrent changes of different keys never lose each other. Reads are
// shared through a process-wide cache of the decoded file, checked against
// the file's identity on every read, so an unchanged file is not parsed again
// and a changed one (by this process or another) is never served stale.
// Typed operations exist for OrderRecord and PrinterProfile.
class JsonStore {
 public:
  explicit JsonStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // Absent when the key is missing or its value does not decode.
  template <class T> std::optional<T> get(const std::string& key) const;
  // Every other key keeps its value exactly, decodable or not.
  template <class T> std::expected<void, std::string> set(const std::string& key, const T& record);
  // The decodable entries, keys in byte order.
  template <class T> std::vector<std::pair<std::string, T>> entries() const;
  // The same entries without a copy: shared with every other reader of the
  // unchanged file.
  template <class T> std::shared_ptr<const std::vector<std::pair<std::string, T>>> snapshot() const;

  // Locked read-modify-write of one key: `change` gets the stored record
  // (absent when missing or undecodable) and returns the record to store, or
  // nothing to leave the file untouched. Returns what was stored, if anything.
  // `change` runs under the file's lock: it must not do network calls,
  // program runs or logging, nor open the same file again (the lock is not
  // re-entrant).
  template <class T>
  std::expected<std::optional<T>, std::string> update(
      const std::string& key, const std::function<std::optional<T>(std::optional<T>)>& change);

  // Never fails: whatever cannot be read or parsed gives the empty object.
  // A value nested too deep to decode safely is left out (a change of
  // another key keeps it in the file exactly as it stood).
  static models::Json load_raw(const std::filesystem::path& path);
  // Writes `map` (a JSON object) as the file's whole new content, under the
  // file's change lock.
  static std::expected<void, std::string> flush(const std::filesystem::path& path,
                                                const models::Json& map);

 private:
  std::filesystem::path path_;
};

// <app data dir>/agent, created on every call.
std::expected<std::filesystem::path, std::string> agent_data_dir(const platform::AppContext& app);
// Where the agent keeps `name`: in the agent data directory, or, when that
// cannot be had, `fallback` in the private temporary directory. Never fails:
// without either, a path under which nothing can be read or written.
std::filesystem::path agent_path(const platform::AppContext& app, std::string_view name,
                                 std::string_view fallback);

// "<dir>/<name>.json": a JSON array of distinct texts in the order added.
// Never fails: anything unreadable gives the empty list.
std::vector<std::string> read_dated_array(const std::filesystem::path& dir, const std::string& name);
std::expected<void, std::string> append_to_dated_array(const std::filesystem::path& dir,
                                                       const std::string& name,
                                                       const std::string& text);

}  // namespace tolvaske::storage
