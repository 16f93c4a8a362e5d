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

// How a run ended, for callers that word its failure themselves.
struct RunEnd {
  int exit_code = 0;  // -1 when it did not exit
  int signal = 0;     // the signal that ended it; 0 when none did
  bool timed_out = false;
  std::string out;  // both streams as they came, invalid UTF-8 replaced
  std::string err;
  bool succeeded() const { return !timed_out && signal == 0 && exit_code == 0; }
};

// run_shell's run, reported however it ended: fails only when the script
// cannot be started or waited for.
std::expected<RunEnd, std::string> run_shell_to_end(std::string_view script, TimeLimit time_limit = std::nullopt);

// One single-quoted POSIX shell word, whatever the text holds.
std::string shell_quote(std::string_view text);

// Seam for tests: while set, scripts run by run_shell get exactly this PATH
// (nothing appended), so a test decides which tools a script can find.
// std::nullopt restores the default (the process PATH plus the sbin dirs).
void set_script_path_override(std::optional<std::string> path);

}  // namespace tolvaske::system
