// The values that leave the agent: the dashboard state, the agent summary,
// the machine meta.
#include "backend/summary.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent_support.h"
#include "backend/orders.h"
#include "backend/printers.h"
#include "clock.h"
#include "host_setup.h"
#include "record_json.h"
#include "storage/auth.h"

namespace tolvaske {
namespace {

using namespace testing_support;
using backend::AgentFlags;

TEST(AgentSummary, UiStateCountsTheStores) {
  TestApp app;
  AgentFlags flags = backend::agent_flags(app.context);
  models::AgentUiState empty = backend::ui_state(app.context, flags);
  EXPECT_EQ(empty, models::AgentUiState{});

  models::AuthState session;
  session.is_logged_in = true;
  session.business = "B";
  ASSERT_TRUE(storage::auth::write_auth_state(app.context, session));
  EXPECT_EQ(backend::ui_state(app.context, flags).scope, "B");
  session.location_id = "";
  ASSERT_TRUE(storage::auth::write_auth_state(app.context, session));
  EXPECT_EQ(backend::ui_state(app.context, flags).scope, "") << "an empty location is the scope, not B";

  store_printer(app.context, "a", "ipp://a", std::nullopt);
  store_printer(app.context, "b", "ipp://b", std::nullopt, 0);
  auto registry = backend::printers::PrinterStore::open(app.context);
  registry.record_success("a");
  registry.record_success("a");
  registry.record_success("b");
  auto store = backend::orders::OrderStore::open(app.context);
  int n = 0;
  for (const char* status : {"queued", "accepted", "printing", "completed", "failed", "mystery"}) {
    models::OrderRecord order;
    order.order_id = fmt::format("O{}", n++);
    order.status = status;
    store.save(order);
  }
  flags.set_synced(true);
  flags.set_paused(true);
  const models::AgentUiState state = backend::ui_state(app.context, flags);
  EXPECT_FALSE(state.running);
  EXPECT_TRUE(state.paused);
  EXPECT_TRUE(state.synced);
  EXPECT_EQ(state.last_synced, flags.last_synced());
  EXPECT_EQ(state.printers_total, 2u);
  EXPECT_EQ(state.operational_printers, 1u);
  EXPECT_EQ(state.queued_orders, 1u);
  EXPECT_EQ(state.active_orders, 2u);
  EXPECT_EQ(state.completed_jobs, 3u);
}

TEST(AgentSummary, AdminMetaAndMachineMeta) {
  TestApp app;
  AgentFlags flags = backend::agent_flags(app.context);
  store_printer(app.context, "a", "ipp://a", 2);
  backend::printers::PrinterStore::open(app.context).record_success("a");
  flags.set_paused(true);
  const int64_t before = models::now_millis();
  const models::AdminMeta meta = backend::build_admin_meta(app.context, flags, "L9", 7);
  EXPECT_EQ(meta.location, "L9");
  EXPECT_TRUE(meta.paused);
  EXPECT_EQ(meta.printer_count, 7u) << "the caller's count, not the store's";
  EXPECT_EQ(meta.jobs_count, 1u);
  EXPECT_GE(std::stoll(meta.timestamp), before);
  EXPECT_EQ(meta.timestamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(meta.os, system::os_label());
  EXPECT_EQ(meta.app_version, "0.1.0");

  const auto profiles = backend::printers::PrinterStore::open(app.context).all();
  const auto values = backend::machine_meta(profiles);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], models::to_value(profiles[0]));
  EXPECT_EQ(values[0]["config"]["priority"], 2);
}

}  // namespace
}  // namespace tolvaske
