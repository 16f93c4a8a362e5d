// What the print worker remembers of orders for the life of the process,
// beside the order store, one memory per context: orders whose change could
// not be saved (left alone until it can be), orders whose acceptance ended
// in an error (a back-off, or one shared by all while the central service
// is away), orders whose earlier send no printer could rule out (asked
// again for a while), and final reports the central service took that the
// store could not record (nothing is reported after them).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/orders.h"
#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::backend::processor {

// ---- changes that could not be saved ----

// The change that could not be saved, to be made again on the store.
using Retry = std::function<std::expected<void, std::string>(orders::OrderStore&)>;

bool is_held(const platform::AppContext& app, const std::string& order_id);

// The order's claim, acceptance, printing or end could not be saved. Going on
// could print it again or report what the store does not hold, so the worker
// leaves it alone (said once, at level "error") until retry_held() has saved
// the change. Returns the error text for the caller.
std::string hold_unsaved(const platform::AppContext& app, const std::string& order_id, const std::string& why,
                         Retry retry);

// Tries every held order's change again; an order whose change is saved is
// taken up again from what the store holds (said at level "info").
void retry_held(const platform::AppContext& app);

// ---- acceptance errors ----

// An order whose acceptance ended in an error waits one worker pause
// (`pause`), then twice as long after each further error, up to 12 pauses,
// while the others go on. When the acceptances of two orders fail in a row,
// the central service is taken to be away: every queued order waits on one
// shared back-off, so the oldest is tried first and, once the service
// answers, orders are accepted in arrival order. Should the same order fail
// six times in a row then, it waits on its own and the next one is tried.
void note_accept_error(const platform::AppContext& app, const std::string& order_id, std::chrono::milliseconds pause);
// The central service answered the order's acceptance (taken or refused).
void note_accept_answered(const platform::AppContext& app, const std::string& order_id);

// ---- earlier sends that could not be ruled out ----

enum class Unverified {
  first,    // the first such lookup: say so
  again,    // still waiting for the printer
  expired,  // `deadline` has passed since the first: the order ends
};
// The printer a file of the order may have reached did not answer the
// lookup: the order is not sent, waits like an acceptance error and is asked
// again, until `deadline` after the first such lookup.
Unverified note_unverified(const platform::AppContext& app, const std::string& order_id,
                           std::chrono::milliseconds pause, std::chrono::milliseconds deadline);
// The lookup for the order was conclusive, or the order ended.
void note_verified(const platform::AppContext& app, const std::string& order_id);
// Held, or waiting to ask a printer again: the order is left for a later round.
bool is_set_aside(const platform::AppContext& app, const std::string& order_id);

// ---- picking ----

// The oldest workable order of `active` that is not held and whose back-off,
// own or shared, is absent or over.
std::optional<models::OrderRecord> next_order(const platform::AppContext& app,
                                              const std::vector<models::OrderRecord>& active);

// ---- final reports ----

// The final report the central service took for the order when it could not
// be recorded in the store; nothing is reported after it.
std::optional<std::string> unsaved_final(const platform::AppContext& app, const std::string& order_id);

// Records what the central service took. A final value that cannot be saved
// is kept in memory, so an older owed report is never sent after it.
void record_reported(const platform::AppContext& app, orders::OrderStore& store, const std::string& order_id,
                     const std::string& value);

}  // namespace tolvaske::backend::processor
