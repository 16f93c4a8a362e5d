// Running host tools: one program with its arguments, or one shell script.
// The tools run natively on the host.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaske::system {

using TimeLimit = std::optional<std::chrono::milliseconds>;

// Runs `program` (searched on PATH) with `args`, empty stdin, and returns its
// stdout and stderr joined by a line feed and trimmed, or an error text.
// A run past `time_limit` is killed with its process group and gives
// "`{program} {args}` timed out after {ms} ms".
std::expected<std::string, std::string> run_cmd(std::string_view program, const std::vector<std::string>& args,
                                                TimeLimit time_limit = std::nullopt);

// Runs one shell script ("sh -c script"), sbin directories added to PATH.
// Every file name placed into the script goes in as it is, through
// shell_quote.
std::expected<std::string, std::string> run_shell(std::string_view script, TimeLimit time_limit = std::nullopt);

// One single-quoted POSIX shell word, whatever the text holds.
std::string shell_quote(std::string_view text);

// Seam for tests: while set, scripts run by run_shell get exactly this PATH
// (nothing appended), so a test decides which tools a script can find.
// std::nullopt restores the default (the process PATH plus the sbin dirs).
void set_script_path_override(std::optional<std::string> path);

}  // namespace tolvaske::system
