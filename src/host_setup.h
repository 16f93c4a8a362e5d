// The host's readiness for printing (the report the page shows) and the
// setup sequence that installs what is missing.
#pragma once

#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::system {

// "Linux (x86_64-bit)": the host and the architecture the agent was built for.
std::string os_label();

// Where "command -v cupsfilter" finds the program, if anywhere.
std::optional<std::string> cupsfilter_path();

// The readiness report; probes afresh on every call and never fails.
models::SystemStatus build_status();

// Sends one "setup-progress" event; a sink that fails is ignored.
void emit(const platform::AppContext& app, std::string_view step, std::string_view label, std::string_view status,
          std::string_view message, float percent, std::string_view detail);

// The setup sequence: checks the host, installs cups-filters when cupsfilter
// is missing, ends with the readiness report. Sends progress events. Runs of
// it in one process take turns: a second run waits for the first to end.
std::expected<models::SystemStatus, std::string> run_setup_blocking(const platform::AppContext& app);

// The sequence on a thread of its own; a task that throws gives
// "Setup task crashed: {}".
std::future<std::expected<models::SystemStatus, std::string>> run_setup(platform::AppContext app);

}  // namespace tolvaske::system
