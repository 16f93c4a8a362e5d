// Whole-file reads and atomic whole-file replacement.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

struct OpenedFile {
  int fd = -1;  // the caller closes it
  uint64_t size = 0;
  FileIdentity identity;
};
// Opens a file for reading without waiting on a named pipe or a device:
// anything but a regular file is refused as "not a regular file". Other
// errors carry the operating system's text.
std::expected<OpenedFile, std::string> open_regular_file(const std::filesystem::path& path);

// Reads the whole of a regular file (as open_regular_file opens it);
// `identity`, when given, receives the identity of the version that was read.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  FileIdentity* identity = nullptr);

// Writes all of `data` to `fd`, resuming after partial and interrupted writes.
// Errors carry the operating system's text.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// Writes `data` to `tmp_path` (created with `mode`), syncs it and renames it
// over `path`: a reader sees the old or the new content, never a part.
// On failure `path` keeps its old content and nothing is left at `tmp_path`
// (a part-written file would hold disk space, the last of a full disk).
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              const std::filesystem::path& tmp_path,
                                              std::string_view data, unsigned mode = 0600);

// One mutex per path for the whole process.
std::mutex& path_mutex(const std::filesystem::path& path);

// Serialises the changes of one file, each read-modify-write or whole-file
// replacement holding it from start to end: first the process's mutex for
// the path (threads wait there without a descriptor each), then an
// exclusive flock on "<path>.lock" beside the file, for other processes.
// The lock file is made 0600 and stays: removing it could let two processes
// each lock a file of their own. Not re-entrant.
class FileChangeLock {
 public:
  FileChangeLock(FileChangeLock&& other) noexcept;
  FileChangeLock& operator=(FileChangeLock&&) = delete;
  ~FileChangeLock();

 private:
  friend std::expected<FileChangeLock, std::string> lock_for_change(const std::filesystem::path& path);
  FileChangeLock(std::unique_lock<std::mutex> in_process, int fd) : in_process_(std::move(in_process)), fd_(fd) {}

  std::unique_lock<std::mutex> in_process_;
  int fd_ = -1;
};

// Waits for the lock of `path`, whose directory must exist. Fails as
// "Could not lock '<lock file>': <system text>".
std::expected<FileChangeLock, std::string> lock_for_change(const std::filesystem::path& path);

}  // namespace tolvaske::platform
