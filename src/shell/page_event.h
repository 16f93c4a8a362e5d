// An event's way into the page: the arguments of the page's event function,
// {"event": name, "payload": text} as a GVariant a{sv}, which is what
// WebKit's call into the page takes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <glib.h>

namespace tolvaske::shell::page_event {

// The text as bytes a GVariant string takes without a copy: the text and its
// terminating NUL.
GBytes* text_bytes(std::string text);

// Builds the arguments and hands them to `call`. WebKit copies what it sends
// and takes no reference, so the arguments (and `payload` with them) are
// released as soon as `call` returns: an event costs nothing afterwards.
void with_arguments(std::string_view name, GBytes* payload, const std::function<void(GVariant* arguments)>& call);

}  // namespace tolvaske::shell::page_event
