/*
 * Turns a named call with JSON arguments into a typed command call and its result back into JSON
 * text. dispatch finds the command in a fixed table, and run gives its body an Arguments reader
 * and turns exceptions into error texts. The body reads its arguments, stops if the reader holds
 * an error, and otherwise wraps the command's result with json_of. deliver then hands the answer
 * to the reply, on the calling thread or on the command's own.
 */
#include "commands/dispatch.h"

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "commands/agent.h"
#include "commands/orders.h"
#include "commands/printers.h"
#include "commands/session.h"
#include "record_json.h"

namespace tolvaske::commands {

namespace {

using models::Json;
using Answer = std::expected<std::string, std::string>;

// Reads a call's arguments in the command's order. The first one missing or
// of the wrong type is the call's error; the ones after it are not looked
// at. An error names the key and the command but never the value, which may
// be a password.
class Arguments {
 public:
  // Both inputs are held by reference, so the command name and the JSON must outlive the reader;
  // run() keeps it on the stack for one call.
  Arguments(std::string_view command, const Json& args) : command_(command), args_(args) {}

  template <class T>
  T required(std::string_view key) {
    const Json* value = lookup(key);
    if (!value) {
      // lookup also finds nothing once an earlier key has failed; the test keeps that first error
      // from being overwritten.
      if (!error_) refuse(key, "missing required key");
      return T{};
    }
    // A value of the wrong type comes back as T{} with error_ set, so a body must test error()
    // before it uses what it read.
    return read<T>(key, *value).value_or(T{});
  }

  // Left out or null: absent.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    const Json* value = lookup(key);
    if (!value) return std::nullopt;
    // Decoding as an optional lets null through as empty. A wrong type comes back empty too, but
    // with error_ set, so error() is what tells them apart.
    return read<std::optional<T>>(key, *value).value_or(std::nullopt);
  }

