/*
 * Decides what the page may ask of the shell, where its frames may go and which addresses the
 * opener may pass on. check looks the command up in a fixed table, then tests the caller's window
 * and page, so a command without an entry is refused whatever the caller. Navigation and grants
 * share is_app_page, so both agree on what counts as the app's own page.
 */
#include "shell/grants.h"

#include <algorithm>

namespace tolvaske::shell::grants {

namespace {

struct Grant {
  std::string_view command;
  std::string_view window_pattern;
  bool app_pages_only;
};

// Only what the page uses: its two event subscriptions, the open-file dialog
// and the opener behind the link-click script.
constexpr Grant kGrants[] = {
    {"plugin:dialog|open", kWindowLabel, true},
    {"plugin:event|listen", kWindowLabel, true},
    {"plugin:event|unlisten", kWindowLabel, true},
    {"plugin:opener|open_url", kWindowLabel, true},
};

constexpr std::string_view kOpenerScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};

}  // namespace

bool is_app_page(std::string_view uri) {
  return uri.starts_with(kAppOrigin) && uri.substr(kAppOrigin.size()).starts_with('/');
}

bool may_navigate(std::string_view uri) { return is_app_page(uri) || uri == "about:blank"; }

bool glob_match(std::string_view pattern, std::string_view text) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  std::string_view rest = pattern.substr(star + 1);
  for (size_t at = star; at <= text.size(); ++at)
    if (glob_match(rest, text.substr(at))) return true;
  return false;
}

std::expected<void, std::string> check(std::string_view command, const Caller& caller) {
  const std::string refused = std::string(command) + " not allowed";
  auto grant = std::ranges::find(kGrants, command, &Grant::command);
  if (grant == std::end(kGrants)) return std::unexpected(refused);
  if (!glob_match(grant->window_pattern, caller.window_label)) return std::unexpected(refused + " for this window");
  if (grant->app_pages_only && !is_app_page(caller.page_uri)) return std::unexpected(refused + " for this page");
  return {};
}

std::expected<void, std::string> check_opener_url(std::string_view url) {
  bool control = std::ranges::any_of(url, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
  bool in_scope = std::ranges::any_of(kOpenerScope, [&](std::string_view p) { return glob_match(p, url); });
  if (control || !in_scope) return std::unexpected(std::string("plugin:opener|open_url not allowed for this URL"));
  return {};
}

}  // namespace tolvaske::shell::grants
