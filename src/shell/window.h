// The one window, "main": a GTK window holding the web view that shows the
// app's own page, held to the app's own pages.
#pragma once

#include <expected>
#include <string>

#include "platform/app_context.h"
#include "shell/config.h"

namespace tolvaske::shell::window {

// Creates, shows and loads the window; closing it ends the main loop.
// Fails when the web view cannot be created.
std::expected<void, std::string> open(const config::Config& config, const platform::AppContext& app);

}  // namespace tolvaske::shell::window
