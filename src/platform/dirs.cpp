/*
 * Works out the user's directories from the environment and creates directories on request. The
 * two XDG functions compute a path and create nothing, so create_dirs has to run before files can
 * be put there; private_temp_dir creates its directory itself.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace tolvaske::platform {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // getpwuid returns storage that a later call may overwrite, so the name is copied into a path at
  // once.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::unexpected("No home directory for the current user");
}

// An XDG base directory: the variable when it holds an absolute path, else
// the fall-back under the home directory.
std::expected<fs::path, std::string> xdg_dir(const char* variable, const char* fallback) {
  // A relative value counts as unset: XDG_DATA_HOME=data still gives .local/share under the home
  // directory.
  if (const char* value = std::getenv(variable); value && value[0] == '/') return fs::path(value);
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / fallback;
}

}  // namespace

std::expected<fs::path, std::string> xdg_app_data_dir() {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / kAppIdentifier;
}

std::expected<fs::path, std::string> xdg_app_config_dir() {
  auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / kAppIdentifier;
}

std::expected<void, std::string> create_dirs(const fs::path& dir, unsigned mode) {
  fs::path partial;
  // For /a/b the parts are "/", "a" and "b", so mkdir is tried on "/", "/a" and "/a/b". Those that
  // exist answer EEXIST and keep their mode.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), mode) == 0 || errno == EEXIST) continue;
    return std::unexpected(std::strerror(errno));
  }
  // EEXIST also comes back for a plain file of that name, so the end result is checked. stat
  // follows links, so a link to a directory passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::strerror(ENOTDIR));
  return {};
}

std::expected<fs::path, std::string> private_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
  fs::path dir = base / fmt::format("tolvaske-{}", getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("Could not create '{}': {}", dir.string(), std::strerror(errno)));
  struct stat st {};
  // lstat looks at the name itself, so a symlink fails the directory test below even when it leads
  // to a directory of ours.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Could not inspect '{}': {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return std::unexpected(fmt::format("Refusing temporary directory '{}': not a directory of ours", dir.string()));
  // A directory left from before may be wider: 0755 & 077 is 055, not zero, so it is narrowed to
  // 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("Could not protect '{}': {}", dir.string(), std::strerror(errno)));
  return dir;
}

}  // namespace tolvaske::platform
