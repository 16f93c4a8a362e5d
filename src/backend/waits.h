// What keeps an order waiting, in one place, for the life of the process
// (one memory per context, shared by every worker the context starts):
//
// - a change that could not be saved: the order is left alone until the
//   change is, retried every round;
// - the printer's hold on it: taken while the worker works on the order and
//   released on every way out; a release that could not be saved is retried
//   every round, and an entry left over never keeps the order from a printer;
// - an acceptance that ended in an error: a growing back-off, or one shared
//   by every queued order while the central service is away;
// - an order that may have sent a file before (a stop, a crash): it is not
//   sent while its printers are asked beside the rounds what became of the
//   file, and asked again while its last printer cannot say; the wait ends
//   the job deadline after the order's last stored change, across restarts,
//   measured on the monotonic clock within a run;
// - a final report the central service took that the store could not
//   record: nothing is reported after it.
//
// Nothing here holds a context, a store or a reference into a worker: what
// runs later is given them when it runs, so a stop and a start of the agent
// between the two cannot leave it pointing at a worker that has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/orders.h"
#include "backend/printer_jobs.h"
#include "backend/printers.h"
#include "models.h"
#include "platform/app_context.h"

namespace tolvaske::backend::processor {

// ---- changes that could not be saved ----

// A change of an order in the store and what follows once it is saved; an
// error only when the change could not be saved.
using Change = std::function<std::expected<void, std::string>(const platform::AppContext&, orders::OrderStore&)>;

// Runs the change once. When it cannot be saved, going on could print the
// order again or report what the store does not hold: the order is held
// with the change (said once, at level "error") and the error text is
// returned for the caller.
std::expected<void, std::string> save_or_hold(const platform::AppContext& app, orders::OrderStore& store,
                                              const std::string& order_id, Change change);
bool is_held(const platform::AppContext& app, const std::string& order_id);

// ---- the printer's hold on an order ----

// Attaches the order to the printer and detaches it on every way out.
class PrinterHold {
 public:
  PrinterHold(const platform::AppContext& app, std::string printer_name, std::string order_id);
  ~PrinterHold();
  PrinterHold(const PrinterHold&) = delete;
  PrinterHold& operator=(const PrinterHold&) = delete;

 private:
  const platform::AppContext& app_;
  std::string printer_name_;
  std::string order_id_;
};

// The order's hold on the printer released; one that cannot be saved is
// kept and tried again every round.
void release_hold(const platform::AppContext& app, printers::PrinterStore& registry, const std::string& printer_name,
                  const std::string& order_id);

// The profiles as the worker chooses among them for `order_id`: the worker
// works on one order at a time, so between its orders an entry naming the
// order is one whose release could not be saved, and is not counted. Each
// such entry is released (later, when it cannot be now).
std::vector<models::PrinterProfile> free_of_left_holds(const platform::AppContext& app,
                                                       std::vector<models::PrinterProfile> profiles,
                                                       const std::string& order_id);

// ---- acceptance errors ----

// An order whose acceptance ended in an error waits one worker pause
// (`pause`), then twice as long after each further error, up to 12 pauses,
// while the others go on. `service_away` tells an error that says the
// central service is away (no answer, a time-out, a 5xx) from one it
// answered. When the acceptances of two orders fail in a row with the
// service away, every queued order waits on one shared back-off, so the
// oldest is tried first and, once the service answers, orders are accepted
// in arrival order. Should the same order fail six times in a row then, it
// waits on its own and the next one is tried. An answer ends the shared
// back-off.
void note_accept_error(const platform::AppContext& app, const std::string& order_id, std::chrono::milliseconds pause,
                       bool service_away);
// The central service answered the order's acceptance (taken or refused).
void note_accept_answered(const platform::AppContext& app, const std::string& order_id);

// ---- orders that may have sent a file: the wait for their printers ----

// An order that may have sent a file before the worker took it up again
// waits, never picked, while its printers are asked beside the rounds what
// became of the file. The wait ends `deadline` after `since_ms` (the order's
// last stored change by this machine's clock; a time later than now counts
// as now), measured from here on the monotonic clock: neither a restart nor
// a clock set right lengthens it. Nothing when the order waits already.
void begin_wait(const platform::AppContext& app, const std::string& order_id, int64_t since_ms,
                std::chrono::milliseconds deadline);
// The waiting orders, in the order their waits began.
std::vector<std::string> waiting_orders(const platform::AppContext& app);
// The answer of the order's lookup, once, when it has come. When none is
// out and the wait's back-off is over, `ask` starts one (called with no lock
// held).
std::optional<EarlierJob> lookup_answer(const platform::AppContext& app, const std::string& order_id,
                                        const std::function<Lookup()>& ask);

enum class Unverified {
  first,    // the wait for its printer to answer begins: say so
  again,    // still waiting for it
  expired,  // the wait is over: the order ends
};
// The order's last printer did not list its jobs: the order is not sent and
// its printers are asked again after a back-off (one worker pause `pause`,
// then twice as long each time, up to 12), until the wait is over.
Unverified note_unverified(const platform::AppContext& app, const std::string& order_id,
                           std::chrono::milliseconds pause);
// The wait ends: the printers answered, or the order needs them no more.
// What they said of the file `job_name` is handed to the round that takes
// the order up.
void end_wait(const platform::AppContext& app, const std::string& order_id, std::string job_name = "",
              std::optional<EarlierJob> found = {});
bool has_hand_over(const platform::AppContext& app, const std::string& order_id);
// What was handed over for the order's file `job_name`, once.
std::optional<EarlierJob> take_hand_over(const platform::AppContext& app, const std::string& order_id,
                                         std::string_view job_name);
// Hand-overs of orders not among `active` (ended, or gone) are dropped.
void keep_hand_overs_of(const platform::AppContext& app, const std::vector<models::OrderRecord>& active);

// Held, or waiting for its printer: the watchdog leaves it to the worker.
bool is_set_aside(const platform::AppContext& app, const std::string& order_id);

// ---- every round ----

// Tries every held change and every unsaved release again; an order whose
// change is saved is taken up again from what the store holds (said at
// level "info").
void retry_unsaved(const platform::AppContext& app);

// The oldest workable order of `active` that is not held, not waiting for
// its printer, and whose acceptance back-off, own or shared, is absent or
// over.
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
