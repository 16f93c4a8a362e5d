/*
 * Takes a printer URI apart and builds two addresses from the parts: the "printer-uri" named
 * inside the IPP message and the URL the connection goes to. parse_uri accepts a full URI, a path
 * alone or a bare host with an optional port, but target_url insists on a scheme and an authority.
 * Parsing drops user information and the fragment, so neither gets into the "printer-uri".
 */
#include "ipp/uri.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "utf8.h"

namespace tolvaske::ipp::exchange {

namespace {

// The range test comes first because strchr would also find the terminating null. A percent sign
// is allowed, so escapes pass through undecoded, while bytes outside ASCII must arrive escaped.
bool is_uri_byte(unsigned char c) { return c > 0x20 && c < 0x7f && !std::strchr("\"<>\\^`{|}", c); }

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// host[:port] after any user information has been cut off.
std::expected<void, std::string> parse_host_port(std::string_view hostport, Uri& uri) {
  std::string_view port_text;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid format");
    // The brackets stay part of the host so that a port can be appended again later: "[::1]:631"
    // gives host "[::1]" and port 631.
    uri.host = std::string(hostport.substr(0, close + 1));
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::unexpected("invalid format");
      port_text = rest.substr(1);
    }
  } else {
    size_t colon = hostport.rfind(':');
    uri.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
  }
  // Refuses an IPv6 address without brackets: "::1" is split at its last colon into host ":" and
  // port "1", and the colon left in the host gives it away.
  if (uri.host.empty() || (uri.host.find(':') != std::string::npos && !uri.host.starts_with('[')))
    return std::unexpected("invalid format");
  // A colon with nothing after it counts as no port, which leaves the default to target_url.
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first character that is no digit, so the end is compared as well:
    // "63x" would otherwise pass as 63.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
      return std::unexpected("invalid port");
    uri.port = static_cast<uint16_t>(value);
  }
  return {};
}

void split_path_query(std::string_view rest, Uri& uri) {
  size_t q = rest.find('?');
  uri.path = std::string(rest.substr(0, q));
  // A lone "?" gives an empty query rather than none, so the mark is written back when the address
  // is rebuilt.
  if (q != std::string_view::npos) uri.query = std::string(rest.substr(q + 1));
}

}  // namespace

std::expected<Uri, std::string> parse_uri(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string");
  if (!std::all_of(text.begin(), text.end(), [](char c) { return is_uri_byte(c); }))
    return std::unexpected("invalid uri character");
  text = text.substr(0, text.find('#'));
  Uri uri;
  if (text.starts_with('/')) {
    split_path_query(text, uri);
    return uri;
  }
  size_t sep = text.find("://");
  std::string_view authority_and_rest = text;
  if (sep != std::string_view::npos) {
    uri.scheme = std::string(text.substr(0, sep));
    if (!is_scheme(uri.scheme)) return std::unexpected("invalid scheme");
    authority_and_rest = text.substr(sep + 3);
  }
  size_t end = authority_and_rest.find_first_of("/?");
  std::string_view authority = authority_and_rest.substr(0, end);
  // Without a scheme only host and port are allowed: "printer:631" passes, "printer/ipp" does not.
  if (sep == std::string_view::npos && end != std::string_view::npos) return std::unexpected("invalid format");
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (auto ok = parse_host_port(authority, uri); !ok) return std::unexpected(ok.error());
  uri.has_authority = true;
  if (end != std::string_view::npos) split_path_query(authority_and_rest.substr(end), uri);
  return uri;
}

std::string printer_uri_value(const Uri& uri) {
  std::string out = "ipp://" + uri.host;
  if (uri.port) out += fmt::format(":{}", *uri.port);
  out += uri.path.empty() ? "/" : uri.path;
  if (uri.query) out += "?" + *uri.query;
  return out;
}

std::expected<std::string, std::string> target_url(const Uri& uri, std::string_view text) {
  if (uri.scheme.empty() || !uri.has_authority) return std::unexpected(curl_easy_strerror(CURLE_URL_MALFORMAT));
  std::string scheme = utf8::lower_ascii(uri.scheme);
  auto rewritten = [&](std::string_view http_scheme, uint16_t default_port) {
    std::string out = fmt::format("{}://{}:{}", http_scheme, uri.host, uri.port.value_or(default_port));
    out += uri.path.empty() ? "/" : uri.path;
    if (uri.query) out += "?" + *uri.query;
    return out;
  };
  if (scheme == "ipp") return rewritten("http", 631);
  if (scheme == "ipps") return rewritten("https", 443);
  // Other schemes keep the caller's text apart from the fragment, including any user information,
  // and get no default port.
  return std::string(text.substr(0, text.find('#')));
}

}  // namespace tolvaske::ipp::exchange
