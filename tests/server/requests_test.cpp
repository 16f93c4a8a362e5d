/*
 * Tests the calls built on the JSON exchange: machine_order_sync talks to the relay, while
 * search_orders, accept_order and report_job_status talk to the central server. Addresses, keys
 * and secrets come from the saved settings or the environment, and a test changes them between
 * calls to see the next request follow. The two listing calls read a successful answer without
 * usable data as an empty list. Acceptance and reports are stricter: 200 is true, 404 and 409 are
 * false, and the other statuses tested are errors.
 */
#include "server/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "http_test_server.h"
#include "record_json.h"
#include "server/service_link.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using models::Json;
using server_testing::ServiceLink;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ScriptedReply;
using testing_support::SilentListener;

// ---------------------------------------------------------------- machine sync

TEST_F(ServiceLink, MachineSyncSendsTheAgentAndReadsPendingOrders) {
  // The trailing slashes of the address and the blanks around the key are removed: the target
  // below has a single slash and the body carries key-1.
  save_settings(relay.base_url() + "//", central.base_url(), "", "  key-1 ");
  relay.reply("POST", "/machine_order_sync",
              {200, R"({"pending_orders":[{"order_id":"A"},{"pay_status":"paid"},{"order_id":"C"}]})"});
  models::AdminMeta meta;
  meta.location = "LOC-1";
  meta.os = "linux";
  models::PrinterProfile profile;
  profile.name = "P1";
  auto orders =
      server::machine_order_sync(app.context, "LOC-1", models::to_value(meta), {models::to_value(profile)}, options);
  ASSERT_TRUE(orders) << orders.error();
  // Three rows come in and two orders come out, because the row without an order_id is dropped.
  // The others keep their sequence.
  ASSERT_EQ(orders->size(), 2u);
  EXPECT_EQ((*orders)[0].order_id, "A");
  EXPECT_EQ((*orders)[1].order_id, "C");

  const auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/machine_order_sync");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-123");
  const Json expected = {{"admin_meta", models::to_value(meta)},
                         {"location_id", "LOC-1"},
                         {"machine_key", "key-1"},
                         {"machine_meta", Json::array({models::to_value(profile)})}};
  EXPECT_EQ(seen[0].body, models::dump_compact(expected));
  // Checks the start of the body against literal text, since the comparison above builds its
  // expected value with the project's own dump_compact.
  EXPECT_THAT(seen[0].body, StartsWith(R"({"admin_meta":{)"));
  EXPECT_TRUE(central.requests().empty());
}

TEST_F(ServiceLink, MachineSyncTakesTheKeyFromTheEnvironmentUntrimmed) {
  relay.reply("POST", "/machine_order_sync", {200, "{}"});
  // Unlike a key from the settings, one from the environment keeps its blanks.
  env["TOLVASKE_MACHINE_KEY"] = " env key ";
  ASSERT_TRUE(server::machine_order_sync(app.context, "L", Json::object(), {}, options));
  save_settings(relay.base_url(), central.base_url());
  // With the key set in neither place, the request still goes out and carries an empty
  // machine_key. An empty profile list is likewise sent as [] and not left out.
  env.erase("TOLVASKE_MACHINE_KEY");
  ASSERT_TRUE(server::machine_order_sync(app.context, "L", Json::object(), {}, options));
  const auto seen = relay.requests();
  EXPECT_EQ(Json::parse(seen[0].body)["machine_key"], " env key ");
  EXPECT_EQ(Json::parse(seen[1].body)["machine_key"], "");
  EXPECT_EQ(Json::parse(seen[1].body)["machine_meta"], Json::array());
}

TEST_F(ServiceLink, MachineSyncStatusRule) {
  struct Case {
    ScriptedReply reply;
    // The type held selects the check: a number means the call succeeds with that many orders, a
    // text means it fails with exactly that error.
    std::variant<size_t, std::string> expected;  // order count or error
  };
  // With a 2xx status, a null, an HTML page, an absent body or pending_orders that is not an array
  // all count as no orders. With an error status the message is used if it is text, so the number
  // 12 gives way to the status line.
  const std::vector<Case> cases = {
      {{200, R"({"pending_orders":[]})"}, size_t{0}},
      {{200, "null"}, size_t{0}},
      {{200, "<html>not json</html>", "text/html"}, size_t{0}},
      {{200, R"({"pending_orders":{"order_id":"A"}})"}, size_t{0}},
      {{202, R"({"pending_orders":[{"order_id":"A"}]})"}, size_t{1}},
      {{204, "", ""}, size_t{0}},
      {{401, R"({"message":"token expired"})"}, std::string("token expired")},
      {{401, "<html>denied</html>", "text/html"}, std::string("Server error (401 Unauthorized)")},
      {{500, R"({"message":12})"}, std::string("Server error (500 Internal Server Error)")},
  };
  for (const auto& c : cases) {
    relay.reply("POST", "/machine_order_sync", c.reply);
    auto orders = server::machine_order_sync(app.context, "L", Json::object(), {}, options);
    if (std::holds_alternative<size_t>(c.expected)) {
      ASSERT_TRUE(orders) << c.reply.body << ": " << orders.error();
      EXPECT_EQ(orders->size(), std::get<size_t>(c.expected)) << c.reply.body;
    } else {
      ASSERT_FALSE(orders) << c.reply.body;
      EXPECT_EQ(orders.error(), std::get<std::string>(c.expected));
    }
  }
}

