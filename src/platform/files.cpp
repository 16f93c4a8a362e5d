/*
 * Reads whole files, replaces them through a temporary file and a rename, keeps writers of one
 * path apart and tells whether an open file has changed. A writer takes lock_for_change, then
 * calls replace_file or place_file; neither takes the lock itself. Both go through place, so
 * readers of the path see the old contents or the new, not a mixture. ChangeWatch objects share
 * one inotify instance in Notices, whose counters are brought up to date when a watch is added or
 * queried.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace tolvaske::platform {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// A rewrite that keeps the size still shows in the times, and a replacement by rename shows in the
// inode number.
FileIdentity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

}  // namespace

std::expected<FileIdentity, std::string> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return identity_of(st);
}

// On success the caller owns the descriptor and must close it. The type is checked on the open
// descriptor, so it holds for the file that will be read, whatever the name points to later.
std::expected<OpenedFile, std::string> open_regular_file(const fs::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before its type could be
  // checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  std::string refused;
  if (::fstat(fd, &st) != 0)
    refused = os_error(errno);
  else if (!S_ISREG(st.st_mode))
    refused = "not a regular file";
  if (!refused.empty()) {
    ::close(fd);
    return std::unexpected(refused);
  }
  return OpenedFile{fd, static_cast<uint64_t>(st.st_size), identity_of(st)};
}

std::expected<std::string, std::string> read_to_end(int fd, size_t expected_size) {
  std::string out;
  // The size is a hint for the reservation; the loop reads until end of file, so a file that grew
  // or shrank since is still read to its end.
  out.reserve(expected_size);
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::expected<std::string, std::string> read_file(const fs::path& path, FileIdentity* identity) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd fd(opened->fd);
  // The identity dates from the opening, before any byte is read.
  if (identity) *identity = opened->identity;
  return read_to_end(fd.get(), opened->size);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // write may take fewer bytes than offered: 4 of 10 leaves the last 6 for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Ask the kernel to start writing a big file out while the rest is still
// being written, so the final sync waits for less.
constexpr size_t kWriteBehindBytes = 8u << 20;

// Writes the pieces in order to `fd`, resuming after partial and
// interrupted writes.
std::expected<void, std::string> write_pieces(int fd, std::span<const std::string_view> pieces) {
  // writev fails with EINVAL when given more than IOV_MAX pieces.
  constexpr size_t kMaxIov = IOV_MAX < 1024 ? IOV_MAX : 1024;
  std::vector<iovec> batch;
  batch.reserve(kMaxIov);
  size_t next = 0;
  size_t skip = 0;  // bytes of pieces[next] already written
  off_t written = 0, flushed = 0;
  while (next < pieces.size()) {
    batch.clear();
    for (size_t i = next; i < pieces.size() && batch.size() < kMaxIov; ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(skip) : pieces[i];
      if (!piece.empty()) batch.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    // The batch is empty only when all remaining pieces are empty, so nothing is left to write.
    if (batch.empty()) break;
    const ssize_t n = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    written += n;
    // Moves next and skip past the n bytes taken. With pieces of 5 and 10 bytes and n = 8, the
    // first is used up, 3 are left, and next = 1, skip = 3; the next batch starts with the last 7
    // bytes. Empty pieces are stepped over, as 0 < 0 is false.
    for (size_t left = static_cast<size_t>(n); next < pieces.size();) {
      const size_t rest = pieces[next].size() - skip;
      if (left < rest) {
        skip += left;
        break;
      }
      left -= rest;
      skip = 0;
      ++next;
    }
    // This merely starts the writing, so its result is ignored; the fsync in place decides whether
    // the data arrived.
    if (static_cast<size_t>(written - flushed) >= kWriteBehindBytes) {
      ::sync_file_range(fd, flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = written;
    }
  }
  return {};
}

// Writes, syncs and renames the temporary file into place; on failure
// removes it. `keep`, when given, receives a read-only descriptor on it.
std::expected<void, std::string> place(const fs::path& path, const fs::path& tmp_path,
                                       std::span<const std::string_view> pieces, unsigned mode, UniqueFd* keep,
                                       const std::function<void(int fd)>& before_rename) {
  // O_NOFOLLOW makes the open fail on a symlink instead of writing to its target. The umask may
  // narrow the mode given here, which the fchmod below sets exactly.
  const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    const int err = errno;
    if (err != EISDIR) ::unlink(tmp_path.c_str());  // an old part-written file; never another kind
    return std::unexpected(os_error(err));
  }
  // An old temporary file may carry looser permissions than asked for.
  auto written = ::fchmod(fd, mode) == 0 ? write_pieces(fd, pieces) : std::unexpected(os_error(errno));
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (written && ::fsync(fd) != 0) written = std::unexpected(os_error(errno));
  UniqueFd reader;
  if (written && keep) {
    // Opened through the descriptor, so it is this very file whatever
    // happens to the name meanwhile.
    reader = UniqueFd(::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC));
    if (reader.get() < 0) written = std::unexpected(os_error(errno));
  }
  // The first error is the one reported: a failing close doesn't replace an earlier one.
  if (::close(fd) != 0 && written) written = std::unexpected(os_error(errno));
  // The callback runs with the file complete but `path` still naming the old one, so a watch can
  // be started before anyone can open the new file by that name.
  if (written && before_rename) before_rename(reader.get());
  if (written && ::rename(tmp_path.c_str(), path.c_str()) != 0) written = std::unexpected(os_error(errno));
  if (!written) {
    ::unlink(tmp_path.c_str());
    return written;
  }
  if (keep) *keep = std::move(reader);
  return {};
}

}  // namespace

std::expected<void, std::string> replace_file(const fs::path& path, const fs::path& tmp_path, std::string_view data,
                                              unsigned mode) {
  const std::string_view pieces[] = {data};
  return place(path, tmp_path, pieces, mode, nullptr, {});
}

std::expected<PlacedFile, std::string> place_file(const fs::path& path, const fs::path& tmp_path,
                                                  std::span<const std::string_view> pieces, unsigned mode,
                                                  const std::function<void(int fd)>& before_rename) {
  PlacedFile placed;
  if (auto done = place(path, tmp_path, pieces, mode, &placed.fd, before_rename); !done)
    return std::unexpected(done.error());
  struct stat st {};
  // The identity is read after the rename because a rename may change ctime. An error here
  // therefore comes when `path` already holds the new contents.
  if (::fstat(placed.fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  placed.identity = identity_of(st);
  return placed;
}

std::mutex& path_mutex(const fs::path& path) {
  // Never destroyed: the agent's tasks may still write while the process exits.
  static auto& registry_mutex = *new std::mutex;
  static auto& registry = *new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::error_code ec;
  // "a/../b" and "b" share one mutex. Symlinks are not resolved, so a link and its target get two.
  fs::path key = fs::absolute(path, ec).lexically_normal();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[ec ? path.string() : key.string()];
  // Entries are never removed and the mutex sits behind a pointer, so the returned reference stays
  // valid as the map grows.
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

FileChangeLock::FileChangeLock(FileChangeLock&& other) noexcept
    : in_process_(std::move(other.in_process_)), fd_(std::exchange(other.fd_, -1)) {}

FileChangeLock::~FileChangeLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the flock before the mutex
}

std::expected<FileChangeLock, std::string> lock_for_change(const fs::path& path) {
  // The mutex comes first, so threads of this process queue here and one at a time goes on to the
  // flock. It isn't recursive: a thread that already holds the lock for this path must not ask
  // again.
  std::unique_lock in_process(path_mutex(path));
  fs::path lock_path = path;
  // A separate file is locked because a replacement puts a new inode under `path`; a lock on the
  // old inode would not hold back someone opening the new one.
  lock_path += ".lock";
  auto failed = [&](int err) {
    return std::unexpected(fmt::format("Could not lock '{}': {}", lock_path.string(), os_error(err)));
  };
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  return FileChangeLock(std::move(in_process), fd);
}

// ---- change watches ----

namespace {

// Where changes can only come through this machine's kernel.
bool is_local_file_system(int fd) {
  struct statfs fs_info {};
  // A file system that can't be identified counts as not local, which leads to an empty watch that
  // reports a change at every query.
  if (::fstatfs(fd, &fs_info) != 0) return false;
  switch (static_cast<unsigned long>(fs_info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC: return true;
    default: return false;
  }
}

// Read when a watch starts, so switching it off leaves existing watches working.
std::atomic<bool> g_watches_available{true};

// The process's one inotify instance and what it has told so far, per
// kernel watch. Notices are read only when asked for; should the kernel's
// queue overflow, every watch counts as changed.
class Notices {
 public:
  static Notices& get() {
    static auto* notices = new Notices;  // never destroyed: stores may still be read while the process exits
    return *notices;
  }

  std::optional<std::pair<int, uint64_t>> add(int fd, uint64_t* seen) {
    std::lock_guard lock(mutex_);
    if (inotify_fd_ < 0) inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) return std::nullopt;
    // Notices already queued are counted before `seen` is taken, so a new user isn't told of them
    // as changes.
    drain();
    // The kernel returns the same number for a file already watched, so users share one entry.
    // IN_MOVE_SELF isn't requested, so renaming the watched file, as place does, is not itself
    // asked for as a change.
    const int wd = ::inotify_add_watch(inotify_fd_, fmt::format("/proc/self/fd/{}", fd).c_str(),
                                       IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF);
    if (wd < 0) return std::nullopt;
    Watch& watch = watches_[wd];
    // A fresh epoch separates this use of the number from an earlier one: holders of the old epoch
    // read as changed, and their release touches nothing.
    if (watch.users == 0 || watch.gone) watch = Watch{++epochs_, 0, 0, false};
    ++watch.users;
    *seen = watch.notices;
    return std::pair(wd, watch.epoch);
  }

  bool changed(int wd, uint64_t epoch, uint64_t seen) {
    std::lock_guard lock(mutex_);
    drain();
    auto it = watches_.find(wd);
    return it == watches_.end() || it->second.epoch != epoch || it->second.gone || it->second.notices != seen;
  }

  void release(int wd, uint64_t epoch) {
    std::lock_guard lock(mutex_);
    auto it = watches_.find(wd);
    // The epoch is compared before the count is lowered, so a stale holder can't use up another's
    // share. The last user removes the kernel watch.
    if (it == watches_.end() || it->second.epoch != epoch || --it->second.users > 0) return;
    if (!it->second.gone) ::inotify_rm_watch(inotify_fd_, wd);
    watches_.erase(it);
  }

 private:
  struct Watch {
    uint64_t epoch = 0;
    uint64_t notices = 0;
    int users = 0;
    bool gone = false;  // removed by the kernel (its file deleted): it tells nothing more
  };

  // Callers hold mutex_. The descriptor is non-blocking, so an empty queue ends the loop with
  // EAGAIN instead of waiting.
  void drain() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in length: a fixed header followed by len bytes of name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // Tested before the lookup because an overflow notice carries wd -1 and would match no
        // entry.
        if (event->mask & IN_Q_OVERFLOW) {
          for (auto& [wd, watch] : watches_) ++watch.notices;
          continue;
        }
        auto it = watches_.find(event->wd);
        if (it == watches_.end()) continue;
        ++it->second.notices;
        if (event->mask & IN_IGNORED) it->second.gone = true;
      }
    }
  }

  std::mutex mutex_;
  int inotify_fd_ = -1;
  uint64_t epochs_ = 0;
  std::map<int, Watch> watches_;
};

}  // namespace

// Start the watch before reading the contents: a change made between a read and a later start
// would go unnoticed. An empty watch is returned when none can be set.
ChangeWatch ChangeWatch::start(int fd) {
  if (!g_watches_available.load() || !is_local_file_system(fd)) return {};
  uint64_t seen = 0;
  auto added = Notices::get().add(fd, &seen);
  if (!added) return {};
  return ChangeWatch(added->first, added->second, seen);
}

ChangeWatch::ChangeWatch(ChangeWatch&& other) noexcept
    : wd_(std::exchange(other.wd_, -1)), epoch_(other.epoch_), seen_(other.seen_) {}

ChangeWatch& ChangeWatch::operator=(ChangeWatch&& other) noexcept {
  if (this != &other) {
    release();
    // The source is left with -1, so its destructor releases nothing and the share is given back
    // once.
    wd_ = std::exchange(other.wd_, -1);
    epoch_ = other.epoch_;
    seen_ = other.seen_;
  }
  return *this;
}

ChangeWatch::~ChangeWatch() { release(); }

void ChangeWatch::release() {
  if (wd_ >= 0) Notices::get().release(wd_, epoch_);
  wd_ = -1;
}

// Once true it stays true, since seen_ is never moved forward; a new watch is needed to follow the
// file again.
bool ChangeWatch::changed() const { return wd_ < 0 || Notices::get().changed(wd_, epoch_, seen_); }

void set_change_watches_for_tests(bool available) { g_watches_available.store(available); }

}  // namespace tolvaske::platform
