#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tolvaske::platform {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

}  // namespace

std::expected<FileIdentity, std::string> file_identity(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return identity_of(st);
}

std::expected<OpenedFile, std::string> open_regular_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct stat st{};
  std::string refused;
  if (::fstat(fd, &st) != 0) refused = os_error(errno);
  else if (!S_ISREG(st.st_mode)) refused = "not a regular file";
  if (!refused.empty()) {
    ::close(fd);
    return std::unexpected(refused);
  }
  return OpenedFile{fd, static_cast<uint64_t>(st.st_size), identity_of(st)};
}

std::expected<std::string, std::string> read_file(const fs::path& path, FileIdentity* identity) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->fd;
  if (identity) *identity = opened->identity;
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, std::string> replace_file(const fs::path& path, const fs::path& tmp_path,
                                              std::string_view data, unsigned mode) {
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    const int err = errno;
    if (err != EISDIR) ::unlink(tmp_path.c_str());  // an old part-written file; never another kind
    return std::unexpected(os_error(err));
  }
  // An old temporary file may carry looser permissions than asked for.
  auto written = ::fchmod(fd, mode) == 0 ? write_all(fd, data) : std::unexpected(os_error(errno));
  if (written && ::fsync(fd) != 0) written = std::unexpected(os_error(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(os_error(errno));
  if (written && ::rename(tmp_path.c_str(), path.c_str()) != 0) written = std::unexpected(os_error(errno));
  if (!written) ::unlink(tmp_path.c_str());
  return written;
}

std::mutex& path_mutex(const fs::path& path) {
  // Never destroyed: the agent's tasks may still write while the process exits.
  static auto& registry_mutex = *new std::mutex;
  static auto& registry = *new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec).lexically_normal();
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[ec ? path.string() : key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

FileChangeLock::FileChangeLock(FileChangeLock&& other) noexcept
    : in_process_(std::move(other.in_process_)), fd_(std::exchange(other.fd_, -1)) {}

FileChangeLock::~FileChangeLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the flock before the mutex
}

std::expected<FileChangeLock, std::string> lock_for_change(const fs::path& path) {
  std::unique_lock in_process(path_mutex(path));
  fs::path lock_path = path;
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

}  // namespace tolvaske::platform