TEST_F(ServiceLink, MachineSyncWithAnEmptyRelayUrlCannotBeSent) {
  save_settings("", central.base_url());
  // The environment variable is set but empty, so neither source supplies a host. The call reports
  // this like an unreachable server.
  env["TOLVASKE_RELAY_URL"] = "";
  auto orders = server::machine_order_sync(app.context, "L", Json::object(), {}, options);
  ASSERT_FALSE(orders);
  EXPECT_THAT(orders.error(), StartsWith("Failed to contact server: "));
}

// ---------------------------------------------------------------- central order search

TEST_F(ServiceLink, SearchSendsTheScopeAndTheSecretOnlyWhenSet) {
  central.reply("POST", "/order/search", {200, R"({"data":[]})"});
  // No secret is set at this point, and the key is then absent from the body instead of being sent
  // empty.
  ASSERT_TRUE(server::search_orders(app.context, options));
  // The blanks around the secret and the slash after the address are both trimmed, as the second
  // body and target show.
  save_settings(relay.base_url(), central.base_url() + "/", " sec ");
  ASSERT_TRUE(server::search_orders(app.context, options));
  const auto seen = central.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"location_id":"LOC-1"})");
  EXPECT_EQ(seen[1].body, R"({"location_id":"LOC-1","secret":"sec"})");
  EXPECT_EQ(seen[1].target, "/order/search");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-123");
}

TEST_F(ServiceLink, SearchReadsEveryRowWithDefaults) {
  // Fields of the wrong type count as missing. In the second row the number 5 is no order_id, a
  // null job_status becomes waiting, the quoted cost is dropped, and createdAt is not text, so
  // created_at is used. In the first row createdAt is usable and wins over created_at.
  central.reply("POST", "/order/search", {200, R"({"data":[
      {"order_id":"O1","location_id":"L","job_status":"printing","pay_status":"paid","cost":12,
       "name":"Ann","mobile":"555","createdAt":"2024-01-01T00:00:00Z","created_at":"old"},
      {"order_id":5,"job_status":null,"cost":"12.5","createdAt":5,"created_at":"2023-05-05"},
      {"cost":2.75},
      "junk"
  ]})"});
  auto rows = server::search_orders(app.context, options);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0],
            (models::CentralOrder{"O1", "L", "printing", "paid", 12.0, "Ann", "555", "2024-01-01T00:00:00Z"}));
  EXPECT_EQ((*rows)[1], (models::CentralOrder{"", "", "waiting", "unpaid", std::nullopt, std::nullopt, std::nullopt,
                                              "2023-05-05"}));
  EXPECT_EQ((*rows)[2].cost, 2.75);
  // Even a row that is not an object yields an entry made of defaults, so the number of rows is
  // kept. The machine sync differs: it drops rows without an order_id.
  EXPECT_EQ((*rows)[3], (models::CentralOrder{"", "", "waiting", "unpaid", std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt}));
}

TEST_F(ServiceLink, SearchStatusRule) {
  const std::vector<std::pair<ScriptedReply, std::string>> errors = {
      {{500, "oops", "text/plain"}, "Server error (500 Internal Server Error)"},
      {{403, R"({"message":"wrong secret"})"}, "wrong secret"},
      {{404, "{}"}, "Server error (404 Not Found)"},
  };
  for (const auto& [reply, expected] : errors) {
    central.reply("POST", "/order/search", reply);
    EXPECT_EQ(server::search_orders(app.context, options).error(), expected);
  }
  // A single object in place of the array, a body that is not JSON and an absent body are all read
  // as no rows, provided the status is a success.
  for (const ScriptedReply& reply : {ScriptedReply{200, R"({"data":{"order_id":"A"}})"},
                                     ScriptedReply{201, "not json", "text/plain"}, ScriptedReply{204, "", ""}}) {
    central.reply("POST", "/order/search", reply);
    auto rows = server::search_orders(app.context, options);
    ASSERT_TRUE(rows) << reply.body;
    EXPECT_TRUE(rows->empty());
  }
}

