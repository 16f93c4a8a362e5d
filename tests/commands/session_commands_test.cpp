// login, logout and login_status against a fake authentication service on
// loopback, through the dispatcher.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "backend/agent.h"
#include "backend/flags.h"
#include "backend/log.h"
#include "commands/command_calls.h"
#include "commands/session.h"
#include "http_test_server.h"
#include "record_json.h"
#include "storage/auth.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using models::AuthState;
using models::Json;
using testing_support::call;
using testing_support::error_text;
using testing_support::RecordingServer;
using testing_support::ScopedEnv;
using testing_support::TestApp;
using testing_support::text_of;
using namespace std::chrono_literals;

constexpr const char* kPassword = "hunter2-pass";

std::string answer_with(const std::string& payload, const std::string& rest = "") {
  return fmt::format(R"({{"success":true,"access_token":"tok-access-1","token":"tok-refresh-1",)"
                     R"("token_type":"Bearer","expires_in":3600{},"payload":{}}})",
                     rest, payload);
}

class LoginCommand : public ::testing::Test {
 protected:
  void TearDown() override { backend::shutdown(app.context); }

  testing_support::CommandAnswer login(const std::string& id, const std::string& password = kPassword) {
    return call(app.context, "login", {{"id", id}, {"password", password}});
  }
  std::vector<testing_support::RecordedRequest> sent() { return auth.requests(); }
  std::vector<std::string> agent_lines() { return testing_support::log_lines(*app.log, "[AGENT]"); }
  std::string stored_file() { return testing_support::read_text(app.root / "data" / "auth_state.json"); }

