/*
 * Tidies and checks a service's base URL, and joins a base to an endpoint's path. The checks
 * expect the form that normalised returns; they change nothing and only report the first reason
 * for refusal. endpoint does no checking of its own, so it passes on whatever base it is given.
 */
#include "service_url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "utf8.h"

namespace tolvaske::service_url {

namespace {

// The result is a view into `url`, valid only as long as the caller's text. Slashes alone shrink
// to an empty view.
std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// Invalid UTF-8 counts as a control character.
bool has_space_or_control(std::string_view text) {
  // Goes by code point, not by byte, since the upper control characters and the wider spaces take
  // several bytes: U+0085 is C2 85.
  for (size_t at = 0; at < text.size();) {
    const auto next = utf8::next_code_point(text, at);
    if (!next) return true;
    const char32_t c = next->first;
    if (utf8::is_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    at += next->second;
  }
  return false;
}

// Whether libcurl's URL parser reads `url` as an http or https URL with a
// host; the error is its reason ("Bad hostname", "No host part in the URL").
// `url` holds no NUL, which would end it early for libcurl.
std::expected<void, std::string> read_by_libcurl(std::string_view url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  // A view need not end in NUL, which curl_url_set relies on, hence the copy.
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  const auto part = [&](CURLUPart which) -> std::expected<std::string, std::string> {
    char* value = nullptr;
    if (CURLUcode rc = curl_url_get(parsed.get(), which, &value, 0); rc != CURLUE_OK)
      return std::unexpected(std::string(curl_url_strerror(rc)));
    // libcurl allocates `value` for the caller, so it is copied and then released with curl_free.
    std::string copy(value);
    curl_free(value);
    return copy;
  };
  auto scheme = part(CURLUPART_SCHEME);
  if (!scheme) return std::unexpected(scheme.error());
  // libcurl can know other schemes, such as ftp, and would read such a URL without error.
  if (*scheme != "http" && *scheme != "https")
    return std::unexpected(std::string(curl_url_strerror(CURLUE_UNSUPPORTED_SCHEME)));
  auto host = part(CURLUPART_HOST);
  if (!host) return std::unexpected(host.error());
  if (host->empty()) return std::unexpected(std::string(curl_url_strerror(CURLUE_NO_HOST)));
  return {};
}

}  // namespace

// " x// " becomes "x", but "x /" becomes "x ", whose space check_sendable then refuses.
std::string normalised(std::string_view typed) { return std::string(without_trailing_slashes(utf8::trim(typed))); }

std::expected<void, std::string> check_scheme(std::string_view url, std::string_view which) {
  if (url.starts_with("http://") || url.starts_with("https://")) return {};
  return std::unexpected(fmt::format("{} URL must start with http:// or https://", which));
}

std::expected<void, std::string> check_sendable(std::string_view url, std::string_view which) {
  if (utf8::characters(url) > kMaxLength)
    return std::unexpected(fmt::format("{} URL is too long (at most {} characters)", which, kMaxLength));
  // Has to come before read_by_libcurl: it refuses a NUL, at which libcurl would stop reading and
  // judge only the front part.
  if (has_space_or_control(url))
    return std::unexpected(fmt::format("{} URL must not contain spaces or control characters", which));
  if (auto read = read_by_libcurl(url); !read)
    return std::unexpected(fmt::format("{} URL is not a valid web address ({})", which, read.error()));
  return {};
}

std::string endpoint(std::string_view base, std::string_view path) {
  // "base//" and "order/search" give "base/order/search"; `path` is used as it stands, so a
  // leading slash would be doubled.
  return fmt::format("{}/{}", without_trailing_slashes(base), path);
}

}  // namespace tolvaske::service_url
