// The native open-file dialog.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "shell/protocol.h"

namespace tolvaske::shell::dialog {

// Shows the dialog over `parent` without blocking; `done` gets the chosen
// paths, none when cancelled. Under the test switch a path given in
// TOLVASKE_TEST_OPEN_FILE is chosen at once.
void open_files(GtkWindow* parent, const protocol::DialogOptions& options,
                std::function<void(std::vector<std::string> paths)> done);

}  // namespace tolvaske::shell::dialog
