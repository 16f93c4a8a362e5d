// The relay sync round against the fake relay and IPP peers on loopback.
#include "backend/sync.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_support.h"
#include "backend/agent.h"
#include "backend/orders.h"
#include "backend/printers.h"
#include "clock.h"
#include "host_setup.h"
#include "ipp_peer.h"
#include "platform/files.h"
#include "record_json.h"
#include "storage/auth.h"
#include "storage/settings.h"
#include "system.h"

namespace tolvaske {
namespace {

using namespace testing_support;
using nlohmann::json;

struct SyncRound : ::testing::Test {
  TestApp app;
  FakeServices services;
  backend::AgentFlags flags = backend::agent_flags(app.context);
  backend::Options options = fast_options();

  void SetUp() override { sign_in(app.context, services); }
  void round() { backend::sync::sync_once(app.context, flags, options); }
  json sent_body(size_t i) { return json::parse(services.requests(Service::relay).at(i).body); }
};

TEST_F(SyncRound, WithoutAScopeNothingHappens) {
  IppPeer printer;
  printer.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer());
  store_printer(app.context, "p", printer.uri());
  flags.set_synced(true);
  const auto stamped = flags.last_synced();

  const auto no_scope = [&](std::optional<std::string> location, std::optional<std::string> business, bool signed_in) {
    models::AuthState session;
    session.is_logged_in = signed_in;
    session.location_id = std::move(location);
    session.business = std::move(business);
    ASSERT_TRUE(storage::auth::write_auth_state(app.context, session));
    round();
  };
  no_scope(std::nullopt, std::nullopt, true);
  no_scope(std::string(""), std::string("B"), true);  // an empty location stops the round
  no_scope(std::nullopt, std::nullopt, false);
  EXPECT_EQ(printer.request_count(), 0u);
  EXPECT_TRUE(services.requests(Service::relay).empty());
  EXPECT_TRUE(log_lines(app).empty());
  EXPECT_TRUE(flags.is_synced());
  EXPECT_EQ(flags.last_synced(), stamped);
}

TEST_F(SyncRound, SendsTheRefreshedPrintersAndTheSummary) {
  IppPeer idle;
  idle.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer(3, true));
  store_printer(app.context, "a-idle", idle.uri(), 1);
  store_printer(app.context, "b-gone", fmt::format("http://127.0.0.1:{}/ipp/print", closed_port()));
  flags.set_paused(true);

  round();
  ASSERT_EQ(services.requests(Service::relay).size(), 1u);
  const RecordedRequest request = services.requests(Service::relay)[0];
  EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
  const json body = json::parse(request.body);
  EXPECT_EQ(body["location_id"], "L1");
  EXPECT_EQ(body["machine_key"], "machine-1");
  const json& meta = body["admin_meta"];
  EXPECT_EQ(meta["location"], "L1");
  EXPECT_EQ(meta["paused"], true);
  EXPECT_EQ(meta["printer_count"], 2);
  EXPECT_EQ(meta["jobs_count"], 0);
  EXPECT_EQ(meta["os"], system::os_label());
  EXPECT_EQ(meta["app_version"], "0.1.0");
  const json& machines = body["machine_meta"];
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0]["name"], "a-idle");
  EXPECT_EQ(machines[0]["state"]["printer_state"], "idle");
  EXPECT_EQ(machines[0]["operational"], true);
  EXPECT_EQ(machines[1]["name"], "b-gone");
  EXPECT_EQ(machines[1]["state"]["printer_state"], "stopped");
  EXPECT_EQ(machines[1]["operational"], false);
  // What was sent is what is stored.
  const auto stored = backend::printers::PrinterStore::open(app.context).all();
  EXPECT_EQ(machines[1], models::to_value(stored[1]));
}

TEST_F(SyncRound, ASilentPrinterCostsItsBoundAndTheOthersAreStillRefreshed) {
  SilentListener silent;
  IppPeer idle;
  idle.answer(IPP_OP_GET_PRINTER_ATTRIBUTES, printer_answer());
  store_printer(app.context, "a-silent", silent.base_url() + "/ipp/print");
  store_printer(app.context, "b-idle", idle.uri());
  options.ipp.request = 300ms;  // 30 s by default: the round would outlast this test

  round();
  ASSERT_EQ(services.requests(Service::relay).size(), 1u);
  const json machines = sent_body(0)["machine_meta"];
  EXPECT_EQ(machines[0]["state"]["printer_state"], "stopped");
  EXPECT_EQ(machines[1]["state"]["printer_state"], "idle");
  EXPECT_EQ(idle.request_count(), 1u);
}

