// Host tools: the process runner, the shell script runner, the readiness
// report and the setup sequence. The tools run natively on the host.
#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::system {

using TimeLimit = std::optional<std::chrono::milliseconds>;

// Runs `program` (searched on PATH) with `args`, empty stdin, and returns its
// stdout and stderr joined by a line feed and trimmed, or an error text.
// A run past `time_limit` is killed with its process group and gives
// "`{program} {args}` timed out after {ms} ms".
std::expected<std::string, std::string> run_cmd(std::string_view program,
                                                const std::vector<std::string>& args,
                                                TimeLimit time_limit = std::nullopt);

// Runs one shell script ("sh -c script"), sbin directories added to PATH.
// Every file name placed into the script goes in as it is, through
// shell_quote.
std::expected<std::string, std::string> run_shell(std::string_view script,
                                                  TimeLimit time_limit = std::nullopt);

// One single-quoted POSIX shell word, whatever the text holds.
std::string shell_quote(std::string_view text);

// Seam for tests: while set, scripts run by run_shell get exactly this PATH
// (nothing appended), so a test decides which tools a script can find.
// std::nullopt restores the default (the process PATH plus the sbin dirs).
void set_script_path_override(std::optional<std::string> path);

// "Linux (x86_64-bit)": the host and the architecture the agent was built for.
std::string os_label();

// Where "command -v cupsfilter" finds the program, if anywhere.
std::optional<std::string> cupsfilter_path();

// The readiness report; probes afresh on every call and never fails.
models::SystemStatus build_status();

// Sends one "setup-progress" event; a sink that fails is ignored.
void emit(const platform::AppContext& app, std::string_view step, std::string_view label,
          std::string_view status, std::string_view message, float percent,
          std::string_view detail);

// The setup sequence: checks the host, installs cups-filters when cupsfilter
// is missing, ends with the readiness report. Sends progress events. Runs of
// it in one process take turns: a second run waits for the first to end.
std::expected<models::SystemStatus, std::string> run_setup_blocking(
    const platform::AppContext& app);

// The sequence on a thread of its own; a task that throws gives
// "Setup task crashed: {}".
std::future<std::expected<models::SystemStatus, std::string>> run_setup(
    platform::AppContext app);

}  // namespace tolvaske::system
