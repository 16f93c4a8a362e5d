// Where the agent keeps its files: <app data dir>/agent.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app_context.h"

namespace tolvaske::storage {

// <app data dir>/agent, created on every call.
std::expected<std::filesystem::path, std::string> agent_data_dir(const platform::AppContext& app);
// Where the agent keeps `name`: in the agent data directory, or, when that
// cannot be had, `fallback` in the private temporary directory. Never fails:
// without either, a path under which nothing can be read or written.
std::filesystem::path agent_path(const platform::AppContext& app, std::string_view name, std::string_view fallback);

}  // namespace tolvaske::storage
