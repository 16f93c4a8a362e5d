// Host tools: the process runner, WSL path mapping, the readiness report and
// the setup sequence. On Linux the tools run natively (no WSL).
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
// A run past `time_limit` is killed with its process group.
std::expected<std::string, std::string> run_cmd(std::string_view program,
                                                const std::vector<std::string>& args,
                                                TimeLimit time_limit = std::nullopt);

// Runs one shell script ("sh -c script"), sbin directories added to PATH.
std::expected<std::string, std::string> wsl_run(std::string_view script,
                                                TimeLimit time_limit = std::nullopt);

std::string to_wsl_path(std::string_view path);
// One single-quoted POSIX shell word, whatever the text holds.
std::string shell_quote(std::string_view text);

}  // namespace tolvaske::system
