// The fake services as a program, driven through its control API the way the
// window tests and scripts/try drive it, and the fake authentication service
// as the login command meets it.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_support.h"
#include "commands/command_calls.h"
#include "record_json.h"
#include "script_support.h"

namespace tolvaske {
namespace {

using namespace testing_support;
using nlohmann::json;

// Starts the program without port arguments, so the system picks each port, then takes one order
// through its life: given over the control port, listed by the relay, its file fetched and its job
// completed through central. The order of the steps matters, because the count and indexes checked
// near the end depend on the calls made before.
TEST(FakeServicesProgram, ServesTheOrdersItIsGivenAndRecordsEveryRequest) {
  ChildProcess services({TOLVASKE_FAKE_SERVICES});
  // The line with the ports is printed after the control port is bound, so waiting for it is what
  // makes connecting possible; front() on an empty list would be undefined.
  ASSERT_TRUE(eventually([&] { return !services.lines().empty(); }));
  const json ports = json::parse(services.lines().front());
  httplib::Client control("127.0.0.1", ports["control"].get<int>());
  httplib::Client relay("127.0.0.1", ports["relay"].get<int>());
  httplib::Client central("127.0.0.1", ports["central"].get<int>());

  const json order = relay_order("W1", {1});
  // The base64 text decodes to the five bytes "%PDF-", which the download below must give back.
  auto added = control.Post("/orders", json{{"order", order}, {"files", {{"W1-f0", {{"base64", "JVBERi0="}}}}}}.dump(),
                            "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200);
  // An object without "order" is refused before anything is stored, so the relay still lists one
  // order.
  EXPECT_EQ(control.Post("/orders", "{}", "application/json")->status, 400);

  auto synced = relay.Post("/machine_order_sync", "{}", "application/json");
  ASSERT_TRUE(synced);
  EXPECT_EQ(json::parse(synced->body)["pending_orders"], json::array({order}));
  auto token = central.Get("/file/download_token?file_id=W1-f0&order_id=W1&location_id=L1");
  ASSERT_TRUE(token);
  const std::string url = json::parse(token->body)["download_url"];
  // The client already holds host and port, so the URL is cut down to its path and query. Without
  // "/file/content" in it, find() gives npos and substr() throws, which fails the test.
  auto file = central.Get(url.substr(url.find("/file/content")));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "%PDF-");

  // No "times" is given, so the answer is used once: the first accept gets 409 and the second the
  // ordinary 200.
  auto scripted = control.Post(
      "/replies", R"({"service":"central","method":"POST","path":"/order/accept","status":409,"body":"{}"})",
      "application/json");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(central.Post("/order/accept", R"({"order_id":"W1"})", "application/json")->status, 409);
  EXPECT_EQ(central.Post("/order/accept", R"({"order_id":"W1"})", "application/json")->status, 200);
  EXPECT_EQ(
      central.Put("/order/job_status", R"({"order_id":"W1","new_job_status":"completed"})", "application/json")->status,
      200);
  EXPECT_EQ(json::parse(relay.Post("/machine_order_sync", "{}", "application/json")->body)["pending_orders"],
            json::array());
  // Two accepts were sent but "accepted" is 1: the one answered by the script is not counted.
  EXPECT_EQ(json::parse(control.Get("/state")->body), (json{{"W1", {{"accepted", 1}, {"job_status", "completed"}}}}));

  const json requests = json::parse(control.Get("/requests")->body);
  // Two from the relay and five from central: token, content, two accepts, job status. The list is
  // grouped by service, not by time, so the second sync sits at index 1, ahead of the download
  // token request made before it. Calls to the control port are not in it.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0]["service"], "relay");
  EXPECT_EQ(requests[0]["path"], "/machine_order_sync");
  EXPECT_EQ(requests[2]["service"], "central");
  EXPECT_EQ(requests[2]["path"], "/file/download_token");
  EXPECT_EQ(requests[2]["query"], "file_id=W1-f0&order_id=W1&location_id=L1");
  EXPECT_EQ(requests[6]["body"]["new_job_status"], "completed");

  ASSERT_TRUE(control.Post("/quit", "", "application/json"));
  EXPECT_EQ(services.wait_exit(), 0);
}

TEST(FakeServicesProgram, SignsInTheOneOperatorOnItsAuthPort) {
  ChildProcess services({TOLVASKE_FAKE_SERVICES});
  ASSERT_TRUE(eventually([&] { return !services.lines().empty(); }));
  const json ports = json::parse(services.lines().front());
  httplib::Client control("127.0.0.1", ports["control"].get<int>());
  httplib::Client auth("127.0.0.1", ports["auth"].get<int>());

  const std::string signed_in = json{{"id", kOperatorId}, {"key", kOperatorPassword}}.dump();
  auto answer = auth.Post("/auth/refresh-token", signed_in, "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const json body = json::parse(answer->body);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["payload"]["location_id"], "L1");
  // A wrong key, a wrong id, an extra field, missing fields and text that is not JSON must be
  // refused alike, with the same status and body.
  const std::vector<std::string> refusals = {
      json{{"id", kOperatorId}, {"key", "wrong"}}.dump(), json{{"id", "someone"}, {"key", kOperatorPassword}}.dump(),
      json{{"id", kOperatorId}, {"key", kOperatorPassword}, {"extra", 1}}.dump(), "{}", "not json"};
  for (const std::string& wrong : refusals) {
    auto refused = auth.Post("/auth/refresh-token", wrong, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << wrong;
    EXPECT_EQ(refused->body, R"({"message":"Invalid credentials"})") << wrong;
  }

  ASSERT_TRUE(control.Post(
      "/replies", R"({"service":"auth","method":"POST","path":"/auth/refresh-token","status":503,"body":"{}"})",
      "application/json"));
  EXPECT_EQ(auth.Post("/auth/refresh-token", signed_in, "application/json")->status, 503);
  const json requests = json::parse(control.Get("/requests")->body);
  // One sign-in, five refusals and the scripted 503 make seven; a request answered by a script is
  // recorded too.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0]["service"], "auth");
  EXPECT_EQ(requests[0]["path"], "/auth/refresh-token");
  EXPECT_EQ(requests[0]["body"], json::parse(signed_in));
  ASSERT_TRUE(control.Post("/quit", "", "application/json"));
  EXPECT_EQ(services.wait_exit(), 0);
}

// What the login command stores from the fake's answer: the session the
// window tests' own fake authentication service gives.
TEST(FakeServicesAuth, TheLoginCommandSignsInTheOperator) {
  FakeServices services;
  TestApp app;
  // Points the login command at the fake service, so it must be set before the first login.
  ScopedEnv url("TOLVASKE_AUTH_URL", services.auth_url());

  const auto refused = call(app.context, "login", {{"id", kOperatorId}, {"password", "wrong"}});
  EXPECT_EQ(error_text(refused), "Invalid credentials");

  const auto answer = call(app.context, "login", {{"id", kOperatorId}, {"password", kOperatorPassword}});
  models::AuthState expected;
  expected.is_logged_in = true;
  expected.user_id = "op1";
  expected.user_type = "staff";
  expected.permission = {"print"};
  expected.business = "B1";
  expected.location_id = "L1";
  expected.access_token = "ACCESS-TOKEN-5b1f";
  expected.refresh_token = "REFRESH-TOKEN-9e2c";
  expected.expires_in = 3600;
  EXPECT_EQ(text_of(answer), models::to_compact_text(expected));
  stop_agent(app);
  const auto sent = services.requests(Service::auth);
  ASSERT_EQ(sent.size(), 2u);
  // The command sends its "password" argument under the name "key".
  EXPECT_EQ(sent[1].body, R"({"id":"operator","key":"correct horse"})");
}

}  // namespace
}  // namespace tolvaske
