// The saved service settings: server_settings.json in the application data directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::storage::settings {

std::expected<std::filesystem::path, std::string> get_settings_path(const platform::AppContext& app);
// Never fails: whatever cannot be read gives ServerSettings::with_defaults().
models::ServerSettings load(const platform::AppContext& app);
std::expected<void, std::string> save(const platform::AppContext& app, const models::ServerSettings& settings);

}  // namespace tolvaske::storage::settings
