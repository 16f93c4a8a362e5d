#include "server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "http_test_server.h"
#include "storage/auth.h"
#include "storage/settings.h"
#include "test_support.h"

namespace tolvaske {
namespace {

namespace fs = std::filesystem;
using models::Json;
using models::OrderFile;
using models::OrderRecord;
using testing_support::RecordingServer;
using testing_support::ScriptedReply;
using testing_support::SilentListener;
using testing_support::TestApp;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

models::AuthState signed_in(std::optional<std::string> location, std::optional<std::string> token) {
  models::AuthState state;
  state.is_logged_in = true;
  state.user_id = "u1";
  state.location_id = std::move(location);
  state.access_token = std::move(token);
  return state;
}

// A signed-in session and saved settings pointing at two loopback services.
class ServiceLink : public ::testing::Test {
 protected:
  TestApp app;
  RecordingServer relay;
  RecordingServer central;
  std::map<std::string, std::string> env;
  server::Options options;

  void SetUp() override {
    options.env = [this](const std::string& name) -> std::optional<std::string> {
      const auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    options.json_timeout = std::chrono::milliseconds(5000);
    options.download_timeout = std::chrono::milliseconds(5000);
    sign_in(signed_in("LOC-1", "tok-123"));
    save_settings(relay.base_url(), central.base_url());
  }

  void sign_in(const models::AuthState& state) { ASSERT_TRUE(storage::auth::write_auth_state(app.context, state)); }

  void save_settings(std::string relay_url, std::string central_url, std::string secret = "", std::string key = "") {
    models::ServerSettings settings;
    settings.configured = true;
    settings.relay_url = std::move(relay_url);
    settings.central_url = std::move(central_url);
    settings.central_secret = std::move(secret);
    settings.machine_key = std::move(key);
    ASSERT_TRUE(storage::settings::save(app.context, settings));
  }

  OrderRecord order(std::string id = "ORD-1", std::string location = "LOC-9") {
    OrderRecord record;
    record.order_id = std::move(id);
    record.location_id = std::move(location);
    record.status = "queued";
    return record;
  }
};

// ---------------------------------------------------------------- settings

TEST(ServerResolve, SavedSettingThenVariableThenDefault) {
  struct Case {
    std::string saved;
    std::optional<std::string> variable;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  http://saved:1/  ", "http://env:2", "http://saved:1/"},
      {"\xC2\xA0http://nbsp\xE3\x80\x80", std::nullopt, "http://nbsp"},  // U+00A0 and U+3000 trimmed
      {" \t\n", "  http://env:2 ", "  http://env:2 "},                     // the variable is not trimmed
      {"", "", ""},                                                       // set but empty still wins
      {"", std::nullopt, "http://builtin"},
      {"", std::string("bad\xFF"), "http://builtin"},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    const server::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      EXPECT_EQ(name, "TOLVASKE_RELAY_URL");
      return c.variable;
    };
    EXPECT_EQ(server::resolve(c.saved, "TOLVASKE_RELAY_URL", "http://builtin", env), c.expected) << c.saved;
  }
}

TEST(ServerResolve, EndpointUrlDropsEveryTrailingSlash) {
  EXPECT_EQ(server::endpoint_url("http://h:1//", "machine_order_sync"), "http://h:1/machine_order_sync");
  EXPECT_EQ(server::endpoint_url("http://h:1/api", "order/search"), "http://h:1/api/order/search");
  EXPECT_EQ(server::endpoint_url("///", "machine_order_sync"), "/machine_order_sync");
  EXPECT_EQ(server::endpoint_url("", "order/accept"), "/order/accept");
}

TEST_F(ServiceLink, BlankSavedUrlsFallBackToVariablesThenBuiltIns) {
  save_settings("   ", "");
  EXPECT_EQ(server::relay_base_url(app.context, options), "http://localhost:8003");
  EXPECT_EQ(server::central_base_url(app.context, options), "http://localhost:8000");
  env["TOLVASKE_RELAY_URL"] = relay.base_url();
  env["TOLVASKE_CENTRAL_URL"] = central.base_url() + "/";
  EXPECT_EQ(server::relay_base_url(app.context, options), relay.base_url());
  EXPECT_EQ(server::central_base_url(app.context, options), central.base_url() + "/");
}

TEST_F(ServiceLink, WithoutAnySettingsFileTheBuiltInUrlsApply) {
  TestApp fresh;
  EXPECT_EQ(server::relay_base_url(fresh.context, options), "http://localhost:8003");
  EXPECT_EQ(server::central_base_url(fresh.context, options), "http://localhost:8000");
  env["TOLVASKE_RELAY_URL"] = "http://ignored";  // built-in settings are not blank
  EXPECT_EQ(server::relay_base_url(fresh.context, options), "http://localhost:8003");
}

TEST_F(ServiceLink, CentralSecretRule) {
  save_settings(relay.base_url(), central.base_url(), "  s3cret  ");
  EXPECT_EQ(server::central_secret(app.context, options), "s3cret");
  save_settings(relay.base_url(), central.base_url(), "   ");
  EXPECT_EQ(server::central_secret(app.context, options), std::nullopt);
  env["TOLVASKE_CENTRAL_SECRET"] = "";
  EXPECT_EQ(server::central_secret(app.context, options), std::nullopt);
  env["TOLVASKE_CENTRAL_SECRET"] = " from-env ";
  EXPECT_EQ(server::central_secret(app.context, options), " from-env ");
}

TEST_F(ServiceLink, AuthHeadersNeedASignedInSessionWithAScope) {
  sign_in(models::AuthState{});
  EXPECT_EQ(server::auth_headers(app.context).error(), "Not authenticated");

  auto business_only = signed_in(std::nullopt, "t");
  business_only.business = "BIZ";
  sign_in(business_only);
  EXPECT_EQ(server::auth_headers(app.context)->scope, "BIZ");

  auto empty_location = signed_in("", "t");
  empty_location.business = "BIZ";
  sign_in(empty_location);
  EXPECT_EQ(server::auth_headers(app.context).error(), "Session has no location or business scope");

  sign_in(signed_in(std::nullopt, "t"));
  EXPECT_EQ(server::auth_headers(app.context).error(), "Session has no location or business scope");

  sign_in(signed_in("L", std::nullopt));
  auto headers = server::auth_headers(app.context);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->token, "");
  EXPECT_EQ(headers->scope, "L");
}

TEST_F(ServiceLink, EveryRequestStopsBeforeSendingWithoutSession) {
  fs::path spool = app.root / "spool";
  OrderFile file;
  file.file_id = "F";
  for (const auto& state : {models::AuthState{}, signed_in("", "t")}) {
    sign_in(state);
    const std::string expected =
        state.is_logged_in ? "Session has no location or business scope" : "Not authenticated";
    EXPECT_EQ(server::machine_order_sync(app.context, "L", Json::object(), {}, options).error(), expected);
    EXPECT_EQ(server::search_orders(app.context, options).error(), expected);
    EXPECT_EQ(server::accept_order(app.context, order(), options).error(), expected);
    EXPECT_EQ(server::report_job_status(app.context, "queue", order(), options).error(), expected);
    EXPECT_EQ(server::download_order_file(app.context, order(), file, spool, options).error(), expected);
  }
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(central.requests().empty());
}

// ---------------------------------------------------------------- send_json

TEST_F(ServiceLink, SendJsonSendsBearerAndCompactBody) {
  central.reply("POST", "/echo", {200, R"({"ok":true})"});
  const Json body = {{"zeta", 1}, {"alpha", "a"}, {"mid", Json::array({1, 2})}};
  auto answer = server::send_json("POST", central.url("/echo"), "tok-123", body, options);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, Json({{"ok", true}}));
  const auto seen = central.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, R"({"alpha":"a","mid":[1,2],"zeta":1})");
  EXPECT_FALSE(seen.has_header("User-Agent"));
}

