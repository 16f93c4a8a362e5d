/*
 * Pins down what send_json puts on the wire and how it reports the outcome, along with the helpers
 * for error texts, URL redaction and form encoding. A completed exchange comes back as status plus
 * parsed body, even for a 4xx or 5xx, and the caller judges the status. Errors are kept for
 * exchanges that fail: "Failed to contact server" when no response head arrives, "Invalid server
 * response" when the body is cut, stalled or over a limit. The limits on size, nesting and number
 * of values are tested directly or through machine_order_sync, which reports the same texts.
 */
#include "server/request_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "http_test_server.h"
#include "server/requests.h"
#include "server/service_link.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using models::Json;
using server_testing::ServiceLink;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::ScriptedReply;
using testing_support::SilentListener;

// ---------------------------------------------------------------- send_json

TEST_F(ServiceLink, SendJsonSendsBearerAndCompactBody) {
  central.reply("POST", "/echo", {200, R"({"ok":true})"});
  // The keys go in as zeta, alpha, mid and must come out sorted and without blanks, so the same
  // content gives the same bytes.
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
    // The checks are on the raw request head, because a parsed request could hide details such as
    // the blank after Bearer. A new capture server is used for each method.
    testing_support::RawCaptureServer raw;
    // A null Json stands for no body at all, whatever the method.
    auto answer = server::send_json(method, raw.base_url() + "/plain", "", nullptr, options);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, Json::object());
    const std::string head = raw.head();
    EXPECT_THAT(head, StartsWith(method + " /plain HTTP/1.1\r\n"));
    // An empty token does not drop the header. It is sent with nothing after the blank.
    EXPECT_THAT(head, HasSubstr("\r\nAuthorization: Bearer \r\n"));
    EXPECT_THAT(head, Not(HasSubstr("Content-Type"))) << method;  // no body, no type
    EXPECT_THAT(head, Not(HasSubstr("User-Agent")));
    // Checked for GET alone, because a POST or PUT without a body may properly declare a length of
    // 0.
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
  // A body that is empty or not JSON becomes null instead of an error, so the caller can still act
  // on the status. Any JSON value is accepted at the top level, including an array or a bare text.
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
  // The same byte 0xE9 is sent twice. Declared as ISO-8859-1 it is é and becomes C3 A9 in UTF-8.
  // With no charset declared the body is read as UTF-8, where the lone byte is invalid and becomes
  // the replacement character EF BF BD.
  central.reply("POST", "/latin", {200, "{\"message\":\"caf\xE9\"}", "application/json; charset=ISO-8859-1"});
  central.reply("POST", "/broken", {200, "{\"message\":\"caf\xE9\"}", "application/json"});
  EXPECT_EQ(server::send_json("POST", central.url("/latin"), "t", nullptr, options)->body["message"], "caf\xC3\xA9");
  EXPECT_EQ(server::send_json("POST", central.url("/broken"), "t", nullptr, options)->body["message"],
            "caf\xEF\xBF\xBD");
}

TEST_F(ServiceLink, SendJsonRefusesLineBreaksInTheToken) {
  central.reply("POST", "/x", {200, "{}"});
  // A line break in a header value would let the rest of the token pass as a header of its own.
  // The third token needs its explicit length of 3, or the string would end at the NUL.
  for (const std::string& token :
       std::vector<std::string>{"abc\r\nX-Injected: 1", "abc\ndef", std::string("a\0b", 3)}) {
    auto answer = server::send_json("POST", central.url("/x"), token, nullptr, options);
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), StartsWith("Failed to contact server: "));
    // The error must not quote the token, whose first part in two of the cases is abc.
    EXPECT_THAT(answer.error(), Not(HasSubstr("abc")));
  }
  // The refusal comes before sending, so the server has seen no request.
  EXPECT_TRUE(central.requests().empty());
}

