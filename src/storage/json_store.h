// The keyed JsonStore: one local JSON file of records by key.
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

namespace tolvaske::storage {

// Marks a store keeps beside each record it holds, so that picking the few
// records that carry one out of many needs no decoding of the rest.
enum StoreMark : uint8_t {
  kUnfinished = 1,  // OrderRecord: its status is not terminal
  kReportOwed = 2,  // OrderRecord: needs_report is set
};

// One file holding one JSON object of text keys to record values. Every
// change is a read-modify-write that rewrites the file whole; changes to one
// path are serialised across threads and processes (see
// platform::FileChangeLock), so concurrent changes of different keys never
// lose each other.
//
// The file is known through a process-wide cache of its content, each value
// kept as the text the file holds (a change writes only the changed record
// anew and copies the rest), checked against the file's identity on every
// read and change. The version this process wrote is known without reading
// it back. A cached version is used only while it is certainly the file's
// content: the file is the very inode it was (held open, so no other file
// can take its number) with the same size and times, and either the kernel
// has reported no change to it since (platform::ChangeWatch) or it was
// already old when read (a later change would stamp a later time, even on a
// coarse clock). So a change by this process or another is never missed.
// A file the cache does not know is read and parsed by one thread at a time
// (SharedReads): the others wait for that read and take its version when it
// is still the file's content (a large store parsed at once by every task
// would hold several copies in memory).
// Typed operations exist for OrderRecord and PrinterProfile.
class JsonStore {
 public:
  explicit JsonStore(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // Absent when the key is missing or its value does not decode.
  template <class T>
  std::optional<T> get(const std::string& key) const;
  // Every other key keeps its value exactly, decodable or not.
  template <class T>
  std::expected<void, std::string> set(const std::string& key, const T& record);
  // The decodable entries, keys in byte order.
  template <class T>
  std::vector<std::pair<std::string, T>> entries() const;
  // The same entries, for one reader.
  template <class T>
  std::shared_ptr<const std::vector<std::pair<std::string, T>>> snapshot() const;
  // The decodable entries that carry any of `marks` (StoreMark), keys in
  // byte order; the others are not decoded.
  template <class T>
  std::vector<std::pair<std::string, T>> marked(uint8_t marks) const;
  // How many entries decode, none of them decoded.
  template <class T>
  size_t count() const;
  // The decodable entries in the record's own order (OrderRecord: created_at
  // ascending, ties in key order; others: key order), how many there are and
  // those at positions `offset` to `offset + limit - 1` (to the end when
  // `limit` is absent) that exist; only those are decoded.
  template <class T>
  struct Window {
    size_t total = 0;
    std::vector<std::pair<std::string, T>> entries;
  };
  template <class T>
  Window<T> window(size_t offset, std::optional<size_t> limit) const;

  // Locked read-modify-write of one key: `change` gets the stored record
  // (absent when missing or undecodable) and returns the record to store, or
  // nothing to leave the file untouched. Returns what was stored, if anything.
  // `change` runs under the file's lock: it must not do network calls,
  // program runs or logging, nor open the same file again (the lock is not
  // re-entrant).
  template <class T>
  std::expected<std::optional<T>, std::string> update(const std::string& key,
                                                      const std::function<std::optional<T>(std::optional<T>)>& change);
  // The same for several keys in one locked read-modify-write: `change` runs
  // for each key in the order given (a key may come more than once), each
  // time seeing what the calls before it stored, and the file is written
  // once, when any call returned a record. The same rules for `change`.
  template <class T>
  std::expected<void, std::string> update_each(
      const std::vector<std::string>& keys,
      const std::function<std::optional<T>(const std::string& key, std::optional<T>)>& change);

  // Never fails: whatever cannot be read or parsed gives the empty object.
  // A value nested too deep to decode safely is left out (a change of
  // another key keeps it in the file exactly as it stood).
  static models::Json load_raw(const std::filesystem::path& path);
  // Writes `map` (a JSON object) as the file's whole new content, under the
  // file's change lock.
  static std::expected<void, std::string> flush(const std::filesystem::path& path, const models::Json& map);

 private:
  std::filesystem::path path_;
};

// Tests: `hook` (null for none) runs each time a store file has been read
// from disk, before its text is parsed.
void set_store_read_hook_for_tests(void (*hook)());

}  // namespace tolvaske::storage