TEST_F(ServiceLink, SendJsonWithEmptyTokenAndNoBody) {
  for (const std::string method : {"GET", "POST", "PUT"}) {
    testing_support::RawCaptureServer raw;
    auto answer = server::send_json(method, raw.base_url() + "/plain", "", nullptr, options);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, Json::object());
    const std::string head = raw.head();
    EXPECT_THAT(head, StartsWith(method + " /plain HTTP/1.1\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nAuthorization: Bearer \r\n"));
    EXPECT_THAT(head, Not(HasSubstr("Content-Type"))) << method;  // no body, no type
    EXPECT_THAT(head, Not(HasSubstr("User-Agent")));
    if (method == "GET") {
      EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
    }
  }
}

TEST_F(ServiceLink, SendJsonReturnsEveryStatusWithItsBody) {
  struct Case {
    int status;
    ScriptedReply reply;
    Json expected;
  };
  const std::vector<Case> cases = {
      {200, {200, R"({"a":1})"}, Json({{"a", 1}})},
      {201, {201, "[1,2]"}, Json::array({1, 2})},
      {204, {204, "", ""}, nullptr},
      {404, {404, R"({"message":"gone"})"}, Json({{"message", "gone"}})},
      {409, {409, "\"text\""}, Json("text")},
      {500, {500, "<html>oops</html>", "text/html"}, nullptr},
      {200, {200, "", "application/json"}, nullptr},
  };
  for (const auto& c : cases) {
    central.reply("PUT", "/status", c.reply);
    auto answer = server::send_json("PUT", central.url("/status"), "t", Json::object(), options);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.expected) << c.reply.body;
  }
  EXPECT_EQ(central.requests().at(0).method, "PUT");
}

TEST_F(ServiceLink, SendJsonDecodesTheDeclaredCharset) {
  central.reply("POST", "/latin", {200, "{\"message\":\"caf\xE9\"}", "application/json; charset=ISO-8859-1"});
  central.reply("POST", "/broken", {200, "{\"message\":\"caf\xE9\"}", "application/json"});
  EXPECT_EQ(server::send_json("POST", central.url("/latin"), "t", nullptr, options)->body["message"],
            "caf\xC3\xA9");
  EXPECT_EQ(server::send_json("POST", central.url("/broken"), "t", nullptr, options)->body["message"],
            "caf\xEF\xBF\xBD");
}

TEST_F(ServiceLink, SendJsonRefusesLineBreaksInTheToken) {
  central.reply("POST", "/x", {200, "{}"});
  for (const std::string& token : std::vector<std::string>{"abc\r\nX-Injected: 1", "abc\ndef", std::string("a\0b", 3)}) {
    auto answer = server::send_json("POST", central.url("/x"), token, nullptr, options);
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), StartsWith("Failed to contact server: "));
    EXPECT_THAT(answer.error(), Not(HasSubstr("abc")));
  }
  EXPECT_TRUE(central.requests().empty());
}

TEST_F(ServiceLink, SendJsonFailsToContactRefusedAndUnparsableTargets) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing_support::closed_port());
  for (const std::string& url : std::vector<std::string>{refused + "/x?sig=SECRET", std::string("/machine_order_sync"),
                                std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x?sig=SECRET")}) {
    auto answer = server::send_json("POST", url, "t", nullptr, options);
    ASSERT_FALSE(answer) << url;
    EXPECT_THAT(answer.error(), StartsWith("Failed to contact server: ")) << url;
    EXPECT_THAT(answer.error(), Not(HasSubstr("SECRET")));
  }
}

