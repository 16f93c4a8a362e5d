/*
 * Checks the page's JSON and writes the envelopes that go back. parse_call accepts the outer
 * message; text_arg, event_arg and dialog_options then read the arguments of platform commands,
 * and report a bad one by its name and expected form, without quoting its value. A result travels
 * through Answer, which wraps it with ok or err. dialog_answer produces the JSON text that ok
 * expects.
 */
#include "shell/protocol.h"

#include <atomic>

#include "record_json.h"

namespace tolvaske::shell::protocol {

namespace {

constexpr size_t kMaxNesting = 128;
constexpr std::string_view kEvents[] = {"agent-log", "setup-progress"};

std::unexpected<std::string> arg_error(std::string_view cmd, std::string_view key, std::string_view expected) {
  return std::unexpected(std::string(cmd) + ": argument " + std::string(key) + " must be " + std::string(expected));
}

// A missing or null option counts as false; any other non-boolean, such as 1 or "true", is an
// error.
std::expected<bool, std::string> flag(const models::Json& options, std::string_view key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return false;
  if (!it->is_boolean()) return arg_error("plugin:dialog|open", key, "true or false");
  return it->get<bool>();
}

// Both members are required, and one extension that is not a text refuses the whole filter. An
// empty extension list is accepted.
std::expected<FileFilter, std::string> file_filter(const models::Json& value) {
  auto refused = arg_error("plugin:dialog|open", "filters", "a list of {name, extensions}");
  if (!value.is_object()) return refused;
  auto name = value.find("name");
  auto extensions = value.find("extensions");
  if (name == value.end() || !name->is_string() || extensions == value.end() || !extensions->is_array()) return refused;
  FileFilter filter{.name = name->get<std::string>(), .extensions = {}};
  for (const models::Json& extension : *extensions) {
    if (!extension.is_string()) return refused;
    filter.extensions.push_back(extension.get<std::string>());
  }
  return filter;
}

}  // namespace

std::expected<Call, std::string> parse_call(std::string_view text) {
  // Works on the raw text, so a message nested beyond 128 levels is refused before the parser
  // builds a tree from it.
  if (models::first_nesting_beyond(text, kMaxNesting) != std::string_view::npos)
    return std::unexpected(std::string("invalid message: nested too deeply"));
  // With exceptions turned off, malformed text gives a discarded value instead of a throw; the
  // next check also refuses valid JSON that is not an object, such as a list.
  models::Json message = models::Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object())
    return std::unexpected(std::string("invalid message: not a JSON object"));
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string())
    return std::unexpected(std::string("invalid message: cmd must be a text"));
  auto args = message.find("args");
  // Leaving args out is fine, but an explicit null is not an object and is refused.
  if (args != message.end() && !args->is_object())
    return std::unexpected(std::string("invalid message: args must be an object"));
  return Call{.cmd = cmd->get<std::string>(),
              .args = args == message.end() ? models::Json::object() : std::move(*args)};
}

// The value is spliced in as it stands, so it must already be valid JSON: a text needs its quotes
// and escapes.
std::string ok(std::string_view value_json) { return "{\"ok\":" + std::string(value_json) + "}"; }

// Takes plain text, unlike ok, and lets the JSON writer quote and escape it.
std::string err(std::string_view text) {
  return "{\"err\":" + models::dump_compact(models::Json(std::string(text))) + "}";
}

bool is_platform_command(std::string_view cmd) { return cmd.starts_with("plugin:"); }

// Shared by all copies of one Answer. The destructor runs on whichever thread drops the last copy,
// so deliver must cope with being called there, and must not throw, since that would end the
// process.
struct Answer::State {
  Deliver deliver;
  std::atomic<bool> done{false};
  ~State() {
    if (!done.load()) deliver(err("the call ended without an answer"));
  }
};

Answer::Answer(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void Answer::operator()(const std::expected<std::string, std::string>& result) const {
  // The exchange sets the flag and reads its old value in one step, so of two threads answering at
  // once exactly one sees false and delivers.
  if (state_->done.exchange(true)) return;
  state_->deliver(result ? ok(*result) : err(result.error()));
}

std::expected<std::string, std::string> text_arg(std::string_view cmd, const models::Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return arg_error(cmd, key, "a text");
  return it->get<std::string>();
}

std::expected<std::string, std::string> event_arg(std::string_view cmd, const models::Json& args) {
  auto name = text_arg(cmd, args, "event");
  // A missing name and an unknown one get the same error; testing name first keeps the dereference
  // valid.
  if (!name || std::ranges::find(kEvents, *name) == std::end(kEvents))
    return arg_error(cmd, "event", "\"agent-log\" or \"setup-progress\"");
  return name;
}

// Missing or null options give the defaults: no title, single choice, files, no filters. Unknown
// members are ignored, and the first bad one that is read refuses the whole call.
std::expected<DialogOptions, std::string> dialog_options(const models::Json& args) {
  DialogOptions options;
  auto it = args.find("options");
  if (it == args.end() || it->is_null()) return options;
  if (!it->is_object()) return arg_error("plugin:dialog|open", "options", "an object");
  const models::Json& given = *it;
  if (auto title = given.find("title"); title != given.end() && !title->is_null()) {
    if (!title->is_string()) return arg_error("plugin:dialog|open", "title", "a text");
    options.title = title->get<std::string>();
  }
  auto multiple = flag(given, "multiple");
  if (!multiple) return std::unexpected(multiple.error());
  auto directory = flag(given, "directory");
  if (!directory) return std::unexpected(directory.error());
  options.multiple = *multiple;
  options.directory = *directory;
  if (auto filters = given.find("filters"); filters != given.end() && !filters->is_null()) {
    if (!filters->is_array()) return arg_error("plugin:dialog|open", "filters", "a list of {name, extensions}");
    for (const models::Json& value : *filters) {
      auto filter = file_filter(value);
      if (!filter) return std::unexpected(filter.error());
      options.filters.push_back(std::move(*filter));
    }
  }
  return options;
}

// The shape follows what was asked, not how many were chosen: one path "/a" gives "/a" for a
// single choice and ["/a"] with multiple set. No path gives null in both cases.
std::string dialog_answer(const DialogOptions& options, const std::vector<std::string>& paths) {
  if (paths.empty()) return "null";
  if (!options.multiple) return models::dump_compact(models::Json(paths.front()));
  return models::dump_compact(models::Json(paths));
}

}  // namespace tolvaske::shell::protocol
