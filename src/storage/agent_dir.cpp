/*
 * Works out the agent's paths afresh on each call, so agent_path can give the data directory once
 * and a fallback the next time, if creating that directory starts to fail in between.
 */
#include "storage/agent_dir.h"

#include <fmt/format.h>

#include "platform/dirs.h"

namespace tolvaske::storage {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> agent_data_dir(const platform::AppContext& app) {
  auto base = app.app_data_dir();
  if (!base) return std::unexpected(fmt::format("Could not resolve app data dir: {}", base.error()));
  fs::path dir = *base / "agent";
  if (auto made = platform::create_dirs(dir); !made)
    return std::unexpected(fmt::format("Could not create agent data dir: {}", made.error()));
  return dir;
}

fs::path agent_path(const platform::AppContext& app, std::string_view name, std::string_view fallback) {
  // The error text is dropped here; a caller that has to report it needs agent_data_dir itself.
  if (auto dir = agent_data_dir(app)) return *dir / name;
  if (auto tmp = platform::private_temp_dir()) return *tmp / fallback;
  // Not a directory, even for root: reads find nothing and writes fail.
  return fs::path("/dev/null") / fallback;
}

}  // namespace tolvaske::storage