TEST_F(ServiceLink, SendJsonFailsToContactRefusedAndUnparsableTargets) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing_support::closed_port());
  // A closed port, a path without a host and two schemes other than http share one error prefix,
  // so callers need not tell a bad address from a server that is down.
  for (const std::string& url :
       std::vector<std::string>{refused + "/x?sig=SECRET", std::string("/machine_order_sync"),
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
  // The bound is loose on purpose of being stable: a slow machine stays well below 10 seconds,
  // while a call that ignored the 300 ms timeout would not return in time.
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_F(ServiceLink, SendJsonReportsABodyCutOrStalledAfterTheHead) {
  central.on("POST", "/cut", [](const httplib::Request&, httplib::Response& response) {
    // The head declares 1000 bytes but 5 are sent, so the client can tell that the body is
    // incomplete.
    response.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // drops the connection
      sink.write("{\"a\":", 5);
      return true;
    });
  });
  central.on("POST", "/stall", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      // Sends the same 5 bytes, then pauses for 1500 ms, which is longer than the 500 ms set
      // below.
      if (offset == 0) return sink.write("{\"a\":", 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return false;
    });
  });
  options.json_timeout = std::chrono::milliseconds(500);
  for (const std::string path : {"/cut", "/stall"}) {
    auto answer = server::send_json("POST", central.url(path), "t", nullptr, options);
    ASSERT_FALSE(answer) << path;
    // The status was already received in both cases. Even so the call must fail, because half a
    // body cannot be told from a wrong one.
    EXPECT_THAT(answer.error(), StartsWith("Invalid server response: ")) << path;
  }
}

TEST_F(ServiceLink, RedirectsNeverCarryTheTokenToAnotherOrigin) {
  relay.on("POST", "/machine_order_sync", [&](const httplib::Request&, httplib::Response& response) {
    // 307 keeps the method and the body, so the request arrives at the central server as a POST
    // again.
    response.status = 307;
    response.set_header("Location", central.url("/elsewhere"));
  });
  central.reply("POST", "/elsewhere", {200, R"({"pending_orders":[{"order_id":"R"}]})"});
  auto orders = server::machine_order_sync(app.context, "L", Json::object(), {}, options);
  ASSERT_TRUE(orders) << orders.error();
  EXPECT_EQ(orders->size(), 1u);
  const auto seen = central.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The relay and the central server are different origins. The redirect is followed and its
  // answer used, but the bearer header stays with the relay, the server it was addressed to.
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_EQ(relay.requests().at(0).header("Authorization"), "Bearer tok-123");
}

TEST_F(ServiceLink, SendJsonBoundsTheAnswerHeldInMemory) {
  // 3000 digits and two brackets make 3002 bytes, well over the limit of 1024 set below.
  central.reply("POST", "/huge", {200, "[" + std::string(3000, '1') + "]"});
  options.max_answer_bytes = 1024;
  auto answer = server::send_json("POST", central.url("/huge"), "t", nullptr, options);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Invalid server response: answer larger than 1024 bytes");
}

