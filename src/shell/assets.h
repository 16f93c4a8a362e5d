// The front end built into the program: a table of files keyed by URL path,
// each one brotli stream, and the rules by which the app's own scheme answers
// a request from it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvaske::shell::assets {

struct Entry {
  std::string_view path;                  // "/index.html", "/assets/index-<hash>.js", ...
  std::span<const unsigned char> brotli;  // the file as one brotli stream
  size_t size;                            // its decoded size
};
using Table = std::span<const Entry>;

inline constexpr std::string_view kStartPage = "/index.html";

// The table generated from the front end's build output at build time.
Table embedded();

// The entry's file, or nothing when it does not decode to its size.
std::optional<std::string> decode(const Entry& entry);

// Content type for a path, by its extension.
std::string_view mime_type(std::string_view path);

struct Served {
  std::string path;  // the entry that answered
  std::string body;
  std::string_view mime;
};

// Answers a request path: an empty path is the start page; a path missing
// from the table, or whose entry does not decode, is tried with ".html" and
// then "/index.html" appended, and finally the start page answers. Nothing
// only when the start page itself is missing or broken.
std::optional<Served> serve(Table table, std::string_view path);

// A table the program can run with: its start page is there and decodes.
std::expected<void, std::string> check(Table table);

}  // namespace tolvaske::shell::assets