TEST_F(ServiceLink, SendJsonGivesUpOnASilentServer) {
  SilentListener silent;
  options.json_timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  auto answer = server::send_json("POST", silent.base_url() + "/order/accept", "t", Json::object(), options);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), StartsWith("Failed to contact server: "));
  EXPECT_THAT(answer.error(), HasSubstr("timed out"));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_F(ServiceLink, SendJsonReportsABodyCutOrStalledAfterTheHead) {
  central.on("POST", "/cut", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1000, "application/json",
                                  [](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset > 0) return false;  // drops the connection
                                    sink.write("{\"a\":", 5);
                                    return true;
                                  });
  });
  central.on("POST", "/stall", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1000, "application/json",
                                  [](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset == 0) return sink.write("{\"a\":", 5);
                                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                                    return false;
                                  });
  });
  options.json_timeout = std::chrono::milliseconds(500);
  for (const std::string path : {"/cut", "/stall"}) {
    auto answer = server::send_json("POST", central.url(path), "t", nullptr, options);
    ASSERT_FALSE(answer) << path;
    EXPECT_THAT(answer.error(), StartsWith("Invalid server response: ")) << path;
  }
}

TEST_F(ServiceLink, RedirectsNeverCarryTheTokenToAnotherOrigin) {
  relay.on("POST", "/machine_order_sync", [&](const httplib::Request&, httplib::Response& response) {
    response.status = 307;
    response.set_header("Location", central.url("/elsewhere"));
  });
  central.reply("POST", "/elsewhere", {200, R"({"pending_orders":[{"order_id":"R"}]})"});
  auto orders = server::machine_order_sync(app.context, "L", Json::object(), {}, options);
  ASSERT_TRUE(orders) << orders.error();
  EXPECT_EQ(orders->size(), 1u);
  const auto seen = central.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_EQ(relay.requests().at(0).header("Authorization"), "Bearer tok-123");
}

TEST_F(ServiceLink, SendJsonBoundsTheAnswerHeldInMemory) {
  central.reply("POST", "/huge", {200, "[" + std::string(3000, '1') + "]"});
  options.max_answer_bytes = 1024;
  auto answer = server::send_json("POST", central.url("/huge"), "t", nullptr, options);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Invalid server response: answer larger than 1024 bytes");
}

TEST_F(ServiceLink, SendJsonRefusesAnswersNestedTooDeeply) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::vector<std::pair<std::string, bool>> cases = {
      {nested(512), true},
      {R"({"a":")" + std::string(5000, '[') + R"(\"{"})", true},  // brackets inside a text do not nest
      {nested(513), false},
      {nested(200000), false},
  };
  for (const auto& [body, accepted] : cases) {
    central.reply("POST", "/deep", {200, body});
    auto answer = server::send_json("POST", central.url("/deep"), "t", nullptr, options);
    if (accepted) {
      EXPECT_TRUE(answer && !answer->body.is_null()) << body.size();
    } else {
      ASSERT_FALSE(answer) << body.size();
      EXPECT_EQ(answer.error(), "Invalid server response: answer nested deeper than 512 levels");
    }
  }
  // Copying such an order's configuration would recurse once per level.
  relay.reply("POST", "/machine_order_sync",
              {200, R"({"pending_orders":[{"order_id":"A","configuration":)" + nested(200000) + "}]}"});
  auto orders = server::machine_order_sync(app.context, "L", Json::object(), {}, options);
  ASSERT_FALSE(orders);
  EXPECT_EQ(orders.error(), "Invalid server response: answer nested deeper than 512 levels");
}

