// The command bridge between the page and the program: the page's calls
// (the program's 22 commands and the shell's four platform commands), their
// answers, and the two events pushed to the page.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/app_context.h"

namespace tolvaske::shell::bridge {

inline constexpr const char* kHandlerName = "tolvaske";

// The application's event sink: safe from any thread; events reach the page
// on the UI thread, in the order sent, while the page listens to them.
platform::EventSink event_sink();

// Serves the page of `view` in the window "main". Called once.
void attach(GtkWindow* window, WebKitWebView* view, const platform::AppContext& app);

}  // namespace tolvaske::shell::bridge
