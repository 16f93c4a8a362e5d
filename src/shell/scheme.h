// The app's own scheme, "tolvaske": serves the asset table to the web view.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/assets.h"

namespace tolvaske::shell::scheme {

inline constexpr const char* kScheme = "tolvaske";

// Registers the scheme on `context` before any page loads. It is secure and
// CORS-enabled, so the page's module script (crossorigin) loads from it.
void register_app_scheme(WebKitWebContext* context, assets::Table table);

}  // namespace tolvaske::shell::scheme
