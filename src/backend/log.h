// The in-memory agent log: every part of the agent writes its lines here;
// the newest 400 are kept and each is pushed to the page as "agent-log".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::backend {

// Appends one entry to the agent log (the newest 400 are kept) and emits it
// as "agent-log" after the buffer's lock is released. Control characters in
// `message` are escaped and a very long message is cut, so text from outside
// cannot forge lines or flood the page.
void log(const platform::AppContext& app, std::string_view level, std::string_view message);
// An order id (or another outside name) as a log line shows it: cut after
// 200 characters, with "…", so that a long one never pushes the rest of
// the line (the reason) past the cut of a long message.
std::string log_id(std::string_view id);
// A copy of the agent log, oldest first.
std::vector<models::AgentLogEntry> recent_logs();

}  // namespace tolvaske::backend
