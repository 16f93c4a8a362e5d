/*
 * Builds snapshots of the agent from its flags, the saved session, the printer profiles and the
 * unfinished orders. Each call reads the stores afresh, so two snapshots taken one after the other
 * may differ. The sync round turns the admin meta into JSON and sends it beside the printer values
 * made here.
 */
#include "backend/summary.h"

#include "backend/orders.h"
#include "backend/printers.h"
#include "clock.h"
#include "host_setup.h"
#include "record_json.h"
#include "storage/auth.h"

namespace tolvaske::backend {

namespace order_status = models::order_status;

models::AgentUiState ui_state(const platform::AppContext& app, const AgentFlags& flags) {
  models::AuthState session = storage::auth::read_auth_state(app);
  std::vector<models::PrinterProfile> profiles = printers::PrinterStore::open(app).all();
  // Both counts are of unfinished orders: the finished history is not decoded.
  std::vector<models::OrderRecord> orders = orders::OrderStore::open(app).list_active();

  models::AgentUiState state;
  state.running = flags.is_running();
  state.paused = flags.is_paused();
  state.synced = flags.is_synced();
  state.last_synced = flags.last_synced();
  state.scope = storage::auth::session_scope(session).value_or("");
  state.printers_total = profiles.size();
  for (const auto& p : profiles) {
    if (p.operational) ++state.operational_printers;
    state.completed_jobs += p.successful_jobs;
  }
  for (const auto& o : orders) {
    if (o.status == order_status::kQueued) ++state.queued_orders;
    // Two queued orders, one accepted and one printing give 2 queued and 2 active; an order in
    // another status counts in neither.
    if (o.status == order_status::kAccepted || o.status == order_status::kPrinting) ++state.active_orders;
  }
  return state;
}

// The printer count is the caller's, while the jobs are summed from the store now, so the two may
// come from different moments.
models::AdminMeta build_admin_meta(const platform::AppContext& app, const AgentFlags& flags, std::string location,
                                   uint64_t printer_count) {
  models::AdminMeta meta;
  meta.paused = flags.is_paused();
  for (const auto& p : printers::PrinterStore::open(app).all()) meta.jobs_count += p.successful_jobs;
  meta.location = std::move(location);
  meta.printer_count = printer_count;
  meta.timestamp = std::to_string(models::now_millis());
  meta.os = system::os_label();
  meta.app_version = TOLVASKE_VERSION;
  return meta;
}

// A profile that cannot be converted becomes null instead of throwing, so it does not cost the
// other printers their values.
models::Json machine_meta_value(const models::PrinterProfile& profile) {
  try {
    return models::to_value(profile);
  } catch (...) {
    return nullptr;
  }
}

// Value i belongs to profile i: if the second of three fails, the result is value, null, value.
std::vector<models::Json> machine_meta(const std::vector<models::PrinterProfile>& profiles) {
  std::vector<models::Json> out;
  out.reserve(profiles.size());
  for (const auto& p : profiles) out.push_back(machine_meta_value(p));
  return out;
}

}  // namespace tolvaske::backend
