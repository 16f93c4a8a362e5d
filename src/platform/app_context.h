// What the desktop shell provides to the rest of the program: where the
// application keeps its data and how events reach the page. Tests build one
// over a temporary directory with a capturing event sink.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dirs.h"
#include "platform/shared_state.h"

namespace tolvaske::platform {

using DirResolver = std::function<std::expected<std::filesystem::path, std::string>()>;
using EventSink = std::function<void(std::string_view event, std::string_view payload_json)>;

struct AppContext {
  DirResolver app_data_dir;    // per-user data directory of the application
  DirResolver app_config_dir;  // holds the key that protects secrets at rest
  EventSink emit;              // "agent-log", "setup-progress"
  // What the program's parts share for the life of the context (the
  // agent's switches, registered at start-up before any command or task
  // can run); every copy of the context holds the same.
  std::shared_ptr<SharedState> shared = std::make_shared<SharedState>();
};

// The real context: XDG directories for kAppIdentifier, events dropped until
// the shell installs its sink.
AppContext desktop_context();

// A context rooted in `root` (data under root/data, config under root/config).
AppContext context_in(const std::filesystem::path& root, EventSink emit = {});

}  // namespace tolvaske::platform