// What an answer costs once parsed follows its number of values, not its
// bytes: "{}," is 3 bytes of text and about 64 bytes parsed.
TEST_F(ServiceLink, AnswersAreBoundedByTheirValuesAsWellAsTheirBytes) {
  std::string empties = R"({"pending_orders":[{})";
  for (int i = 1; i < 2'000'000; ++i) empties += ",{}";
  relay.reply("POST", "/machine_order_sync", {200, empties + "]}"});
  auto refused = server::machine_order_sync(app.context, "L", Json::object(), {}, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid server response: answer holds more than 2000000 values");

  // Thousands of real orders, each with three files and their print options.
  Json pending = Json::array();
  for (int i = 0; i < 5'000; ++i) {
    Json files = Json::array(), per_file = Json::object();
    for (int f = 0; f < 3; ++f) {
      const std::string tmp_id = fmt::format("tmp-{}-{}", i, f), name = fmt::format("Quarterly report {}.pdf", f);
      files.push_back(Json{{"tmp_file_id", tmp_id}, {"file_id", fmt::format("6650f0c2a1b2c3d4e5f6{:04}", f)},
                       {"key", "uploads/2024/05/01/" + tmp_id + ".pdf"}, {"name", name},
                       {"type", "application/pdf"}, {"pageCount", 12}});
      per_file[tmp_id] =
          Json{{"fileName", name}, {"pageMode", "custom"}, {"reverseOrder", false}, {"pageRange", "1-3,5"}};
    }
    pending.push_back(Json{{"order_id", fmt::format("ord-{:06}", i)}, {"location_id", "LOC-1"}, {"pay_status", "paid"},
                       {"createdAt", "2024-05-01T10:00:00Z"}, {"files", files},
                       {"configuration",
                        {{"basic_config", {{"copies", 2}, {"orientation", "portrait"}, {"color", true},
                                           {"double_sided", false}}},
                         {"advance_config", per_file}}}});
  }
  relay.reply("POST", "/machine_order_sync", {200, Json({{"pending_orders", pending}}).dump()});
  auto orders = server::machine_order_sync(app.context, "L", Json::object(), {}, options);
  ASSERT_TRUE(orders) << orders.error();
  ASSERT_EQ(orders->size(), 5'000u);
  EXPECT_EQ(orders->back().order_id, "ord-004999");
  EXPECT_EQ(orders->back().files.size(), 3u);
  EXPECT_EQ(orders->back().configuration, pending.back()["configuration"]);
}

TEST(ServerExtractError, MessageTextElseStatusWithReason) {
  EXPECT_EQ(server::extract_error(Json({{"message", "Order closed"}}), 409), "Order closed");
  EXPECT_EQ(server::extract_error(Json({{"message", ""}}), 400), "");
  EXPECT_EQ(server::extract_error(Json({{"message", 7}}), 500), "Server error (500 Internal Server Error)");
  EXPECT_EQ(server::extract_error(nullptr, 404), "Server error (404 Not Found)");
  EXPECT_EQ(server::extract_error(Json::array({"message"}), 401), "Server error (401 Unauthorized)");
  EXPECT_EQ(server::extract_error(nullptr, 599), "Server error (599 <unknown status code>)");
}

TEST(ServerStrField, FirstPresentKeyDecides) {
  const Json value = {{"name", nullptr}, {"file_name", "a.pdf"}, {"other", "o"}};
  EXPECT_EQ(server::str_field(value, {"name", "file_name"}), std::nullopt);
  EXPECT_EQ(server::str_field(value, {"file_name", "name"}), "a.pdf");
  EXPECT_EQ(server::str_field(value, {"missing", "other"}), "o");
  EXPECT_EQ(server::str_field(value, {"missing"}), std::nullopt);
  EXPECT_EQ(server::str_field(Json::array({"name"}), {"name"}), std::nullopt);
}

TEST(HttpRedaction, UrlsLoseQueriesAndCredentials) {
  EXPECT_EQ(http::redact_url("https://user:pw@host:8443/f/a.pdf?sig=abc#frag"), "https://host:8443/f/a.pdf");
  EXPECT_EQ(http::redact_url("http://host?x=1"), "http://host");
  EXPECT_EQ(http::redact_urls("Failed to reach http://u:p@h/p?token=T; also (https://h2/q?k=K) done"),
            "Failed to reach http://h/p also (https://h2/q done");  // a query runs to the next blank
  EXPECT_EQ(http::form_encode("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
}

// ---------------------------------------------------------------- relay order reader

TEST(ParseCentralOrder, MinimalOrderGetsTheReaderDefaults) {
  const int64_t before = models::now_millis();
  auto order = server::parse_central_order(Json({{"order_id", "A1"}}));
  ASSERT_TRUE(order);
  EXPECT_EQ(order->order_id, "A1");
  EXPECT_EQ(order->location_id, "");
  EXPECT_EQ(order->pay_status, "unpaid");
  EXPECT_TRUE(order->configuration.is_null());
  EXPECT_TRUE(order->files.empty());
  EXPECT_EQ(order->status, "queued");
  EXPECT_GE(order->created_at, before);
  EXPECT_GE(order->updated_at, order->created_at);
  EXPECT_FALSE(order->claimed_at || order->fail_reason || order->reported_status || order->needs_report);
}

TEST(ParseCentralOrder, UnusableOrderIdsGiveNothing) {
  for (const Json& id : {Json(12), Json(nullptr), Json("")})
    EXPECT_FALSE(server::parse_central_order(Json({{"order_id", id}}))) << id.dump();
  EXPECT_FALSE(server::parse_central_order(Json::array()));
  EXPECT_FALSE(server::parse_central_order(Json({{"id", "A"}})));
}

TEST(ParseCentralOrder, TopLevelFields) {
  const Json relay = {{"order_id", "A2"},
                      {"location_id", 5},
                      {"pay_status", ""},
                      {"configuration", Json::array({1, "x"})}};
  auto order = server::parse_central_order(relay);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->location_id, "");
  EXPECT_EQ(order->pay_status, "");  // an empty status stays empty
  EXPECT_EQ(order->configuration, Json::array({1, "x"}));
  auto paid = server::parse_central_order(Json({{"order_id", "A3"}, {"location_id", "L"}, {"pay_status", "paid"}}));
  EXPECT_EQ(paid->location_id, "L");
  EXPECT_EQ(paid->pay_status, "paid");
  auto loose = server::parse_central_order(
      Json({{"order_id", "A4"}, {"pay_status", nullptr}, {"configuration", "x"}, {"files", Json::object()}}));
  EXPECT_EQ(loose->pay_status, "unpaid");
  EXPECT_EQ(loose->configuration, Json("x"));
  EXPECT_TRUE(loose->files.empty());
}

TEST(ParseCentralOrder, FilesFollowTheAlternativeKeys) {
  const Json files = Json::parse(R"([
    {"file_name": "a.pdf", "_id": "F1", "page_count": 3},
    {"name": null, "file_name": "b.pdf", "key": "K2", "file_id": null, "_id": "X", "type": "image/png"},
    {"name": null, "file_name": "c.pdf"},
    "not an object",
    {"pageCount": 3.0, "page_count": 5, "file_type": "text/plain", "tmp_file_id": "T"},
    {"pageCount": -2, "type": 4, "file_type": "text/plain"},
    {"pageCount": 4294967296, "key": "K7", "name": "n"},
    {"pageCount": 7}
  ])");
  auto order = server::parse_central_order(Json({{"order_id", "A"}, {"files", files}}));
  ASSERT_TRUE(order);
  ASSERT_EQ(order->files.size(), 8u);
  const auto& f = order->files;
  EXPECT_EQ(f[0].name, "a.pdf");
  EXPECT_EQ(f[0].file_id, "F1");
  EXPECT_EQ(f[0].page_count, 3u);
  EXPECT_EQ(f[0].type, "application/pdf");
  EXPECT_EQ(f[1].name, "K2");  // "name" present but null: falls to "key"
  EXPECT_EQ(f[1].file_id, std::nullopt);
  EXPECT_EQ(f[1].key, "K2");
  EXPECT_EQ(f[1].type, "image/png");
  EXPECT_EQ(f[2].name, "file_2");
  EXPECT_EQ(f[3], (OrderFile{3, std::nullopt, std::nullopt, std::nullopt, "file_3", "application/pdf", 0, false}));
  EXPECT_EQ(f[4].page_count, 0u);
  EXPECT_EQ(f[4].type, "text/plain");
  EXPECT_EQ(f[4].tmp_file_id, "T");
  EXPECT_EQ(f[5].page_count, 0u);
  EXPECT_EQ(f[5].type, "application/pdf");  // "type" present decides
  EXPECT_EQ(f[6].page_count, 0u);
  EXPECT_EQ(f[6].name, "n");
  EXPECT_EQ(f[7].page_count, 7u);
  for (uint64_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].file_index, i);
    EXPECT_FALSE(f[i].done);
  }
}

