/*
 * Pairs an asset table that passes its check with the default window and security settings, and
 * joins the app origin and page name into the start address.
 */
#include "shell/config.h"

#include "shell/grants.h"

namespace tolvaske::shell::config {

std::expected<Config, std::string> build(assets::Table assets) {
  if (auto usable = assets::check(assets); !usable) return std::unexpected(usable.error());
  return Config{.window = {}, .security = {}, .assets = assets};
}

std::string start_url(const Config& config) {
  return std::string(grants::kAppOrigin) + "/" + std::string(config.window.url);
}

}  // namespace tolvaske::shell::config