  // Any JSON value, null included.
  Json any(std::string_view key) {
    const Json* value = lookup(key);
    if (value) return *value;
    if (!error_) refuse(key, "missing required key");
    return nullptr;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // The value under `key`; none when it is missing or an earlier key failed.
  const Json* lookup(std::string_view key) const {
    // Arguments that are not an object hold no keys: a command that reads none still runs,
    // required keys are reported missing and optional ones count as absent.
    if (error_ || !args_.is_object()) return nullptr;
    const auto found = args_.find(key);
    return found == args_.end() ? nullptr : &*found;
  }

  template <class T>
  std::optional<T> read(std::string_view key, const Json& value) {
    auto decoded = models::from_value_unquoted<T>(value);
    if (decoded) return std::move(*decoded);
    refuse(key, decoded.error());
    return std::nullopt;
  }

  void refuse(std::string_view key, std::string_view reason) {
    error_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
  }

  std::string_view command_;
  const Json& args_;
  std::optional<std::string> error_;
};

// ---- answers: compact JSON of the result, null for none ----

template <class T>
Answer json_of(const T& value) {
  return models::to_compact_text(value);
}
// On an equal match the compiler prefers a plain function to a template, so the bool from
// set_paused lands here.
Answer json_of(bool value) { return value ? "true" : "false"; }
template <class T>
Answer json_of(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  // expected<void> holds no value to read, so the other branch must not be compiled for it. Any
  // other result goes on to the overload for its own type.
  if constexpr (std::is_void_v<T>)
    return "null";
  else
    return json_of(*result);
}

// {"total":…,"offset":…,"orders":[…]}
Answer json_of(const LocalOrdersWindow& window) {
  // Doubled braces are literal braces to fmt. The counts are integers and need no quoting: total
  // 120 and offset 100 start the text as {"total":120,"offset":100.
  return fmt::format(R"({{"total":{},"offset":{},"orders":{}}})", window.total, window.offset,
                     models::to_compact_text(window.orders));
}

// Call only when error() is set, since the optional is dereferenced unchecked; the bodies test it
// first.
Answer refused(const Arguments& args) { return std::unexpected(*args.error()); }

using Body = Answer (*)(const platform::AppContext& app, Arguments& args);

// Entries sit in a static table, so a task may keep a pointer to one after dispatch has returned.
// The bodies are lambdas without captures, which lets them convert to the plain function pointer
// in run; what they need comes in through app and args.
struct Command {
  std::string_view name;
  bool synchronous;
  Body run;
};

// A kUiThread body holds up the caller until it has answered, so a command that waits, as
// run_setup does, belongs under kTask.
constexpr bool kUiThread = true;
constexpr bool kTask = false;

// Arguments are read in the order they appear here.
const Command kCommands[] = {
    // session
    {"login", kTask,
     [](const platform::AppContext& app, Arguments& args) -> Answer {
       auto id = args.required<std::string>("id");
       auto password = args.required<std::string>("password");
       if (args.error()) return refused(args);
       return json_of(login(app, id, password));
     }},
    {"logout", kUiThread, [](const platform::AppContext& app, Arguments&) { return json_of(logout(app)); }},
    {"login_status", kUiThread, [](const platform::AppContext& app, Arguments&) { return json_of(login_status(app)); }},
    // agent, settings and setup
    {"start_agent", kUiThread, [](const platform::AppContext& app, Arguments&) { return json_of(start_agent(app)); }},
    {"stop_agent", kUiThread,
     [](const platform::AppContext& app, Arguments&) -> Answer {
       stop_agent(app);
       return "null";
     }},
    {"set_paused", kUiThread,
     [](const platform::AppContext& app, Arguments& args) -> Answer {
       auto paused = args.required<bool>("paused");
       if (args.error()) return refused(args);
       return json_of(set_paused(app, paused));
     }},
    {"get_agent_state", kUiThread,
     [](const platform::AppContext& app, Arguments&) { return json_of(get_agent_state(app)); }},
    {"get_logs", kUiThread, [](const platform::AppContext&, Arguments&) { return json_of(get_logs()); }},
    {"get_server_settings", kUiThread,
     [](const platform::AppContext& app, Arguments&) { return json_of(get_server_settings(app)); }},
    {"save_server_settings", kUiThread,
     [](const platform::AppContext& app, Arguments& args) -> Answer {
       auto settings = args.required<models::ServerSettings>("settings");
       if (args.error()) return refused(args);
       return json_of(save_server_settings(app, std::move(settings)));
     }},
    {"run_setup", kTask, [](const platform::AppContext& app, Arguments&) { return json_of(run_setup(app)); }},
    {"system_status", kUiThread, [](const platform::AppContext&, Arguments&) { return json_of(system_status()); }},
    // printers
    {"list_printer_profiles", kUiThread,
     [](const platform::AppContext& app, Arguments&) { return json_of(list_printer_profiles(app)); }},
    {"update_printer_config", kUiThread,
     [](const platform::AppContext& app, Arguments& args) -> Answer {
       auto name = args.required<std::string>("printerName");
       // Passed on as raw JSON: only its presence is checked here, and its content is left to the
       // printer store.
       auto config = args.any("config");
       if (args.error()) return refused(args);
       return json_of(update_printer_config(app, name, config));
     }},
    {"update_printer_page_count", kUiThread,
     [](const platform::AppContext& app, Arguments& args) -> Answer {
       auto name = args.required<std::string>("printerName");
       auto count = args.required<uint32_t>("newPageCount");
       if (args.error()) return refused(args);
       return json_of(update_printer_page_count(app, name, count));
     }},
    {"sync_printer_profiles", kTask,
     [](const platform::AppContext& app, Arguments&) { return json_of(sync_printer_profiles(app)); }},
    {"refresh_printer_states", kTask,
     [](const platform::AppContext& app, Arguments&) { return json_of(refresh_printer_states(app)); }},
    {"discover_printers", kTask, [](const platform::AppContext&, Arguments&) { return json_of(discover_printers()); }},
    {"get_printer_status", kTask,
     [](const platform::AppContext&, Arguments& args) -> Answer {
       auto uri = args.required<std::string>("uri");
       if (args.error()) return refused(args);
       return json_of(get_printer_status(uri));
     }},
    {"print_file", kTask,
     [](const platform::AppContext&, Arguments& args) -> Answer {
       auto printer_uri = args.required<std::string>("printerUri");
       auto file_path = args.required<std::string>("filePath");
       auto job_title = args.optional<std::string>("jobTitle");
       auto copies = args.optional<uint32_t>("copies");
       auto duplex = args.optional<bool>("duplex");
       auto color = args.optional<bool>("color");
       auto landscape = args.optional<bool>("landscape");
       if (args.error()) return refused(args);
       // Absent options travel on as empty optionals; print_file fills in the defaults.
       return json_of(print_file(printer_uri, file_path, job_title, copies, duplex, color, landscape));
     }},
    // orders
    {"local_orders", kUiThread,
     [](const platform::AppContext& app, Arguments& args) -> Answer {
       auto offset = args.optional<uint32_t>("offset");
       auto limit = args.optional<uint32_t>("limit");
       if (args.error()) return refused(args);
       // Without a window: the whole list, as the command always answered.
       if (!offset && !limit) return json_of(local_orders(app));
       // Either argument alone is enough to change the answer from a bare array to the window
       // object. Presence counts, not the value, so an explicit offset of 0 also leads here.
       return json_of(local_orders_window(app, offset, limit));
     }},
    {"central_orders", kTask, [](const platform::AppContext& app, Arguments&) { return json_of(central_orders(app)); }},
};

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

// A body that throws still answers its call, with an error text.
Answer run(const Command& command, const platform::AppContext& app, const Json& args) {
  // On a task's thread nothing further out would catch an exception, and one that escaped would
  // end the process.
  try {
    Arguments reader(command.name, args);
    return command.run(app, reader);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("command `{}` failed: {}", command.name, e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("command `{}` failed", command.name));
  }
}

// A reply that cannot be delivered (the page has gone) is dropped.
void deliver(const Reply& reply, Answer answer) {
  // The reply is foreign code and may throw. On a task's thread that would end the process, and in
  // dispatch it would reach the caller of a call already taken.
  try {
    reply(std::move(answer));
  } catch (...) {
  }
}

}  // namespace

bool dispatch(const platform::AppContext& app, std::string_view name, const models::Json& args, Reply reply) {
  const Command* command = find_command(name);
  if (!command) return false;
  if (command->synchronous) {
    // run() completes before deliver() is entered, so an exception from the reply is never
    // mistaken for a failed command and answered a second time.
    deliver(reply, run(*command, app, args));
    return true;
  }
  // std::thread throws when the system cannot start a thread. The lambda's own exceptions do not
  // arrive here, as they arise on the other thread.
  try {
    // Copies only: the caller's context, arguments and reply may be gone
    // before the task ends, and the reply must survive a failed start.
    std::thread([command, app, args, reply] { deliver(reply, run(*command, app, args)); }).detach();
  } catch (const std::exception& e) {
    // Here the answer to a task command comes on the calling thread, before dispatch returns. The
    // result is still true, because the call was taken and answered.
    deliver(reply, std::unexpected(fmt::format("command `{}` could not start: {}", command->name, e.what())));
  }
  return true;
}

// False covers both task commands and unknown names, so it does not show that a command exists.
bool is_synchronous(std::string_view name) {
  const Command* command = find_command(name);
  return command && command->synchronous;
}

}  // namespace tolvaske::commands
