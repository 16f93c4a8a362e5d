/*
 * Runs the relay sync as one task, alternating rounds and pauses until its generation is no longer
 * current. A round leads from the session's scope through the refreshed printers to the server,
 * and the orders that come back go into the store the print worker reads. The synced flag follows
 * the server exchange alone: a round that ends before it leaves the flag as it was.
 */
#include "backend/sync.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/log.h"
#include "backend/orders.h"
#include "backend/printers.h"
#include "backend/summary.h"
#include "backend/tasks.h"
#include "clock.h"
#include "record_json.h"
#include "server/requests.h"
#include "storage/auth.h"

namespace tolvaske::backend::sync {

namespace log_level = models::log_level;

void run_loop(const platform::AppContext& app, const AgentFlags& flags, uint64_t generation) {
  TaskSlot slot(app, TaskKind::sync, generation);
  // The slot waits for an earlier sync task to leave; not entered means this generation was
  // stopped or replaced meanwhile.
  if (!slot.entered()) return;
  const Options options = started_options(app);
  log(app, log_level::kInfo, "[SYNC] relay sync loop started");
  while (is_current(app, generation)) {
    run_round(app, "[SYNC]", [&] { sync_once(app, flags, options, [&] { return is_current(app, generation); }); });
    pause_task(app, generation, options.sync_pause);
  }
  log(app, log_level::kWarn, "[SYNC] relay sync loop stopped");
}

void sync_once(const platform::AppContext& app, const AgentFlags& flags, const Options& options,
               const std::function<bool()>& go_on) {
  const auto scope = storage::auth::session_scope(storage::auth::read_auth_state(app));
  if (!scope) return;

  const std::vector<models::PrinterProfile> profiles = printers::refresh_all(app, options.ipp);
  const std::vector<models::Json> meta = machine_meta(profiles);
  models::Json summary;
  try {
    summary = models::to_value(build_admin_meta(app, flags, *scope, profiles.size()));
  } catch (const std::exception&) {
    // A summary that fails goes out as null, so the printers are still reported and orders still
    // fetched.
    summary = nullptr;
  }

  // Asked after the refresh because a stop may have come during it; an empty go_on never ends the
  // round.
  if (go_on && !go_on()) return;
  auto pending = server::machine_order_sync(app, *scope, summary, meta, options.server);
  if (!pending) {
    flags.set_synced(false);
    log(app, log_level::kError, fmt::format("[SYNC] failed: {}", pending.error()));
    return;
  }
  // Set before the orders are stored, so an exception while storing them leaves it true.
  flags.set_synced(true);
  const std::vector<std::string> ids = orders::OrderStore::open(app).ingest(*pending, go_on);
  // Pending orders that yield no ids are passed over without a log line.
  if (!ids.empty()) {
    std::vector<std::string> shown;
    for (const std::string& id : ids) shown.push_back(log_id(id));
    log(app, log_level::kOk, fmt::format("[SYNC] {} new/resumed order(s): {}", ids.size(), fmt::join(shown, ", ")));
  } else if (pending->empty()) {
    log(app, log_level::kInfo, fmt::format("[SYNC] ok — no pending orders ({})", models::now_millis()));
  }
}

}  // namespace tolvaske::backend::sync