  // Every agent-log line and every answer so far, for secrets.
  void expect_no_secret(const std::string& text) {
    for (const char* secret : {kPassword, "tok-access-1", "tok-refresh-1"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  void expect_no_secret_logged() {
    for (const auto& event : app.log->snapshot()) expect_no_secret(event.payload);
    for (const auto& entry : backend::recent_logs()) expect_no_secret(entry.message);
  }

  TestApp app;
  RecordingServer auth;
  ScopedEnv url{"TOLVASKE_AUTH_URL", auth.url("/auth")};
};

TEST_F(LoginCommand, SendsTheTrimmedIdAndThePasswordAsTyped) {
  auth.reply("POST", "/auth/refresh-token", {200, answer_with(R"({"u_id":"op-7"})")});
  ASSERT_TRUE(login(" \t op-7\u3000\u00A0", "  pass word ").has_value());
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/auth/refresh-token");
  EXPECT_EQ(request.body, R"({"id":"op-7","key":"  pass word "})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_FALSE(request.has_header("Authorization"));
  // No header of our own beyond the body's type.
  const std::set<std::string> transport = {"Host",        "Accept",      "Content-Type", "Content-Length",
                                           "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",   "LOCAL_PORT"};
  for (const auto& [name, value] : request.headers) EXPECT_TRUE(transport.contains(name)) << name << ": " << value;
}

TEST_F(LoginCommand, ASpaceOnlyPasswordIsSentAndCheckedFieldsComeFirst) {
  auth.reply("POST", "/auth/refresh-token", {200, answer_with("{}")});
  EXPECT_EQ(error_text(login("   ", "")), "Please enter your ID");
  EXPECT_EQ(error_text(login("\u2003", kPassword)), "Please enter your ID");
  EXPECT_EQ(error_text(login("op", "")), "Please enter your password");
  EXPECT_TRUE(sent().empty());
  ASSERT_TRUE(login("op", "   ").has_value());
  EXPECT_EQ(sent().back().body, R"({"id":"op","key":"   "})");
}

TEST_F(LoginCommand, ASuccessfulAnswerBecomesTheStoredSessionAndStartsTheAgent) {
  struct Case {
    const char* why;
    std::string answer;
    AuthState expected;
  };
  const auto session = [](std::optional<std::string> business, std::optional<std::string> location,
                          std::optional<std::string> refresh, uint64_t expires) {
    AuthState s;
    s.is_logged_in = true;
    s.user_id = "op-7";
    s.user_type = "admin";
    s.permission = {"print", "refund"};
    s.business = std::move(business);
    s.location_id = std::move(location);
    s.access_token = "tok-access-1";
    s.refresh_token = std::move(refresh);
    s.expires_in = expires;
    return s;
  };
  const std::string who = R"("u_id":"op-7","u_type":"admin","permission":["print","refund"])";
  AuthState empty_payload;
  empty_payload.is_logged_in = true;
  empty_payload.user_id = "";
  empty_payload.user_type = "";
  empty_payload.access_token = "tok-access-1";
  empty_payload.refresh_token = "tok-refresh-1";
  empty_payload.expires_in = 3600;
  const std::vector<Case> cases = {
      {"business and location", answer_with("{" + who + R"(,"business":"B-1","location_id":"L-9"})"),
       session("B-1", "L-9", "tok-refresh-1", 3600)},
      {"business alone is the location too", answer_with("{" + who + R"(,"business":"B-1"})"),
       session("B-1", "B-1", "tok-refresh-1", 3600)},
      {"an empty location stays empty", answer_with("{" + who + R"(,"business":"B-1","location_id":""})"),
       session("B-1", "", "tok-refresh-1", 3600)},
      {"null business and location", answer_with("{" + who + R"(,"business":null,"location_id":null})"),
       session(std::nullopt, std::nullopt, "tok-refresh-1", 3600)},
      {"no token, no lifetime",
       R"({"success":true,"access_token":"tok-access-1","payload":{)" + who + R"(,"location_id":"L"}})",
       session(std::nullopt, "L", "", 0)},
      {"empty payload", answer_with("{}"), empty_payload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestApp fresh;
    auth.reply("POST", "/auth/refresh-token", {200, c.answer});
    const auto answer = call(fresh.context, "login", {{"id", "op-7"}, {"password", kPassword}});
    EXPECT_EQ(text_of(answer), models::to_compact_text(c.expected));
    EXPECT_EQ(storage::auth::read_auth_state(fresh.context), c.expected);
    EXPECT_TRUE(backend::agent_flags(fresh.context).is_running());
    backend::shutdown(fresh.context);
  }
}

TEST_F(LoginCommand, NothingOfALoginIsLoggedAndNoTokenIsStoredInClear) {
  auth.reply("POST", "/auth/refresh-token", {200, answer_with(R"({"u_id":"op","location_id":"L"})")});
  ASSERT_TRUE(login("op").has_value());
  // The agent's start line is the only one a login brings.
  EXPECT_EQ(agent_lines(), std::vector<std::string>{"[AGENT] started \u2014 relay sync + print worker online"});
  expect_no_secret_logged();
  expect_no_secret(stored_file());
  EXPECT_NE(stored_file().find("\"is_logged_in\": true"), std::string::npos);

  // A second login while the agent runs replaces the session and starts nothing.
  auth.reply("POST", "/auth/refresh-token", {200, answer_with(R"({"u_id":"other","location_id":"L2"})")});
  ASSERT_TRUE(login("other").has_value());
  EXPECT_EQ(agent_lines().size(), 1u);
  EXPECT_EQ(storage::auth::read_auth_state(app.context).user_id, "other");
  expect_no_secret_logged();
}

TEST_F(LoginCommand, RefusalsAndUnreadableAnswersKeepTheStoredSession) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string error;
  };
  const std::string no_token = "Authentication failed: server returned no access token";
  const std::vector<Case> cases = {
      {401, R"({"message":"Bad credentials"})", "application/json", "Bad credentials"},
      {401, "", "text/plain", "Authentication failed (401 Unauthorized)"},
      {401, " \r\n\t ", "text/plain", "Authentication failed (401 Unauthorized)"},
      {599, "", "text/plain", "Authentication failed (599 <unknown status code>)"},
      {403, "  Account locked \n", "text/plain", "Account locked"},
      {401, R"( {"message": 42} )", "application/json", R"({"message": 42})"},
      {401, R"({"message":{"text":"x"}})", "application/json", R"({"message":{"text":"x"}})"},
      {500, R"({"message":""})", "application/json", ""},
      {502, "<html>Bad gateway</html>", "text/html", "<html>Bad gateway</html>"},
      {401, "Kennwort f\xFCr op falsch", "text/plain; charset=ISO-8859-1", "Kennwort f\u00FCr op falsch"},
      // the service's own words, also when they hold what was typed
      {401, R"({"message":"wrong password hunter2-pass for op"})", "application/json",
       "wrong password hunter2-pass for op"},
      {400, R"(bad request: {"id":"op","key":"hunter2-pass"})", "text/plain",
       R"(bad request: {"id":"op","key":"hunter2-pass"})"},
      {200, "welcome", "text/plain",
       "Unexpected auth response: invalid type: null, expected struct ServerLoginResponse"},
      {200, "null", "application/json",
       "Unexpected auth response: invalid type: null, expected struct ServerLoginResponse"},
      {200, R"(["tok-access-1"])", "application/json",
       "Unexpected auth response: invalid type: sequence, expected struct ServerLoginResponse"},
      {200, R"({"success":"tok-access-1","access_token":"x"})", "application/json",
       "Unexpected auth response: invalid type: string, expected a boolean"},
      {200, R"({"success":true,"access_token":"x","payload":{"u_id":5}})", "application/json",
       "Unexpected auth response: invalid type: integer, expected a string"},
      {200, R"({"success":true,"access_token":"x","expires_in":-1})", "application/json",
       "Unexpected auth response: invalid value: integer, expected u64"},
      {200, R"({"success":true,"access_token":null})", "application/json",
       "Unexpected auth response: invalid type: null, expected a string"},
      {200, R"({"success":true,"access_token":""})", "application/json", no_token},
      {200, R"({"access_token":"tok-access-1"})", "application/json", no_token},
      {201, R"({"success":false,"access_token":"tok-access-1"})", "application/json", no_token},
  };
  AuthState before;
  before.is_logged_in = true;
  before.user_id = "earlier";
  before.location_id = "L-0";
  before.access_token = "tok-earlier";
  ASSERT_TRUE(storage::auth::write_auth_state(app.context, before).has_value());
  const std::string file_before = stored_file();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    auth.reply("POST", "/auth/refresh-token", {c.status, c.body, c.content_type});
    const auto answer = login("op");
    EXPECT_EQ(error_text(answer), c.error);
    // a token in an answer that cannot be read never reaches the error text
    for (const char* token : {"tok-access-1", "tok-refresh-1"})
      EXPECT_EQ(error_text(answer).find(token), std::string::npos) << token;
    EXPECT_EQ(stored_file(), file_before);
  }
  EXPECT_FALSE(backend::agent_flags(app.context).is_running());
  EXPECT_TRUE(app.log->snapshot().empty());
}

// A refusal is shown as the service worded it, whatever the typed password
// happens to share with it; the operator typed it on this same screen, and
// nothing of a login is logged.
TEST_F(LoginCommand, ARefusalIsShownAsWordedWhateverPasswordWasTyped) {
  struct Case {
    std::string password;
    int status;
    std::string body;
    std::string content_type;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"lock", 423, R"({"message":"Operator locked"})", "application/json", "Operator locked"},
      {"e", 401, R"({"message":"Invalid credentials"})", "application/json", "Invalid credentials"},
      {"d", 401, " Invalid credentials\n", "text/plain", "Invalid credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    auth.reply("POST", "/auth/refresh-token", {c.status, c.body, c.content_type});
    EXPECT_EQ(error_text(login("op", c.password)), c.error);
  }
  EXPECT_FALSE(storage::auth::read_auth_state(app.context).is_logged_in);
  EXPECT_TRUE(app.log->snapshot().empty());
}

TEST_F(LoginCommand, UnreachableServicesAndBrokenAnswers) {
  const auto base_with = [](const std::string& base) {
    server::Options options;
    options.json_timeout = 500ms;
    options.env = [base](const std::string& name) -> std::optional<std::string> {
      if (name == "TOLVASKE_AUTH_URL") return base;
      return std::nullopt;
    };
    return options;
  };
  const auto attempt = [&](const std::string& base) {
    auto result = commands::login(app.context, "op", kPassword, base_with(base));
    return result ? std::string("<succeeded>") : result.error();
  };

  const std::string refused = attempt(fmt::format("http://127.0.0.1:{}/auth", testing_support::closed_port()));
  EXPECT_TRUE(refused.starts_with("Could not reach auth server: ")) << refused;

  testing_support::SilentListener silent;
  const std::string timed_out = attempt(silent.base_url());
  EXPECT_TRUE(timed_out.starts_with("Could not reach auth server: ")) << timed_out;

  // Empty base: "/refresh-token" alone is no URL.
  const std::string empty = attempt("");
  EXPECT_TRUE(empty.starts_with("Could not reach auth server: ")) << empty;

  const std::string other_scheme = attempt("file:///etc");
  EXPECT_TRUE(other_scheme.starts_with("Could not reach auth server: ")) << other_scheme;

  testing_support::RawCaptureServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"succ");
  const std::string broken = attempt(cut.base_url());
  EXPECT_TRUE(broken.starts_with("Invalid auth server response: ")) << broken;

  // Credentials in the base URL stay out of the error.
  const std::string with_user =
      attempt(fmt::format("http://op:url-secret@127.0.0.1:{}/auth?key=url-secret", testing_support::closed_port()));
  EXPECT_TRUE(with_user.starts_with("Could not reach auth server: ")) << with_user;
  EXPECT_EQ(with_user.find("url-secret"), std::string::npos) << with_user;
  EXPECT_TRUE(app.log->snapshot().empty());
}

TEST_F(LoginCommand, TrailingSlashesOfTheBaseAreOneSlash) {
  auth.reply("POST", "/auth/refresh-token", {200, answer_with("{}")});
  ScopedEnv slashes("TOLVASKE_AUTH_URL", auth.url("/auth///"));
  ASSERT_TRUE(login("op").has_value()) << error_text(login("op"));
  EXPECT_EQ(sent().back().target, "/auth/refresh-token");
}

TEST(AuthBaseUrl, TheVariableExactlyAsSetElseTheReservedDefault) {
  const auto with = [](std::optional<std::string> value) {
    return commands::auth_base_url([value](const std::string& name) -> std::optional<std::string> {
      EXPECT_EQ(name, "TOLVASKE_AUTH_URL");
      return value;
    });
  };
  EXPECT_EQ(with(std::nullopt), "https://auth.tolvaske.example/auth");
  EXPECT_EQ(with(""), "");
  EXPECT_EQ(with(" https://auth.example/base/ "), " https://auth.example/base/ ");
  EXPECT_EQ(with("https://auth.example///"), "https://auth.example///");
  EXPECT_EQ(with("https://auth.example/\xFF"), "https://auth.tolvaske.example/auth");
}

// ---------------------------------------------------------------- logout and status

TEST(LogoutCommand, StopsTheAgentThenStoresTheLoggedOutSession) {
  TestApp app;
  AuthState session;
  session.is_logged_in = true;
  session.location_id = "L";
  session.access_token = "tok-access-1";
  ASSERT_TRUE(storage::auth::write_auth_state(app.context, session).has_value());
  EXPECT_EQ(text_of(call(app.context, "login_status", {{"ignored", true}})), models::to_compact_text(session));
  ASSERT_EQ(text_of(call(app.context, "start_agent")), "null");

  EXPECT_EQ(text_of(call(app.context, "logout")), models::to_compact_text(AuthState{}));
  EXPECT_FALSE(backend::agent_flags(app.context).is_running());
  EXPECT_EQ(storage::auth::read_auth_state(app.context), AuthState{});
  EXPECT_EQ(text_of(call(app.context, "login_status")), models::to_compact_text(AuthState{}));
  const auto lines = testing_support::log_lines(*app.log, "[AGENT]");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[AGENT] stopped");

  // Logged out already and stopped: the session is written again, nothing logged.
  EXPECT_EQ(text_of(call(app.context, "logout")), models::to_compact_text(AuthState{}));
  EXPECT_EQ(testing_support::log_lines(*app.log, "[AGENT]").size(), 2u);
}

TEST(LogoutCommand, AFailedWriteIsTheErrorAndTheAgentStaysStopped) {
  TestApp app;
  AuthState session;
  session.is_logged_in = true;
  session.location_id = "L";
  ASSERT_TRUE(storage::auth::write_auth_state(app.context, session).has_value());
  ASSERT_TRUE(call(app.context, "start_agent").has_value());
  // The data directory turns into a file: nothing can be written below it.
  const auto blocked = app.root / "blocked";
  testing_support::write_text(blocked, "not a directory");
  app.context.app_data_dir = [blocked]() -> std::expected<std::filesystem::path, std::string> {
    return blocked / "data";
  };
  const auto answer = call(app.context, "logout");
  EXPECT_FALSE(answer.has_value());
  EXPECT_FALSE(error_text(answer).empty());
  EXPECT_FALSE(backend::agent_flags(app.context).is_running());
}

}  // namespace
}  // namespace tolvaske