TEST_F(ServiceLink, SendJsonRefusesAnswersNestedTooDeeply) {
  // nested(2) gives [[]], so the argument is the greatest depth reached.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 512 levels pass and 513 do not. In the second case the escaped quote does not end the text, so
  // the brace behind it is still text: a scan that ignored escapes would count wrongly.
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
      // A null body would mean that the answer was not parsed as JSON, so a successful call alone
      // does not prove acceptance.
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
  // The text starts with one empty object and the loop adds 1,999,999 more. With the array and the
  // outer object that is 2,000,002 values in about 6 MB of text, so the value limit is what stops
  // it.
  std::string empties = R"({"pending_orders":[{})";
  for (int i = 1; i < 2'000'000; ++i) empties += ",{}";
  relay.reply("POST", "/machine_order_sync", {200, empties + "]}"});
  auto refused = server::machine_order_sync(app.context, "L", Json::object(), {}, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid server response: answer holds more than 2000000 values");

  // Thousands of real orders, each with three files and their print options.
  Json pending = Json::array();
  // Each order holds 49 values: 5 for the object and its plain fields, 22 for the files and 22 for
  // the configuration. 5,000 orders make about 245,000, far below the limit of 2,000,000, so real
  // loads are not refused.
  for (int i = 0; i < 5'000; ++i) {
    Json files = Json::array(), per_file = Json::object();
    for (int f = 0; f < 3; ++f) {
      const std::string tmp_id = fmt::format("tmp-{}-{}", i, f), name = fmt::format("Quarterly report {}.pdf", f);
      files.push_back(Json{{"tmp_file_id", tmp_id},
                           {"file_id", fmt::format("6650f0c2a1b2c3d4e5f6{:04}", f)},
                           {"key", "uploads/2024/05/01/" + tmp_id + ".pdf"},
                           {"name", name},
                           {"type", "application/pdf"},
                           {"pageCount", 12}});
      // The print options are keyed by the same tmp_file_id that the file entry carries, which
      // ties the two together.
      per_file[tmp_id] =
          Json{{"fileName", name}, {"pageMode", "custom"}, {"reverseOrder", false}, {"pageRange", "1-3,5"}};
    }
    pending.push_back(
        Json{{"order_id", fmt::format("ord-{:06}", i)},
             {"location_id", "LOC-1"},
             {"pay_status", "paid"},
             {"createdAt", "2024-05-01T10:00:00Z"},
             {"files", files},
             {"configuration",
              {{"basic_config", {{"copies", 2}, {"orientation", "portrait"}, {"color", true}, {"double_sided", false}}},
               {"advance_config", per_file}}}});
  }
  relay.reply("POST", "/machine_order_sync", {200, Json({{"pending_orders", pending}}).dump()});
  auto orders = server::machine_order_sync(app.context, "L", Json::object(), {}, options);
  ASSERT_TRUE(orders) << orders.error();
  ASSERT_EQ(orders->size(), 5'000u);
  EXPECT_EQ(orders->back().order_id, "ord-004999");
  EXPECT_EQ(orders->back().files.size(), 3u);
  // The last order is compared as a whole, so an answer cut short or a configuration trimmed on
  // the way would show.
  EXPECT_EQ(orders->back().configuration, pending.back()["configuration"]);
}

TEST(ServerExtractError, MessageTextElseStatusWithReason) {
  // A message that is text wins, even when it is empty. A number under that key, a null body or an
  // array that merely contains the word falls back to the status, and 599 has no known reason
  // phrase.
  EXPECT_EQ(server::extract_error(Json({{"message", "Order closed"}}), 409), "Order closed");
  EXPECT_EQ(server::extract_error(Json({{"message", ""}}), 400), "");
  EXPECT_EQ(server::extract_error(Json({{"message", 7}}), 500), "Server error (500 Internal Server Error)");
  EXPECT_EQ(server::extract_error(nullptr, 404), "Server error (404 Not Found)");
  EXPECT_EQ(server::extract_error(Json::array({"message"}), 401), "Server error (401 Unauthorized)");
  EXPECT_EQ(server::extract_error(nullptr, 599), "Server error (599 <unknown status code>)");
}

TEST(HttpRedaction, UrlsLoseQueriesAndCredentials) {
  // User, password, query and fragment go, while the port and the path stay so that the address
  // can still be recognised.
  EXPECT_EQ(http::redact_url("https://user:pw@host:8443/f/a.pdf?sig=abc#frag"), "https://host:8443/f/a.pdf");
  EXPECT_EQ(http::redact_url("http://host?x=1"), "http://host");
  // Punctuation glued to a query goes with it: the semicolon after T and the closing bracket after
  // K are both missing from the result.
  EXPECT_EQ(http::redact_urls("Failed to reach http://u:p@h/p?token=T; also (https://h2/q?k=K) done"),
            "Failed to reach http://h/p also (https://h2/q done");  // a query runs to the next blank
  // The asterisk, hyphen, dot and underscore stay as they are, but the tilde is encoded, as form
  // encoding differs here from plain URL encoding. é is encoded as its two UTF-8 bytes.
  EXPECT_EQ(http::form_encode("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
}

}  // namespace
}  // namespace tolvaske
