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

namespace tolvaske::backend {
struct FlagsInner;  // the agent's switches (backend/backend.h)
}

namespace tolvaske::platform {

inline constexpr std::string_view kAppIdentifier = "com.tolvaske.admin";

using DirResolver = std::function<std::expected<std::filesystem::path, std::string>()>;
using EventSink = std::function<void(std::string_view event, std::string_view payload_json)>;

struct AppContext {
  DirResolver app_data_dir;    // per-user data directory of the application
  DirResolver app_config_dir;  // holds the key that protects secrets at rest
  EventSink emit;              // "agent-log", "setup-progress"
  // The one set of agent switches, registered at start-up
  // (backend::register_agent_flags) before any command or task can run.
  std::shared_ptr<backend::FlagsInner> agent_flags;
};

// The real context: XDG directories for kAppIdentifier, events dropped until
// the shell installs its sink.
AppContext desktop_context();

// A context rooted in `root` (data under root/data, config under root/config).
AppContext context_in(const std::filesystem::path& root, EventSink emit = {});

}  // namespace tolvaske::platform
