// The app's own scheme, "tolvaske": serves the asset table to the web view.
#pragma once

#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/assets.h"

namespace tolvaske::shell::scheme {

inline constexpr const char* kScheme = "tolvaske";

// Registers the scheme on `context` before any page loads. It is secure and
// CORS-enabled, so the page's module script (crossorigin) loads from it.
// Every answer carries `csp` as its Content-Security-Policy.
void register_app_scheme(WebKitWebContext* context, assets::Table table, std::string_view csp);

}  // namespace tolvaske::shell::scheme
