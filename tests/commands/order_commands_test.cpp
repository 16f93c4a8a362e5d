// local_orders over the order store and central_orders against a fake
// central service on loopback, through the dispatcher.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backend/orders.h"
#include "commands/command_calls.h"
#include "http_test_server.h"
#include "record_json.h"
#include "storage/auth.h"
#include "storage/settings.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using models::Json;
using testing_support::call;
using testing_support::error_text;
using testing_support::RecordingServer;
using testing_support::ScopedEnv;
using testing_support::TestApp;
using testing_support::text_of;

TEST(OrderCommands, LocalOrdersAreEveryStoredOrderOldestFirst) {
  TestApp app;
  EXPECT_EQ(text_of(call(app.context, "local_orders")), "[]");

  backend::orders::OrderStore store = backend::orders::OrderStore::open(app.context);
  const std::vector<std::tuple<std::string, int64_t, std::string>> stored = {
      {"o-late", 300, "queued"}, {"o-b", 200, "completed"}, {"o-a", 200, "failed"}, {"o-first", 100, "cancelled"}};
  for (const auto& [id, created, status] : stored) {
    models::OrderRecord order;
    order.order_id = id;
    order.status = status;
    order.created_at = created;
    models::OrderFile file;
    file.name = "a.pdf";
    file.type = "application/pdf";
    file.page_count = 2;
    order.files = {file};
    store.save(order);
  }
  const auto answer = call(app.context, "local_orders");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, models::to_compact_text(store.list()));
  std::vector<std::string> ids;
  for (const Json& order : Json::parse(*answer)) ids.push_back(order["order_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"o-first", "o-a", "o-b", "o-late"}));
}

// A part of the list, as the jobs queue asks for the rows it shows: the
// whole list's count, the offset asked for and the orders there, exactly as
// the whole list has them (equal creation times in key order, undecodable
// entries left out); without offset and limit (or with both null) the whole
// list.
TEST(OrderCommands, LocalOrdersWindowIsAPartOfTheWholeList) {
  TestApp app;
  const auto store = backend::orders::OrderStore::open(app.context);
  Json map = Json::object();
  const std::vector<std::pair<std::string, int64_t>> stored = {{"o-e", 300}, {"o-d", 200}, {"o-a", 200},
                                                               {"o-c", 100}, {"o-b", 200}, {"o-f", 50}};
  for (const auto& [id, created] : stored) {
    models::OrderRecord order;
    order.order_id = id;
    order.status = "completed";
    order.created_at = created;
    order.files = {models::OrderFile{}};
    map[backend::orders::order_key(id)] = models::to_value(order);
  }
  map["order:broken"] = {{"order_id", 7}, {"created_at", 150}};
  ASSERT_TRUE(storage::JsonStore::flush(store.path(), map).has_value());

  const std::string whole_text = text_of(call(app.context, "local_orders"));
  const Json whole = Json::parse(whole_text);
  ASSERT_EQ(whole.size(), 6u);
  EXPECT_EQ(text_of(call(app.context, "local_orders", {{"offset", nullptr}, {"limit", nullptr}})), whole_text);
  const auto part = [&](size_t from, std::optional<size_t> count) {
    Json orders = Json::array();
    for (size_t i = from; i < whole.size() && (!count || i < from + *count); ++i) orders.push_back(whole[i]);
    return orders;
  };
  for (size_t offset = 0; offset <= whole.size() + 1; ++offset) {
    for (std::optional<size_t> limit : {std::optional<size_t>(0), std::optional<size_t>(1), std::optional<size_t>(4),
                                        std::optional<size_t>(100), std::optional<size_t>()}) {
      Json args = {{"offset", offset}};
      if (limit) args["limit"] = *limit;
      SCOPED_TRACE(args.dump());
      const Json answer = Json::parse(text_of(call(app.context, "local_orders", args)));
      EXPECT_EQ(answer, (Json{{"total", 6}, {"offset", offset}, {"orders", part(offset, limit)}}));
    }
  }
  EXPECT_EQ(Json::parse(text_of(call(app.context, "local_orders", {{"limit", 2}}))),
            (Json{{"total", 6}, {"offset", 0}, {"orders", part(0, 2)}}));
  EXPECT_EQ(
      Json::parse(text_of(call(app.context, "local_orders", {{"offset", 4'000'000'000u}, {"limit", 4'000'000'000u}}))),
      (Json{{"total", 6}, {"offset", 4'000'000'000u}, {"orders", Json::array()}}));
}

TEST(OrderCommands, LocalOrdersWindowRefusesAnOffsetOrLimitThatIsNoCount) {
  TestApp app;
  for (const Json& args :
       {Json{{"offset", -1}}, Json{{"offset", 1.5}}, Json{{"limit", "10"}}, Json{{"limit", 4'294'967'296LL}}}) {
    SCOPED_TRACE(args.dump());
    const std::string key = args.begin().key();
    EXPECT_EQ(error_text(call(app.context, "local_orders", args))
                  .rfind(fmt::format("invalid args `{}` for command `local_orders`: ", key), 0),
              0u);
  }
}

class CentralOrders : public ::testing::Test {
 protected:
  void SetUp() override {
    models::AuthState session;
    session.is_logged_in = true;
    session.business = "BIZ-1";
    session.access_token = "tok-central-1";
    ASSERT_TRUE(storage::auth::write_auth_state(app.context, session).has_value());
    settings.central_url = central.base_url() + "/";
    ASSERT_TRUE(storage::settings::save(app.context, settings).has_value());
  }
  std::vector<testing_support::RecordedRequest> sent() { return central.requests(); }

  TestApp app;
  RecordingServer central;
  models::ServerSettings settings = models::ServerSettings::with_defaults();
  ScopedEnv no_secret{"TOLVASKE_CENTRAL_SECRET", std::nullopt};
};

TEST_F(CentralOrders, SearchesTheSessionsScopeWithTheSecretOnlyWhenSet) {
  central.reply("POST", "/order/search", {200, R"({"data":[]})"});
  EXPECT_EQ(text_of(call(app.context, "central_orders")), "[]");
  settings.central_secret = " sec-9 ";
  ASSERT_TRUE(storage::settings::save(app.context, settings).has_value());
  EXPECT_EQ(text_of(call(app.context, "central_orders")), "[]");

  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/order/search");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-central-1");
  EXPECT_EQ(Json::parse(requests[0].body), (Json{{"location_id", "BIZ-1"}}));
  EXPECT_EQ(Json::parse(requests[1].body), (Json{{"location_id", "BIZ-1"}, {"secret", "sec-9"}}));
}

TEST_F(CentralOrders, RowsFollowTheAnswersDataInOrder) {
  central.reply("POST", "/order/search", {200, R"({"data":[
                  {"order_id":"c-1","location_id":"BIZ-1","job_status":"printed","pay_status":"paid","cost":120,
                   "name":"Asha","mobile":"99","createdAt":"2026-01-02T03:04:05Z","created_at":"ignored"},
                  {"order_id":"c-2","cost":"12","created_at":"2026-02-01"},
                  7
                ]})"});
  EXPECT_EQ(text_of(call(app.context, "central_orders")),
            R"([{"order_id":"c-1","location_id":"BIZ-1","job_status":"printed","pay_status":"paid","cost":120.0,)"
            R"("name":"Asha","mobile":"99","created_at":"2026-01-02T03:04:05Z"},)"
            R"({"order_id":"c-2","location_id":"","job_status":"waiting","pay_status":"unpaid","cost":null,)"
            R"("name":null,"mobile":null,"created_at":"2026-02-01"},)"
            R"({"order_id":"","location_id":"","job_status":"waiting","pay_status":"unpaid","cost":null,)"
            R"("name":null,"mobile":null,"created_at":null}])");
  for (const char* body : {R"({"rows":[]})", R"({"data":{"order_id":"x"}})", "not json", ""}) {
    SCOPED_TRACE(body);
    central.reply("POST", "/order/search", {200, body, "text/plain"});
    EXPECT_EQ(text_of(call(app.context, "central_orders")), "[]");
  }
}

TEST_F(CentralOrders, FailuresAreTheServiceLinksTexts) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {500, R"({"message":"search is down"})", "search is down"},
      {401, R"({"message":""})", ""},
      {404, "", "Server error (404 Not Found)"},
      {503, R"({"message":5})", "Server error (503 Service Unavailable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    central.reply("POST", "/order/search", {c.status, c.body});
    EXPECT_EQ(error_text(call(app.context, "central_orders")), c.error);
  }
  settings.central_url = fmt::format("http://127.0.0.1:{}", testing_support::closed_port());
  ASSERT_TRUE(storage::settings::save(app.context, settings).has_value());
  const std::string unreachable = error_text(call(app.context, "central_orders"));
  EXPECT_TRUE(unreachable.starts_with("Failed to contact server: ")) << unreachable;
  EXPECT_EQ(unreachable.find("tok-central-1"), std::string::npos);
}

TEST_F(CentralOrders, WithoutASessionOrScopeNothingIsSent) {
  models::AuthState no_scope;
  no_scope.is_logged_in = true;
  no_scope.location_id = "";
  no_scope.business = "BIZ-1";  // an empty location wins over the business
  ASSERT_TRUE(storage::auth::write_auth_state(app.context, no_scope).has_value());
  EXPECT_EQ(error_text(call(app.context, "central_orders")), "Session has no location or business scope");
  ASSERT_TRUE(storage::auth::write_auth_state(app.context, models::AuthState{}).has_value());
  EXPECT_EQ(error_text(call(app.context, "central_orders")), "Not authenticated");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(app.log->snapshot().empty());
}

}  // namespace
}  // namespace tolvaske
