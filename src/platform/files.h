// Whole-file reads and atomic whole-file replacement.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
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
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, FileIdentity* identity = nullptr);
// Reads from `fd` to its end; `expected_size` is room made beforehand.
std::expected<std::string, std::string> read_to_end(int fd, size_t expected_size = 0);

// Owns one descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, resuming after partial and interrupted writes.
// Errors carry the operating system's text.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// Writes `data` to `tmp_path` (created with `mode`), syncs it and renames it
// over `path`: a reader sees the old or the new content, never a part.
// On failure `path` keeps its old content and nothing is left at `tmp_path`
// (a part-written file would hold disk space, the last of a full disk).
std::expected<void, std::string> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp_path,
                                              std::string_view data, unsigned mode = 0600);

// The file a placement put in place: a read-only descriptor on it and its
// identity once in place. While the descriptor is open, no other file can
// take its inode number.
struct PlacedFile {
  UniqueFd fd;
  FileIdentity identity;
};
// replace_file for content given as the pieces in order, written without
// joining them first. `before_rename`, when given, runs with a read-only
// descriptor on the complete, synced file just before it is renamed into
// place. The same guarantees and clean-up as replace_file.
std::expected<PlacedFile, std::string> place_file(const std::filesystem::path& path,
                                                  const std::filesystem::path& tmp_path,
                                                  std::span<const std::string_view> pieces, unsigned mode = 0600,
                                                  const std::function<void(int fd)>& before_rename = {});

// Whether a file has been changed since the watch on it began: written,
// truncated, its attributes changed or its last link removed, by any process
// of this machine (the kernel's inotify notices). Inactive when that cannot
// be known: no notices to be had, or a file system that another machine
// could change behind the kernel's back (only local disk file systems and
// tmpfs are watched). Move-only; one watch per file at most is kept by the
// kernel, shared by every ChangeWatch on it.
class ChangeWatch {
 public:
  ChangeWatch() = default;
  // Watches the file open as `fd`. A change made after this call returns
  // shows; one made before it may or may not.
  static ChangeWatch start(int fd);
  ChangeWatch(ChangeWatch&& other) noexcept;
  ChangeWatch& operator=(ChangeWatch&& other) noexcept;
  ~ChangeWatch();

  bool active() const { return wd_ >= 0; }
  // True when the file may have changed since start; always for an inactive watch.
  bool changed() const;

 private:
  ChangeWatch(int wd, uint64_t epoch, uint64_t seen) : wd_(wd), epoch_(epoch), seen_(seen) {}
  void release();
  int wd_ = -1;
  uint64_t epoch_ = 0;  // which kernel watch of that number
  uint64_t seen_ = 0;   // its notices counted at start
};
// Tests: false makes every new watch inactive, as on a file system another
// machine shares.
void set_change_watches_for_tests(bool available);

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
