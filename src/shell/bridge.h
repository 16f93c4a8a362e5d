// The command bridge between the page and the program: the page's calls
// (the program's 22 commands and the shell's four platform commands), their
// answers, and the two events pushed to the page.
//
// Only the app's own top frame reaches the program. The message handler
// lives in a script world of its own, which no page script can enter, and
// the one script of that world (the relay, with the opener's link-click
// script) runs in the top frame of the app's pages only: a frame inside the
// page, of whatever origin, finds no handler. The page hands its calls to the
// relay as events on its document:
//   "tolvaske-call"   detail {id, message}; the relay cancels the event when
//                     it takes the call, and posts `message` to the program;
//   "tolvaske-answer" detail {id, text} with the answer envelope, or
//                     {id, failed} when the post itself failed.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/app_context.h"

namespace tolvaske::shell::bridge {

inline constexpr const char* kHandlerName = "tolvaske";
inline constexpr const char* kWorldName = "tolvaske-bridge";

// The application's event sink: safe from any thread; events reach the page
// on the UI thread, in the order sent, while the page listens to them.
platform::EventSink event_sink();

// Serves the page of `view` in the window "main". Called once.
void attach(GtkWindow* window, WebKitWebView* view, const platform::AppContext& app);

}  // namespace tolvaske::shell::bridge
