// The rules for a service's base URL: the one an operator gives is made
// plain and checked before it is saved, and a request URL is made of a base
// URL and an endpoint's path.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tolvaske::service_url {

// Far beyond any real base URL, and small enough that a paste gone wrong is
// refused before it is sent to the services on every sync (a URL near 8 KB
// is refused by most servers, with 414).
constexpr size_t kMaxLength = 2048;

// White space (Unicode's) off both ends, then the run of "/" at the end;
// white space before that run stays.
std::string normalised(std::string_view typed);

// A normalised URL's checks; each refusal names the URL with `which`
// ("Relay", "Central").
// "{} URL must start with http:// or https://": the prefix exact, case and all.
std::expected<void, std::string> check_scheme(std::string_view url, std::string_view which);
// What the requests could not send, in this order: "{} URL is too long (at
// most 2048 characters)"; "{} URL must not contain spaces or control
// characters" (Unicode white space, U+0000-U+001F, U+007F-U+009F); "{} URL
// is not a valid web address ({})" with libcurl's reason, when libcurl does
// not read it as an http or https URL with a host.
std::expected<void, std::string> check_sendable(std::string_view url, std::string_view which);

// `base` without its trailing "/" characters, then "/" and `path`; `base` is
// not trimmed.
std::string endpoint(std::string_view base, std::string_view path);

}  // namespace tolvaske::service_url
