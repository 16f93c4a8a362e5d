// What the page may ask of the shell itself: the platform commands it uses,
// each granted to the window "main" and only while that window shows one of
// the app's own pages, and the opener's URL scope.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolvaske::shell::grants {

inline constexpr std::string_view kWindowLabel = "main";
// Every page of the app is served under this prefix.
inline constexpr std::string_view kAppOrigin = "tolvaske://localhost";

// A page served by the app itself (not a remote page, not a file).
bool is_app_page(std::string_view uri);

// Where a frame of the window may go: the app's own pages and the empty
// document. Remote pages, files (a file dropped on the window), the inline
// documents of frames (srcdoc: the page uses no frames) and every other
// scheme are refused.
bool may_navigate(std::string_view uri);

// "*" stands for any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

struct Caller {
  std::string_view window_label;
  std::string_view page_uri;
};

// Whether `command` ("plugin:<plugin>|<command>") is granted to the caller.
std::expected<void, std::string> check(std::string_view command, const Caller& caller);

// Whether the opener may hand `url` to the desktop: "mailto:", "tel:",
// "http://" and "https://" addresses only.
std::expected<void, std::string> check_opener_url(std::string_view url);

}  // namespace tolvaske::shell::grants
