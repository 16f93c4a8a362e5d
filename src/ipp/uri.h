// A printer URI as the IPP exchange reads it, and its two rewritten forms:
// the "printer-uri" value sent in each request and the URL posted to.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaske::ipp::exchange {

struct Uri {
  std::string scheme;  // as written; empty for a bare path
  std::string host;    // IPv6 literals keep their brackets
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  bool has_authority = false;
};

std::expected<Uri, std::string> parse_uri(std::string_view text);
// The "printer-uri" value: scheme ipp, same host, port only when named,
// path "/" when none, same query; user information dropped.
std::string printer_uri_value(const Uri& uri);
// Where the request is posted; an error text (the HTTP client's) when the URI
// cannot name an absolute URL.
std::expected<std::string, std::string> target_url(const Uri& uri, std::string_view text);

}  // namespace tolvaske::ipp::exchange
