// What the session file and the settings file share: their place in the
// application data directory, protected fields and whole-file replacement.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_context.h"

namespace tolvaske::storage::secret_file {

// <app data dir>/<name>, the directory created (0700) when missing.
std::expected<std::filesystem::path, std::string> path_in_app_data(const platform::AppContext& app,
                                                                   std::string_view name);

// The record stored in the file, or nothing when it cannot be had or read.
template <class T>
std::optional<T> read_record(const platform::AppContext& app, std::string_view name);

// Replaces a protected value by its plain text; a value that is not
// protected (typed by hand, or written before protection) stays as it is.
void reveal(const platform::AppContext& app, std::string& value);
void reveal(const platform::AppContext& app, std::optional<std::string>& value);

// Protects a non-empty value in place.
std::expected<void, std::string> conceal(const platform::AppContext& app, std::string& value);
std::expected<void, std::string> conceal(const platform::AppContext& app, std::optional<std::string>& value);

// Replaces the file whole (mode 0600); a failed write leaves the old file.
std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view text);

}  // namespace tolvaske::storage::secret_file
