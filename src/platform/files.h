// Whole-file reads and atomic whole-file replacement.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvaske::platform {

// One version of a file as the file system describes it. Every change to a
// file moves its change time, and the stores replace files by rename (a new
// inode), so two versions share an identity only when both were written
// within one tick of the file system's clock.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;  // since the Unix epoch
  int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` now (symlinks followed).
std::expected<FileIdentity, std::string> file_identity(const std::filesystem::path& path);

// Reads the whole file; `identity`, when given, receives the identity of the
// version that was read. Errors carry the operating system's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  FileIdentity* identity = nullptr);

// Writes all of `data` to `fd`, resuming after partial and interrupted writes.
// Errors carry the operating system's text.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// Writes `data` to `tmp_path` (created with `mode`), syncs it and renames it
// over `path`: a reader sees the old or the new content, never a part.
// On failure `path` keeps its old content.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              const std::filesystem::path& tmp_path,
                                              std::string_view data, unsigned mode = 0600);

// One mutex per path for the whole process: every read-modify-write of a
// shared file holds it, so concurrent writers never lose each other's changes.
std::mutex& path_mutex(const std::filesystem::path& path);

}  // namespace tolvaske::platform
