// Dated arrays: one small file per day of distinct texts, such as the
// orders claimed that day.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvaske::storage {

// "<dir>/<name>.json": a JSON array of distinct texts in the order added.
// Never fails: anything unreadable gives the empty list.
std::vector<std::string> read_dated_array(const std::filesystem::path& dir, const std::string& name);
std::expected<void, std::string> append_to_dated_array(const std::filesystem::path& dir, const std::string& name,
                                                       const std::string& text);

}  // namespace tolvaske::storage
