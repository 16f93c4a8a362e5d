// The application context the shell starts from: the one window, "main",
// the page's security policy and the asset table, all fixed when the program
// is built.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "shell/assets.h"

namespace tolvaske::shell::config {

struct Rgba {
  uint8_t red, green, blue, alpha;
};

struct Window {
  std::string_view title = "tolvaske_admin";
  std::string_view url = "index.html";  // the page, from the asset table
  int width = 800;                      // inner size when not maximised
  int height = 600;
  bool maximized = true;
  bool resizable = true;
  Rgba background{2, 6, 23, 255};  // #020617, shown before the page paints
};

// The page's content-security policy, sent with every answer of the app's
// scheme. It allows what the page loads and nothing else: its own script
// module, icon and fetches from the app's scheme; the web-font service's
// stylesheets and font files; and inline styles (the page's style blocks, and
// the component kit writes its styles at run time). No inline script, no
// other connection, no frame, no object, and the page cannot be framed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; "
    "script-src 'self'; "
    "style-src 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src https://fonts.gstatic.com; "
    "img-src 'self'; "
    "connect-src 'self'; "
    "base-uri 'none'; "
    "form-action 'none'; "
    "frame-ancestors 'none'";

struct Security {
  std::string_view csp = kContentSecurityPolicy;
};

struct Config {
  Window window;
  Security security;
  assets::Table assets;
};

// Fails when the asset table cannot serve the start page.
std::expected<Config, std::string> build(assets::Table assets);

// The address the window opens: "tolvaske://localhost/index.html".
std::string start_url(const Config& config);

}  // namespace tolvaske::shell::config