TEST(ParseCentralOrder, EachFileFieldByItsFirstPresentKey) {
  struct Case {
    const char* element;
    OrderFile expected;  // file_index 0
  };
  const std::vector<Case> cases = {
      {R"({"file_id":"A","_id":"B","key":"K","name":"n.pdf","file_name":"f.pdf"})",
       {0, std::nullopt, "A", "K", "n.pdf", "application/pdf", 0, false}},
      {R"({"_id":7,"key":5,"name":3,"tmp_file_id":1})",
       {0, std::nullopt, std::nullopt, std::nullopt, "file_0", "application/pdf", 0, false}},
      {R"({"file_name":null,"key":"K"})", {0, std::nullopt, std::nullopt, "K", "K", "application/pdf", 0, false}},
      {R"({"name":"","key":"K"})", {0, std::nullopt, std::nullopt, "K", "", "application/pdf", 0, false}},
      {R"({"type":"image/jpeg","file_type":"text/plain","page_count":"3"})",
       {0, std::nullopt, std::nullopt, std::nullopt, "file_0", "image/jpeg", 0, false}},
      {R"({"file_type":null,"pageCount":null,"page_count":4})",
       {0, std::nullopt, std::nullopt, std::nullopt, "file_0", "application/pdf", 0, false}},
      {R"({"tmp_file_id":"T","page_count":4294967295})",
       {0, "T", std::nullopt, std::nullopt, "file_0", "application/pdf", 4294967295u, false}},
  };
  for (const auto& c : cases) {
    const Json files = Json::array({Json::parse(c.element)});
    auto order = server::parse_central_order(Json({{"order_id", "A"}, {"files", files}}));
    ASSERT_TRUE(order);
    ASSERT_EQ(order->files.size(), 1u);
    EXPECT_EQ(order->files[0], c.expected) << c.element;
  }
}

TEST(ParseCentralOrder, CreatedAtFromTextOrEpochCounts) {
  const int64_t moment = 1709288430000;  // 2024-03-01T10:20:30Z
  const auto created = [](const Json& value) {
    return server::parse_central_order(Json({{"order_id", "A"}, {"createdAt", value}}))->created_at;
  };
  EXPECT_EQ(created("2024-03-01T10:20:30Z"), moment);
  EXPECT_EQ(created("2024-03-01 10:20:30.999+05:00"), moment);
  EXPECT_EQ(created("2024-03-01T10-20-30"), moment);
  EXPECT_EQ(created(1709288430), moment);
  EXPECT_EQ(created(Json(uint64_t{1709288430000})), moment);
  EXPECT_EQ(created(10000000000LL), 10000000000000LL);
  EXPECT_EQ(created(10000000001LL), 10000000001LL);
  EXPECT_EQ(created(-5), -5000);
  EXPECT_EQ(created("1969-12-31T23:59:59Z"), -1000);
  EXPECT_EQ(created("2000-02-29T00:00:00"), 951782400000);

  const int64_t before = models::now_millis();
  for (const Json& now_value : {Json("2024-03-01"), Json("2024-03-01T10:20:3"), Json("2024/03/01T10:20:30"),
                                Json("2024-03-01T10:20:3x"), Json(1.5e9), Json(nullptr), Json(true),
                                Json("2024-13-01T00:00:00"), Json("2023-02-29T00:00:00"), Json(uint64_t{1} << 63),
                                Json::object()}) {
    const int64_t value = created(now_value);
    EXPECT_GE(value, before) << now_value.dump();
    EXPECT_LE(value, models::now_millis()) << now_value.dump();
  }
  auto order = server::parse_central_order(Json({{"order_id", "A"}, {"created_at", 5}}));
  EXPECT_GE(order->created_at, before);  // only "createdAt" is read
}

// ---------------------------------------------------------------- machine sync