// ---------------------------------------------------------------- acceptance and reports

TEST_F(ServiceLink, AcceptAndReportSendTheOrdersOwnLocation) {
  central.reply("POST", "/order/accept", {200, ""});
  central.reply("PUT", "/order/job_status", {200, ""});
  // Comparing with true checks two things at once: the call holds a value, and that value is true.
  EXPECT_EQ(server::accept_order(app.context, order("O-1", "LOC-9"), options), true);
  EXPECT_EQ(server::report_job_status(app.context, "queue", order("O-1", ""), options), true);
  const auto seen = central.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/order/accept");
  EXPECT_EQ(seen[0].body, R"({"location_id":"LOC-9","order_id":"O-1"})");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/order/job_status");
  // The order's empty location is sent as it is. It is not filled in with the agent's own LOC-1,
  // which would claim the order for another place.
  EXPECT_EQ(seen[1].body, R"({"location_id":"","new_job_status":"queue","order_id":"O-1"})");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-123");
}

TEST_F(ServiceLink, AcceptAndReportAcceptOnly200) {
  struct Case {
    int status;
    std::variant<bool, std::string> accept;
    std::variant<bool, std::string> report;
  };
  // 404 and 409 are answers about the order and give false, not an error. 201 and 204 are errors
  // although they are 2xx, and the error text names the status instead of the message in the body.
  const std::vector<Case> cases = {
      {200, true, true},
      {404, false, false},
      {409, false, false},
      {201, std::string("accept refused (201)"), std::string("status update rejected (201)")},
      {204, std::string("accept refused (204)"), std::string("status update rejected (204)")},
      {400, std::string("accept refused (400)"), std::string("status update rejected (400)")},
      {500, std::string("accept refused (500)"), std::string("status update rejected (500)")},
      {503, std::string("accept refused (503)"), std::string("status update rejected (503)")},
  };
  // The ASSERT macros return from this lambda alone, so after a mismatch the loop still goes on to
  // the other statuses. SCOPED_TRACE adds the status to the failure text.
  const auto check = [](const std::expected<bool, std::string>& got, const std::variant<bool, std::string>& want) {
    if (std::holds_alternative<bool>(want)) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, std::get<bool>(want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::get<std::string>(want));
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A 204 answer must not have a body, so it is scripted without body or type.
    const std::string body = c.status == 204 ? "" : R"({"message":"ignored"})";
    central.reply("POST", "/order/accept", {c.status, body, body.empty() ? "" : "application/json"});
    central.reply("PUT", "/order/job_status", {c.status, body, body.empty() ? "" : "application/json"});
    const auto accepted = server::accept_order(app.context, order(), options);
    // accept_order's error also carries service_away. Its text is taken out here so that check can
    // serve both calls.
    check(accepted ? std::expected<bool, std::string>(*accepted) : std::unexpected(accepted.error().text), c.accept);
    // Only a 5xx says the service is away; a 4xx is its answer about the order.
    if (!accepted) {
      EXPECT_EQ(accepted.error().service_away, c.status >= 500);
    }
    check(server::report_job_status(app.context, "failed", order(), options), c.report);
  }
}

TEST_F(ServiceLink, AcceptAndReportFailWhenTheServiceIsUnreachable) {
  save_settings(relay.base_url(), "http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  const auto unreachable = server::accept_order(app.context, order(), options);
  EXPECT_THAT(unreachable.error().text, StartsWith("Failed to contact server: "));
  // A refused connection counts as the service being away, just as a 5xx does.
  EXPECT_TRUE(unreachable.error().service_away);
  EXPECT_THAT(server::report_job_status(app.context, "queue", order(), options).error(),
              StartsWith("Failed to contact server: "));
  SilentListener silent;
  save_settings(relay.base_url(), silent.base_url());
  // json_timeout is the bound for these calls. Running into it also sets service_away, so a caller
  // can treat a silent service like one that is down.
  options.json_timeout = std::chrono::milliseconds(300);
  const auto silent_answer = server::accept_order(app.context, order(), options);
  EXPECT_THAT(silent_answer.error().text, HasSubstr("timed out"));
  EXPECT_TRUE(silent_answer.error().service_away);
}

}  // namespace
}  // namespace tolvaske
