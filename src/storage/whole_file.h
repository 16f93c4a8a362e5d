// Files the stores read whole and replace whole: reading one that may be
// missing, moving a damaged one aside, and writing a new version in place.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaske::storage {

// The file's text, or nothing when it is missing. Fails when it exists but
// cannot be read (no descriptor left, an I/O error, not a regular file): its
// content is unknown, so nothing may replace it.
std::expected<std::optional<std::string>, std::string> read_if_present(const std::filesystem::path& path);

// nlohmann would skip a byte-order mark; these files do not allow one.
bool has_byte_order_mark(std::string_view text);

// Renames an unreadable file to "<name>.corrupt-<millis>" so no history is wiped.
std::expected<void, std::string> keep_aside(const std::filesystem::path& path);

// What `parse` makes of the file, for a change; nothing for a missing file,
// and for a damaged or misshapen one (nothing parsed) after it has been
// moved aside.
template <class Parsed>
std::expected<std::optional<Parsed>, std::string> load_for_change(const std::filesystem::path& path,
                                                                  std::optional<Parsed> (*parse)(std::string_view)) {
  auto text = read_if_present(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  std::optional<Parsed> parsed = parse(**text);
  if (parsed) return parsed;
  if (auto kept = keep_aside(path); !kept) return std::unexpected(kept.error());
  return std::nullopt;
}

// "<dir>/<stem>.tmp": where a new version is written before it replaces the file.
std::filesystem::path sibling_tmp(const std::filesystem::path& path);

// Writes the text as the whole file; the caller holds its lock.
std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view text);

}  // namespace tolvaske::storage
