// What the print worker remembers of orders for the life of the process,
// beside the order store, one memory per context: orders whose state could
// not be saved (left alone until a restart), orders whose acceptance ended
// in an error (a growing back-off), and final reports the central service
// took that the store could not record (nothing is reported after them).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend/orders.h"
#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::backend::processor {

bool is_held(const platform::AppContext& app, const std::string& order_id);

// The order's claim, acceptance, printing or end could not be saved. Going on
// could print it again or report what the store does not hold, so this
// process leaves it alone (said once, at level "error"); a restart takes it
// up from what the store holds. Returns the error text for the caller.
std::string hold_unsaved(const platform::AppContext& app, const std::string& order_id, const std::string& why);

// An order whose acceptance ended in an error waits one worker pause
// (`pause`), then twice as long after each further error, up to 12 pauses.
void note_accept_error(const platform::AppContext& app, const std::string& order_id, std::chrono::milliseconds pause);
void note_accept_answered(const platform::AppContext& app, const std::string& order_id);

// The oldest workable order of `active` that is not held. One whose
// acceptance failed goes after every order that has not, and only once its
// back-off is over, so a single failing order cannot stall the others.
std::optional<models::OrderRecord> next_order(const platform::AppContext& app,
                                              const std::vector<models::OrderRecord>& active);

// The final report the central service took for the order when it could not
// be recorded in the store; nothing is reported after it.
std::optional<std::string> unsaved_final(const platform::AppContext& app, const std::string& order_id);

// Records what the central service took. A final value that cannot be saved
// is kept in memory, so an older owed report is never sent after it.
void record_reported(const platform::AppContext& app, orders::OrderStore& store, const std::string& order_id,
                     const std::string& value);

}  // namespace tolvaske::backend::processor
