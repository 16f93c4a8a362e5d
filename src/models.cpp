/*
 * Fills in default settings, stamps log entries and sorts orders by their status text. Status
 * texts are compared byte for byte, so "Queued" or an unknown text belongs to no group.
 * is_workable is built on is_in_print, so a status added there becomes workable too.
 */
#include "models.h"

#include <algorithm>
#include <utility>

#include "clock.h"

namespace tolvaske::models {

ServerSettings ServerSettings::with_defaults() {
  return ServerSettings{
      .configured = false,
      .relay_url = "http://localhost:8003",
      .central_url = "http://localhost:8000",
      .central_secret = "",
      .machine_key = "",
  };
}

PrinterConfig PrinterConfig::defaults() {
  return PrinterConfig{
      .nickname = "printer",
      .enabled = false,
      .duplex = false,
      .color = false,
      .priority = std::nullopt,
      .page_count = 0,
      .single_black = 2.0,
      .double_black = 3.0,
      .single_color = 10.0,
      .double_color = 15.0,
  };
}

AgentLogEntry AgentLogEntry::make(std::string level, std::string message) {
  return AgentLogEntry{.time = now_utc_timestamp(), .level = std::move(level), .message = std::move(message)};
}

bool is_terminal_status(std::string_view status) {
  return status == order_status::kCompleted || status == order_status::kCancelled || status == order_status::kFailed;
}

bool is_in_print(std::string_view status) {
  return status == order_status::kAccepted || status == order_status::kPrinting;
}

bool is_workable(std::string_view status) { return status == order_status::kQueued || is_in_print(status); }

// An absent report equals none of the texts, so nullopt gives false without a separate test.
bool reports_closed(const std::optional<std::string>& reported) {
  return reported == order_status::kCompleted || reported == order_status::kFailed ||
         reported == order_status::kCancelled;
}

// The pointer leads into order.files: it dangles once the order is destroyed or the vector
// reallocates. An order without files gives null, just like one whose files are all done.
const OrderFile* first_undone_file(const OrderRecord& order) {
  const auto next =
      std::find_if(order.files.begin(), order.files.end(), [](const OrderFile& file) { return !file.done; });
  return next == order.files.end() ? nullptr : &*next;
}

}  // namespace tolvaske::models
