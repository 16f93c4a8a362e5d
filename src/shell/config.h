// The application context the shell starts from: the one window, "main",
// and the asset table, both fixed when the program is built.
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
  int width = 800;                       // inner size when not maximised
  int height = 600;
  bool maximized = true;
  bool resizable = true;
  Rgba background{2, 6, 23, 255};        // #020617, shown before the page paints
};

struct Config {
  Window window;
  assets::Table assets;
};

// Fails when the asset table cannot serve the start page.
std::expected<Config, std::string> build(assets::Table assets);

// The address the window opens: "tolvaske://localhost/index.html".
std::string start_url(const Config& config);

}  // namespace tolvaske::shell::config