TEST_F(ServiceLink, MachineSyncSendsTheAgentAndReadsPendingOrders) {
  save_settings(relay.base_url() + "//", central.base_url(), "", "  key-1 ");
  relay.reply("POST", "/machine_order_sync",
              {200, R"({"pending_orders":[{"order_id":"A"},{"pay_status":"paid"},{"order_id":"C"}]})"});
  models::AdminMeta meta;
  meta.location = "LOC-1";
  meta.os = "linux";
  models::PrinterProfile profile;
  profile.name = "P1";
  auto orders = server::machine_order_sync(app.context, "LOC-1", models::to_value(meta),
                                           {models::to_value(profile)}, options);
  ASSERT_TRUE(orders) << orders.error();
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
  EXPECT_THAT(seen[0].body, StartsWith(R"({"admin_meta":{)"));
  EXPECT_TRUE(central.requests().empty());
}

TEST_F(ServiceLink, MachineSyncTakesTheKeyFromTheEnvironmentUntrimmed) {
  relay.reply("POST", "/machine_order_sync", {200, "{}"});
  env["TOLVASKE_MACHINE_KEY"] = " env key ";
  ASSERT_TRUE(server::machine_order_sync(app.context, "L", Json::object(), {}, options));
  save_settings(relay.base_url(), central.base_url());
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
    std::variant<size_t, std::string> expected;  // order count or error
  };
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
  env["TOLVASKE_RELAY_URL"] = "";
  auto orders = server::machine_order_sync(app.context, "L", Json::object(), {}, options);
  ASSERT_FALSE(orders);
  EXPECT_THAT(orders.error(), StartsWith("Failed to contact server: "));
}

// ---------------------------------------------------------------- central order search

TEST_F(ServiceLink, SearchSendsTheScopeAndTheSecretOnlyWhenSet) {
  central.reply("POST", "/order/search", {200, R"({"data":[]})"});
  ASSERT_TRUE(server::search_orders(app.context, options));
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
  EXPECT_EQ((*rows)[0], (models::CentralOrder{"O1", "L", "printing", "paid", 12.0, "Ann", "555",
                                              "2024-01-01T00:00:00Z"}));
  EXPECT_EQ((*rows)[1], (models::CentralOrder{"", "", "waiting", "unpaid", std::nullopt, std::nullopt,
                                              std::nullopt, "2023-05-05"}));
  EXPECT_EQ((*rows)[2].cost, 2.75);
  EXPECT_EQ((*rows)[3], (models::CentralOrder{"", "", "waiting", "unpaid", std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt}));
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
  EXPECT_EQ(server::accept_order(app.context, order("O-1", "LOC-9"), options), true);
  EXPECT_EQ(server::report_job_status(app.context, "queue", order("O-1", ""), options), true);
  const auto seen = central.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/order/accept");
  EXPECT_EQ(seen[0].body, R"({"location_id":"LOC-9","order_id":"O-1"})");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/order/job_status");
  EXPECT_EQ(seen[1].body, R"({"location_id":"","new_job_status":"queue","order_id":"O-1"})");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-123");
}

TEST_F(ServiceLink, AcceptAndReportAcceptOnly200) {
  struct Case {
    int status;
    std::variant<bool, std::string> accept;
    std::variant<bool, std::string> report;
  };
  const std::vector<Case> cases = {
      {200, true, true},
      {404, false, false},
      {409, false, false},
      {201, std::string("accept refused (201)"), std::string("status update rejected (201)")},
      {204, std::string("accept refused (204)"), std::string("status update rejected (204)")},
      {500, std::string("accept refused (500)"), std::string("status update rejected (500)")},
  };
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
    const std::string body = c.status == 204 ? "" : R"({"message":"ignored"})";
    central.reply("POST", "/order/accept", {c.status, body, body.empty() ? "" : "application/json"});
    central.reply("PUT", "/order/job_status", {c.status, body, body.empty() ? "" : "application/json"});
    check(server::accept_order(app.context, order(), options), c.accept);
    check(server::report_job_status(app.context, "failed", order(), options), c.report);
  }
}

