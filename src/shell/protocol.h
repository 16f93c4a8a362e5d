// The page's side of the bridge as plain data: one message is a JSON object
// {"cmd": name, "args": {...}}; the answer is {"ok": value} or {"err": text}.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"

namespace tolvaske::shell::protocol {

struct Call {
  std::string cmd;
  models::Json args;  // always an object
};

// Reads one message; `args` may be left out (then {}). The error never quotes
// the message, which may hold a password.
std::expected<Call, std::string> parse_call(std::string_view text);

// The two answer envelopes. `value_json` is compact JSON text.
std::string ok(std::string_view value_json);
std::string err(std::string_view text);

// "plugin:<plugin>|<command>": the shell's own commands, not the program's.
bool is_platform_command(std::string_view cmd);

// One answer per call: the first answer is delivered and later ones are
// dropped; a call whose every copy goes away unanswered is answered with an
// error then. Copies share one state and may be used from any thread.
class Answer {
 public:
  using Deliver = std::function<void(std::string envelope)>;
  explicit Answer(Deliver deliver);
  void operator()(const std::expected<std::string, std::string>& result) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- arguments of the platform commands ----

// A required text argument.
std::expected<std::string, std::string> text_arg(std::string_view cmd, const models::Json& args, std::string_view key);

// "agent-log" and "setup-progress", the events the page can listen to.
std::expected<std::string, std::string> event_arg(std::string_view cmd, const models::Json& args);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogOptions {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
};

// The "options" of the open-file dialog; every member optional.
std::expected<DialogOptions, std::string> dialog_options(const models::Json& args);

// The dialog's answer: null when cancelled, one path, or a list when
// `multiple` was asked.
std::string dialog_answer(const DialogOptions& options, const std::vector<std::string>& paths);

}  // namespace tolvaske::shell::protocol
