/*
 * Reads, sets aside and replaces files as a whole, and hands failures back as error texts. Reading
 * tells a missing file from an unreadable one, because callers may start afresh only in the first
 * case.
 */
#include "storage/whole_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "clock.h"
#include "platform/files.h"

namespace tolvaske::storage {

namespace fs = std::filesystem;

std::expected<std::optional<std::string>, std::string> read_if_present(const fs::path& path) {
  auto text = platform::read_file(path);
  if (text) return std::move(*text);
  std::error_code ec;
  // When the existence check itself fails, ec is set and the file counts as unreadable, not as
  // missing.
  if (!fs::exists(path, ec) && !ec) return std::nullopt;
  return std::unexpected(fmt::format("Could not read '{}': {}", path.string(), text.error()));
}

bool has_byte_order_mark(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

std::expected<void, std::string> keep_aside(const fs::path& path) {
  fs::path aside = path;
  aside += fmt::format(".corrupt-{}", models::now_millis());
  if (std::rename(path.c_str(), aside.c_str()) != 0)
    return std::unexpected(
        fmt::format("Could not move aside unreadable '{}': {}", path.string(), std::strerror(errno)));
  return {};
}

fs::path sibling_tmp(const fs::path& path) {
  fs::path tmp = path;
  return tmp.replace_extension("tmp");
}

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view text) {
  return platform::replace_file(path, sibling_tmp(path), text);
}

}  // namespace tolvaske::storage