TEST_F(ServiceLink, AcceptAndReportFailWhenTheServiceIsUnreachable) {
  save_settings(relay.base_url(), "http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  EXPECT_THAT(server::accept_order(app.context, order(), options).error(), StartsWith("Failed to contact server: "));
  EXPECT_THAT(server::report_job_status(app.context, "queue", order(), options).error(),
              StartsWith("Failed to contact server: "));
  SilentListener silent;
  save_settings(relay.base_url(), silent.base_url());
  options.json_timeout = std::chrono::milliseconds(300);
  EXPECT_THAT(server::accept_order(app.context, order(), options).error(), HasSubstr("timed out"));
}

// ---------------------------------------------------------------- file download

TEST(SafeFileName, OnePathComponentOfSafeCharacters) {
  const auto safe = [](uint64_t index, std::string name) {
    OrderFile file;
    file.file_index = index;
    file.name = std::move(name);
    return server::safe_file_name(file);
  };
  EXPECT_EQ(safe(0, "Quarterly Report (final).pdf"), "0_Quarterly_Report__final_.pdf");
  EXPECT_EQ(safe(1, "../../etc/passwd"), "1_.._.._etc_passwd");
  EXPECT_EQ(safe(1, "..\\x"), "1_.._x");
  EXPECT_EQ(safe(2, "\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB.pdf"), "2_____.pdf");  // four Cyrillic letters
  EXPECT_EQ(safe(3, ""), "3_");
  EXPECT_EQ(safe(4, std::string("a\0b\xFF", 4)), "4_a_b_");
  const std::string long_name = safe(5, std::string(400, 'x') + ".pdf");
  EXPECT_EQ(long_name.size(), 255u);
  EXPECT_THAT(long_name, StartsWith("5_xxx"));
  EXPECT_THAT(long_name, ::testing::EndsWith("x.pdf"));
}

class Download : public ServiceLink {
 protected:
  RecordingServer files;
  fs::path spool;

  void SetUp() override {
    ServiceLink::SetUp();
    spool = app.root / "agent" / "spool" / "ORD-1";
  }

  void token_points_to(const std::string& url) {
    central.reply("GET", "/file/download_token", {200, Json({{"download_url", url}}).dump()});
  }

  OrderFile file(std::optional<std::string> file_id, std::optional<std::string> key = std::nullopt,
                 std::string name = "doc.pdf", uint64_t index = 0) {
    OrderFile f;
    f.file_index = index;
    f.file_id = std::move(file_id);
    f.key = std::move(key);
    f.name = std::move(name);
    return f;
  }

  std::vector<std::string> spool_entries() {
    std::vector<std::string> names;
    if (!fs::exists(spool)) return names;
    for (const auto& entry : fs::directory_iterator(spool)) names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(Download, TokenThenPlainGetSavedUnderTheSafeName) {
  token_points_to(files.url("/blob/1?sig=abc"));
  files.reply("GET", "/blob/1", {200, "%PDF-1.4 bytes", "application/pdf"});
  auto saved = server::download_order_file(app.context, order("ORD 1/&", "LOC 9"),
                                           file("F 1&2", "K", "My file.pdf", 3), spool, options);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, spool / "3_My_file.pdf");
  EXPECT_EQ(testing_support::read_text(*saved), "%PDF-1.4 bytes");
  EXPECT_EQ(spool_entries(), std::vector<std::string>{"3_My_file.pdf"});
  EXPECT_EQ(fs::status(*saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const auto token_request = central.requests().at(0);
  EXPECT_EQ(token_request.method, "GET");
  EXPECT_EQ(token_request.path, "/file/download_token");
  EXPECT_EQ(token_request.query(), "file_id=F+1%262&order_id=ORD+1%2F%26&location_id=LOC+9");
  EXPECT_EQ(token_request.header("Authorization"), "Bearer tok-123");
  const auto file_request = files.requests().at(0);
  EXPECT_EQ(file_request.target, "/blob/1?sig=abc");
  EXPECT_FALSE(file_request.has_header("Authorization"));
}

TEST_F(Download, FileIdChoice) {
  token_points_to(files.url("/blob"));
  files.reply("GET", "/blob", {200, "x", "application/pdf"});
  ASSERT_TRUE(server::download_order_file(app.context, order(), file(std::nullopt, "K7"), spool, options));
  ASSERT_TRUE(server::download_order_file(app.context, order(), file("", "K7"), spool, options));
  EXPECT_EQ(central.requests().at(0).params.find("file_id")->second, "K7");
  EXPECT_EQ(central.requests().at(1).params.find("file_id")->second, "");

  auto none = server::download_order_file(app.context, order(), file(std::nullopt, std::nullopt, "a", 2), spool,
                                          options);
  EXPECT_EQ(none.error(), "file 2 has no file_id");
  EXPECT_EQ(central.requests().size(), 2u);
}

// A JSON array of `count` zeros.
std::string zeros(size_t count) {
  std::string text = "[0";
  for (size_t i = 1; i < count; ++i) text += ",0";
  return text + "]";
}

TEST_F(Download, TokenAnswerErrors) {
  const std::vector<std::pair<ScriptedReply, std::string>> cases = {
      {{500, "<html>down</html>", "text/html"}, "Invalid download_token response: "},
      {{200, "", ""}, "Invalid download_token response: "},
      {{500, R"({"message":"no such file"})"}, "no such file"},
      {{404, "{}"}, "Server error (404 Not Found)"},
      {{200, R"({"download_url":null})"}, "download_token missing download_url"},
      {{200, R"(["download_url"])"}, "download_token missing download_url"},
      {{200, R"({"download_url":"http://h/f?sig=SECRET)"}, "Invalid download_token response: "},
      {{200, R"({"download_url":"/f?sig=SECRET)"}, "Invalid download_token response: "},
      {{200, R"({"token":"SECRET)"}, "Invalid download_token response: "},
      {{200, std::string(600, '[')}, "Invalid download_token response: answer nested deeper than 512 levels"},
      {{200, zeros(2'000'001)},
       "Invalid download_token response: answer holds more than 2000000 values"},
  };
  for (const auto& [reply, expected] : cases) {
    central.reply("GET", "/file/download_token", reply);
    auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
    ASSERT_FALSE(saved) << reply.body;
    EXPECT_THAT(saved.error(), Not(HasSubstr("SECRET")));
    if (expected.ends_with(": "))
      EXPECT_THAT(saved.error(), StartsWith(expected)) << reply.body;
    else
      EXPECT_EQ(saved.error(), expected);
  }
  EXPECT_TRUE(files.requests().empty());
  EXPECT_FALSE(fs::exists(spool));
}

TEST_F(Download, TokenRequestNotAnswered) {
  save_settings(relay.base_url(), "http://127.0.0.1:" + std::to_string(testing_support::closed_port()));
  EXPECT_THAT(server::download_order_file(app.context, order(), file("F"), spool, options).error(),
              StartsWith("download_token request failed: "));
  SilentListener silent;
  save_settings(relay.base_url(), silent.base_url());
  options.download_timeout = std::chrono::milliseconds(300);
  auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  EXPECT_THAT(saved.error(), StartsWith("download_token request failed: "));
  EXPECT_THAT(saved.error(), HasSubstr("timed out"));
}

TEST_F(Download, RefusedFileLeavesNoSpoolDirectory) {
  token_points_to(files.url("/blob?sig=SECRET"));
  files.reply("GET", "/blob", {403, "<html>forbidden</html>", "text/html"});
  auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "Failed to download file: HTTP status 403 Forbidden for url (" + files.url("/blob") + ")");
  EXPECT_FALSE(fs::exists(spool));
}

TEST_F(Download, RefusedFileWhoseBodyStallsIsStillARefusal) {
  files.on("GET", "/stall", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content_provider(1000, "text/html", [](size_t, size_t, httplib::DataSink&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return false;
    });
  });
  files.on("GET", "/huge", [](const httplib::Request&, httplib::Response& response) {
    response.status = 403;
    response.set_content(std::string(8000, 'h'), "text/html");
  });
  options.download_timeout = std::chrono::milliseconds(500);
  options.max_download_bytes = 4096;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/stall", "404 Not Found"},
      {"/huge", "403 Forbidden"},
  };
  for (const auto& [path, status] : cases) {
    token_points_to(files.url(path + "?sig=SECRET"));
    auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
    ASSERT_FALSE(saved) << path;
    EXPECT_EQ(saved.error(),
              "Failed to download file: HTTP status " + status + " for url (" + files.url(path) + ")");
  }
  EXPECT_FALSE(fs::exists(spool));
}

TEST_F(Download, OnlyHttpAndHttpsEvenAfterRedirects) {
  testing_support::write_text(app.root / "secret.txt", "local secret");
  files.on("GET", "/hop", [&](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "file://" + (app.root / "secret.txt").string());
  });
  for (const std::string& url : std::vector<std::string>{"file://" + (app.root / "secret.txt").string(), files.url("/hop"),
                                std::string("ftp://127.0.0.1/x"), std::string("gopher://127.0.0.1/x")}) {
    token_points_to(url);
    auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
    ASSERT_FALSE(saved) << url;
    EXPECT_THAT(saved.error(), StartsWith("Failed to download file: ")) << url;
    EXPECT_TRUE(spool_entries().empty()) << url;
  }
}

TEST_F(Download, FollowsHttpRedirects) {
  files.on("GET", "/hop", [&](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", files.url("/blob"));
  });
  files.reply("GET", "/blob", {200, "after hop", "application/pdf"});
  token_points_to(files.url("/hop"));
  auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(testing_support::read_text(*saved), "after hop");
}

TEST_F(Download, CutOrOversizedDownloadsLeaveNoFile) {
  files.on("GET", "/cut", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(100000, "application/pdf", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset >= 30000) return false;
      const std::string chunk(10000, 'c');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  files.reply("GET", "/big", {200, std::string(5000, 'b'), "application/pdf"});
  files.on("GET", "/endless", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/pdf", [](size_t, httplib::DataSink& sink) {
      const std::string chunk(1000, 'e');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  options.max_download_bytes = 4096;

  token_points_to(files.url("/cut"));
  auto cut = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error(), StartsWith("Failed to read downloaded file: "));
  EXPECT_TRUE(spool_entries().empty());

  options.max_download_bytes = 100000;
  token_points_to(files.url("/big"));
  ASSERT_TRUE(server::download_order_file(app.context, order(), file("F"), spool, options));
  options.max_download_bytes = 4096;
  auto big = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Failed to read downloaded file: answer larger than 4096 bytes");
  token_points_to(files.url("/endless"));  // chunked: no length declared up front
  big = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Failed to read downloaded file: answer larger than 4096 bytes");
  // The earlier good copy stays; no part file is left beside it.
  EXPECT_EQ(spool_entries(), std::vector<std::string>{"0_doc.pdf"});
  EXPECT_EQ(testing_support::read_text(spool / "0_doc.pdf"), std::string(5000, 'b'));
}

TEST_F(Download, StalledFileHitsTheBound) {
  files.on("GET", "/stall", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1000, "application/pdf", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("partial", 7);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return false;
    });
  });
  token_points_to(files.url("/stall?sig=SECRET"));
  options.download_timeout = std::chrono::milliseconds(500);
  auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith("Failed to read downloaded file: "));
  EXPECT_THAT(saved.error(), HasSubstr("timed out"));
  EXPECT_THAT(saved.error(), Not(HasSubstr("SECRET")));
  EXPECT_TRUE(spool_entries().empty());

  SilentListener silent;
  token_points_to(silent.base_url() + "/f?sig=SECRET");
  saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  EXPECT_THAT(saved.error(), StartsWith("Failed to download file: "));
  EXPECT_THAT(saved.error(), Not(HasSubstr("SECRET")));
}

TEST_F(Download, EmptyFileAndReplacedCopy) {
  token_points_to(files.url("/blob"));
  files.reply("GET", "/blob", {200, "", "application/pdf"});
  auto saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(fs::file_size(*saved), 0u);
  files.reply("GET", "/blob", {201, "second", "application/pdf"});
  saved = server::download_order_file(app.context, order(), file("F"), spool, options);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(testing_support::read_text(*saved), "second");
  EXPECT_EQ(spool_entries().size(), 1u);
}

TEST_F(Download, UnusableSpoolDirectory) {
  token_points_to(files.url("/blob"));
  files.reply("GET", "/blob", {200, "data", "application/pdf"});
  testing_support::write_text(app.root / "plainfile", "x");
  auto saved = server::download_order_file(app.context, order(), file("F"), app.root / "plainfile" / "sub",
                                           options);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith("Could not create spool dir: "));
}

}  // namespace
}  // namespace tolvaske
