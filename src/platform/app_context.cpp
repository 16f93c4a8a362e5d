/*
 * Builds a context over the XDG directories or under a given root. The directories are held as
 * functions, so a path is worked out, and may fail, at each call.
 */
#include "platform/app_context.h"

#include "platform/dirs.h"

namespace tolvaske::platform {

AppContext desktop_context() {
  return AppContext{
      .app_data_dir = xdg_app_data_dir,
      .app_config_dir = xdg_app_config_dir,
      .emit = [](std::string_view, std::string_view) {},
      .shared = std::make_shared<SharedState>(),
  };
}

AppContext context_in(const std::filesystem::path& root, EventSink emit) {
  // Calling an empty std::function throws, so a missing sink becomes one that does nothing.
  if (!emit) emit = [](std::string_view, std::string_view) {};
  return AppContext{
      .app_data_dir = [root]() -> std::expected<std::filesystem::path, std::string> { return root / "data"; },
      .app_config_dir = [root]() -> std::expected<std::filesystem::path, std::string> { return root / "config"; },
      .emit = std::move(emit),
      .shared = std::make_shared<SharedState>(),
  };
}

}  // namespace tolvaske::platform
