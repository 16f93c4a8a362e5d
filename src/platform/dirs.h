// Per-user directories on Linux, named after the application identifier.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvaske::platform {

inline constexpr std::string_view kAppIdentifier = "com.tolvaske.admin";

// $XDG_DATA_HOME/com.tolvaske.admin (default ~/.local/share/...).
std::expected<std::filesystem::path, std::string> xdg_app_data_dir();
// $XDG_CONFIG_HOME/com.tolvaske.admin (default ~/.config/...).
std::expected<std::filesystem::path, std::string> xdg_app_config_dir();

// <tmp>/tolvaske-<uid>, created 0700. /tmp is shared by all users, so a path
// that is a symlink, not a directory, or not ours is refused.
std::expected<std::filesystem::path, std::string> private_temp_dir();

// Creates `dir` and its missing parents; new directories get `mode`. The
// error is the operating system's text alone: callers frame it themselves.
std::expected<void, std::string> create_dirs(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace tolvaske::platform
