/*
 * Answers paths from a table of compressed files, unpacking the file anew on each request.
 * try_path treats a missing entry and one that does not decode alike, so serve simply moves on to
 * its next candidate. The start page is the last resort, which is why check tests that entry and
 * no other.
 */
#include "shell/assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace tolvaske::shell::assets {

namespace {

// A linear search by exact path, so the table needs no order; of duplicates the first wins.
const Entry* find(Table table, std::string_view path) {
  auto it = std::ranges::find(table, path, &Entry::path);
  return it == table.end() ? nullptr : &*it;
}

std::optional<Served> try_path(Table table, std::string path) {
  const Entry* entry = find(table, path);
  if (!entry) return std::nullopt;
  auto body = decode(*entry);
  if (!body) return std::nullopt;
  // `path` has already been moved from when the type is worked out, so the entry's own equal path
  // is used.
  return Served{.path = std::move(path), .body = std::move(*body), .mime = mime_type(entry->path)};
}

}  // namespace

std::optional<std::string> decode(const Entry& entry) {
  std::string out(entry.size, '\0');
  size_t decoded = out.size();
  auto* dest = reinterpret_cast<uint8_t*>(out.data());
  // `decoded` goes in as the room available and comes out as the bytes written. A longer file
  // fails for lack of room; a shorter one succeeds, so 8 bytes for a size of 10 are caught by the
  // comparison.
  if (BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &decoded, dest) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != entry.size)
    return std::nullopt;
  return out;
}

std::string_view mime_type(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const Kind& kind : kKinds)
    if (name.ends_with(kind.extension)) return kind.mime;
  return "application/octet-stream";
}

std::optional<Served> serve(Table table, std::string_view path) {
  if (path.empty()) return try_path(table, std::string(kStartPage));
  std::string asked(path);
  // "/orders" is tried as "/orders", "/orders.html" and "/orders/index.html". The loop variable is
  // a copy, so moving from it is fine.
  for (std::string candidate : {asked, asked + ".html", asked + "/index.html"})
    if (auto served = try_path(table, std::move(candidate))) return served;
  return try_path(table, std::string(kStartPage));
}

std::expected<void, std::string> check(Table table) {
  const Entry* start = find(table, kStartPage);
  if (!start) return std::unexpected("the asset table has no start page " + std::string(kStartPage));
  if (!decode(*start))
    return std::unexpected("the asset table's start page " + std::string(kStartPage) + " does not decode");
  return {};
}

}  // namespace tolvaske::shell::assets