TEST_F(SyncRound, StoresNewPaidOrdersAndSaysWhichInTheirOrder) {
  json newer = relay_order("B", {1});  // the relay's order, not the order of creation
  newer["createdAt"] = 1'700'000'100;
  json older = relay_order("A", {2});
  older["createdAt"] = 1'700'000'000;
  services.add_order(newer);
  services.add_order(older);
  json unpaid = relay_order("C", {1});
  unpaid["pay_status"] = "unpaid";
  services.add_order(unpaid);

  const int64_t before = models::now_millis();
  round();
  EXPECT_TRUE(flags.is_synced());
  ASSERT_TRUE(flags.last_synced());
  EXPECT_GE(*flags.last_synced(), before);
  const auto lines = log_lines(app);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "ok");
  EXPECT_EQ(lines[0].message, "[SYNC] 2 new/resumed order(s): B, A");
  auto store = backend::orders::OrderStore::open(app.context);
  ASSERT_TRUE(store.get("A"));
  EXPECT_EQ(store.get("A")->status, "queued");
  EXPECT_FALSE(store.get("C"));

  // Still to print: named again in every round.
  round();
  EXPECT_EQ(log_lines(app).back().message, "[SYNC] 2 new/resumed order(s): B, A");

  // Finished orders the relay still lists: synced, and nothing to say.
  store.mark_completed("A");
  store.mark_completed("B");
  round();
  EXPECT_EQ(log_lines(app).size(), 2u);
  EXPECT_TRUE(flags.is_synced());
}

TEST_F(SyncRound, NoPendingOrdersIsSaidEveryRound) {
  const int64_t before = models::now_millis();
  round();
  round();
  const auto lines = log_lines(app);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, "info");
    ASSERT_TRUE(line.message.starts_with("[SYNC] ok — no pending orders (")) << line.message;
    const std::string millis = line.message.substr(line.message.find('(') + 1);
    EXPECT_GE(std::stoll(millis), before);
    EXPECT_TRUE(millis.ends_with(")"));
  }
}

TEST_F(SyncRound, AFailedSyncClearsSyncedAndKeepsTheLastTime) {
  round();
  const auto stamped = flags.last_synced();
  ASSERT_TRUE(stamped);

  services.script(Service::relay, "POST", "/machine_order_sync", {500, R"({"message":"relay is down"})"});
  round();
  EXPECT_FALSE(flags.is_synced());
  EXPECT_EQ(flags.last_synced(), stamped);
  EXPECT_EQ(log_lines(app).back().level, "error");
  EXPECT_EQ(log_lines(app).back().message, "[SYNC] failed: relay is down");

  models::ServerSettings settings = models::ServerSettings::with_defaults();
  settings.configured = true;
  settings.relay_url = fmt::format("http://127.0.0.1:{}", closed_port());
  settings.central_url = services.central_url();
  ASSERT_TRUE(storage::settings::save(app.context, settings));
  round();
  EXPECT_TRUE(log_lines(app).back().message.starts_with("[SYNC] failed: Failed to contact server: "))
      << log_lines(app).back().message;
  EXPECT_EQ(flags.last_synced(), stamped);
}

TEST(SyncLoop, RunsWhilePausedAndEndsWithItsStopLine) {
  TestApp app;
  FakeServices services;
  sign_in(app.context, services);
  backend::ensure_started(app.context, fast_options());
  backend::agent_flags(app.context).set_paused(true);
  const size_t seen = services.requests(Service::relay).size();
  ASSERT_TRUE(eventually([&] { return services.requests(Service::relay).size() >= seen + 3; }));
  EXPECT_EQ(json::parse(services.requests(Service::relay).back().body)["admin_meta"]["paused"], true);
  stop_agent(app);
  EXPECT_EQ(lines_tagged(app, "[SYNC] relay sync loop"),
            (std::vector<std::string>{"[SYNC] relay sync loop started", "[SYNC] relay sync loop stopped"}));
}

// A stop asked for while a long relay answer is being stored takes effect
// between two of its batches: the round ends there, and the loop with it,
// instead of storing every order first.
TEST(SyncLoop, AStopInTheMiddleOfALongAnswerEndsTheRound) {
  TestApp app;
  FakeServices services;
  sign_in(app.context, services);
  constexpr size_t kOrders = 3'000;
  for (size_t i = 0; i < kOrders; ++i) services.add_order(relay_order(fmt::format("N{:04}", i), {1}));
  const auto orders_file = backend::orders::OrderStore::open(app.context).path();
  {
    // The order store held, so the stop surely comes while the answer is
    // being stored.
    auto held = platform::lock_for_change(orders_file);
    ASSERT_TRUE(held) << held.error();
    backend::ensure_started(app.context, fast_options());
    ASSERT_TRUE(eventually([&] { return !services.requests(Service::relay).empty(); }));
    backend::shutdown(app.context);
  }
  ASSERT_TRUE(wait_for_line(app, "[SYNC] relay sync loop stopped"));
  EXPECT_LT(backend::orders::OrderStore::open(app.context).list().size(), kOrders);
}

}  // namespace
}  // namespace tolvaske
