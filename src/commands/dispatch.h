// The command handler: the page's one way into the back end. It picks one of
// the 22 commands by name, reads its arguments, runs its body on the calling
// thread (the 14 synchronous commands) or on a task of its own (the 8
// asynchronous ones) and answers the call exactly once.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::commands {

// The answer: compact JSON text of the result (records in declaration
// order, null for no result), or one error text. Called once per taken
// call: before dispatch returns for a synchronous command, from the
// command's own thread for an asynchronous one.
using Reply = std::function<void(std::expected<std::string, std::string> answer)>;

// Takes the call when `name` is one of the 22 commands (exact, case
// sensitive) and returns true; returns false for any other name, without
// running anything or calling `reply`.
bool dispatch(const platform::AppContext& app, std::string_view name, const models::Json& args, Reply reply);

// Whether the command runs on the calling thread.
bool is_synchronous(std::string_view name);

}  // namespace tolvaske::commands
