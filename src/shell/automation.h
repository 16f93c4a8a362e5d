// The test switch: WebDriver may drive the window only when the environment
// says TOLVASKE_TEST_AUTOMATION=1. A normal start refuses automation.
#pragma once

#include <optional>
#include <string>

#include <webkit2/webkit2.h>

namespace tolvaske::shell::automation {

bool enabled();

// Under the switch: lets a WebDriver session drive `view`. Otherwise nothing.
void allow(WebKitWebContext* context, WebKitWebView* view);

// Under the switch, TOLVASKE_TEST_OPEN_FILE: the path the open-file dialog
// answers without showing itself.
std::optional<std::string> test_open_file();

}  // namespace tolvaske::shell::automation
