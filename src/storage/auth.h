// The stored session: auth_state.json in the application data directory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::storage::auth {

std::expected<std::filesystem::path, std::string> get_auth_file_path(const platform::AppContext& app);
// Never fails: whatever cannot be read gives the logged-out session.
models::AuthState read_auth_state(const platform::AppContext& app);
std::expected<void, std::string> write_auth_state(const platform::AppContext& app, const models::AuthState& state);
// The stored location_id when present (even empty), else the business; an
// empty text is no scope.
std::optional<std::string> session_scope(const models::AuthState& state);

}  // namespace tolvaske::storage::auth
