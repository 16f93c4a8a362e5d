// Agent control, the agent's state and log, the server settings and the host
// readiness commands, through the dispatcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <tuple>

#include <fmt/format.h>

#include "backend/agent.h"
#include "backend/flags.h"
#include "backend/log.h"
#include "backend/orders.h"
#include "backend/printers.h"
#include "commands/command_calls.h"
#include "host_setup.h"
#include "record_json.h"
#include "storage/auth.h"
#include "storage/settings.h"
#include "system.h"
#include "test_support.h"

namespace tolvaske {
namespace {

using models::Json;
using testing_support::call;
using testing_support::error_text;
using testing_support::TestApp;
using testing_support::text_of;
namespace fs = std::filesystem;

class AgentCommands : public ::testing::Test {
 protected:
  void TearDown() override { backend::shutdown(app.context); }

  void sign_in(std::optional<std::string> location = "LOC-1") {
    models::AuthState session;
    session.is_logged_in = true;
    session.location_id = std::move(location);
    ASSERT_TRUE(storage::auth::write_auth_state(app.context, session).has_value());
  }
  std::vector<std::string> agent_lines() { return testing_support::log_lines(*app.log, "[AGENT]"); }
  Json state() { return Json::parse(text_of(call(app.context, "get_agent_state"))); }

  TestApp app;
};

TEST_F(AgentCommands, StartNeedsASignedInSessionAndStartsOnce) {
  EXPECT_EQ(error_text(call(app.context, "start_agent")), "Login required before starting the agent");
  EXPECT_FALSE(backend::agent_flags(app.context).is_running());
  EXPECT_TRUE(agent_lines().empty());

  sign_in();  // no token at all: only the flag counts
  EXPECT_EQ(text_of(call(app.context, "start_agent")), "null");
  EXPECT_EQ(text_of(call(app.context, "start_agent")), "null");
  EXPECT_TRUE(backend::agent_flags(app.context).is_running());
  EXPECT_EQ(agent_lines(), std::vector<std::string>{"[AGENT] started \u2014 relay sync + print worker online"});
}

TEST_F(AgentCommands, StopLogsOnlyWhenTheAgentRan) {
  EXPECT_EQ(text_of(call(app.context, "stop_agent")), "null");
  EXPECT_TRUE(agent_lines().empty());
  sign_in();
  ASSERT_TRUE(call(app.context, "start_agent").has_value());
  EXPECT_EQ(text_of(call(app.context, "stop_agent")), "null");
  EXPECT_EQ(text_of(call(app.context, "stop_agent")), "null");
  EXPECT_EQ(agent_lines(),
            (std::vector<std::string>{"[AGENT] started \u2014 relay sync + print worker online", "[AGENT] stopped"}));
  EXPECT_FALSE(backend::agent_flags(app.context).is_running());
}

TEST_F(AgentCommands, PauseIsStoredAsSentAndClearedByTheNextStart) {
  EXPECT_EQ(text_of(call(app.context, "set_paused", {{"paused", true}})), "true");
  EXPECT_TRUE(backend::agent_flags(app.context).is_paused());
  EXPECT_EQ(text_of(call(app.context, "set_paused", {{"paused", true}})), "true");
  EXPECT_TRUE(backend::agent_flags(app.context).is_paused());
  EXPECT_TRUE(app.log->snapshot().empty());  // pausing logs nothing
  sign_in();
  ASSERT_TRUE(call(app.context, "start_agent").has_value());
  EXPECT_FALSE(backend::agent_flags(app.context).is_paused());
  EXPECT_EQ(text_of(call(app.context, "set_paused", {{"paused", true}})), "true");
  EXPECT_EQ(state()["paused"], true);
  EXPECT_EQ(text_of(call(app.context, "set_paused", {{"paused", false}})), "false");
  EXPECT_EQ(state()["paused"], false);
  EXPECT_EQ(agent_lines().size(), 1u);
}

TEST_F(AgentCommands, StateReportsTheFlagsTheScopeAndTheStoresCounts) {
  EXPECT_EQ(text_of(call(app.context, "get_agent_state")),
            R"({"running":false,"paused":false,"scope":"","synced":false,"last_synced":null,)"
            R"("printers_total":0,"operational_printers":0,"queued_orders":0,"active_orders":0,"completed_jobs":0})");

  // Counted with the agent stopped: its rounds would refresh and print.
  sign_in("LOC-1");
  backend::printers::PrinterStore printers = backend::printers::PrinterStore::open(app.context);
  for (const auto& [name, operational, jobs] :
       std::vector<std::tuple<std::string, bool, uint64_t>>{{"A", true, 3}, {"B", false, 4}, {"C", true, 0}}) {
    models::PrinterProfile profile;
    profile.name = name;
    profile.uri = "ipp://127.0.0.1:1/" + name;
    profile.config = models::PrinterConfig::defaults();
    profile.config.page_count = operational ? 100 : 0;
    profile.state.printer_state = "idle";
    profile.state.printer_accepting_jobs = true;
    profile.operational = operational;
    profile.successful_jobs = jobs;
    printers.put(profile);
  }
  backend::orders::OrderStore orders = backend::orders::OrderStore::open(app.context);
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{{"o1", "queued"},
                                                                                   {"o2", "queued"},
                                                                                   {"o3", "accepted"},
                                                                                   {"o4", "printing"},
                                                                                   {"o5", "completed"},
                                                                                   {"o6", "failed"}}) {
    models::OrderRecord order;
    order.order_id = id;
    order.status = status;
    order.created_at = 1;
    orders.save(order);
  }
  EXPECT_EQ(text_of(call(app.context, "get_agent_state")),
            R"({"running":false,"paused":false,"scope":"LOC-1","synced":false,"last_synced":null,)"
            R"("printers_total":3,"operational_printers":2,"queued_orders":2,"active_orders":2,"completed_jobs":7})");
  ASSERT_TRUE(call(app.context, "start_agent").has_value());
  EXPECT_EQ(state()["running"], true);
}

TEST_F(AgentCommands, LogsAreAnsweredOldestFirst) {
  // The log is the process's one buffer; agents of earlier tests may still
  // be adding their last lines to it.
  backend::log(app.context, "info", "first line of this test");
  backend::log(app.context, "error", "second line of this test");
  const auto answer = call(app.context, "get_logs");
  ASSERT_TRUE(answer.has_value());
  const Json entries = Json::parse(*answer);
  ASSERT_TRUE(entries.is_array());
  EXPECT_TRUE(answer->starts_with(R"([{"time":")")) << *answer;
  std::vector<std::string> ours;
  for (const Json& entry : entries) {
    const std::string message = entry["message"];
    if (message.ends_with("line of this test")) ours.push_back(entry["level"].get<std::string>() + " " + message);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"info first line of this test", "error second line of this test"}));
}

// ---------------------------------------------------------------- server settings

class SettingsCommands : public ::testing::Test {
 protected:
  testing_support::CommandAnswer save(const Json& settings) {
    return call(app.context, "save_server_settings", {{"settings", settings}});
  }
  TestApp app;
};

TEST_F(SettingsCommands, UrlsAreTrimmedThenLoseTheirTrailingSlashes) {
  struct Case {
    std::string sent;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"http://central.example", "http://central.example"},
      {"  https://central.example/api///  ", "https://central.example/api"},
      {"http://central.example/ ", "http://central.example"},
      {"\u3000http://central.example/\u00A0", "http://central.example"},
      {"https://op:pw@central.example:8443/api/v1?site=4#top", "https://op:pw@central.example:8443/api/v1?site=4#top"},
      {"http://[::1]:8000", "http://[::1]:8000"},
      {"https://centrál.example/ünï", "https://centrál.example/ünï"},
      {"http://central.example/" + std::string(2048 - 23, 'p') + "///",
       "http://central.example/" + std::string(2048 - 23, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    const auto answer = save({{"relay_url", "http://relay.example/"}, {"central_url", c.sent}});
    ASSERT_TRUE(answer.has_value()) << error_text(answer);
    models::ServerSettings expected{true, "http://relay.example", c.stored, "", ""};
    EXPECT_EQ(*answer, models::to_compact_text(expected));
    EXPECT_EQ(storage::settings::load(app.context), expected);
    EXPECT_EQ(text_of(call(app.context, "get_server_settings")), models::to_compact_text(expected));
  }
}

TEST_F(SettingsCommands, SecretAndKeyAreKeptAsSentAndConfiguredIsAlwaysSet) {
  const auto answer = save({{"configured", false},
                            {"relay_url", "http://relay.example"},
                            {"central_url", "https://central.example"},
                            {"central_secret", "  s3cret value "},
                            {"machine_key", " key-77\t"}});
  ASSERT_TRUE(answer.has_value()) << error_text(answer);
  const models::ServerSettings expected{true, "http://relay.example", "https://central.example", "  s3cret value ",
                                        " key-77\t"};
  EXPECT_EQ(*answer, models::to_compact_text(expected));
  EXPECT_EQ(storage::settings::load(app.context), expected);
  // Without "configured" at all, too.
  ASSERT_TRUE(save({{"relay_url", "http://r.example"}, {"central_url", "http://c.example"}}).has_value());
  EXPECT_TRUE(storage::settings::load(app.context).configured);
}

TEST_F(SettingsCommands, ASaveLogsBothUrlsAndNothingSecret) {
  ASSERT_TRUE(save({{"relay_url", " http://relay.example:8003/ "},
                    {"central_url", "https://op:pw-in-url@central.example/api/?token=q-secret"},
                    {"central_secret", "s3cret-central"},
                    {"machine_key", "s3cret-key"}})
                  .has_value());
  const auto events = app.log->snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "agent-log");
  const Json entry = Json::parse(events[0].payload);
  EXPECT_EQ(entry["level"], "ok");
  EXPECT_EQ(entry["message"],
            "[SETTINGS] saved \u2014 relay: http://relay.example:8003 \u00B7 central: https://central.example/api/");
  for (const char* secret : {"s3cret", "pw-in-url", "q-secret"})
    EXPECT_EQ(events[0].payload.find(secret), std::string::npos) << secret;
  // The stored URL itself is kept whole.
  EXPECT_EQ(storage::settings::load(app.context).central_url,
            "https://op:pw-in-url@central.example/api/?token=q-secret");
}

TEST_F(SettingsCommands, RefusedSettingsChangeNothingAndLogNothing) {
  struct Case {
    std::string relay;
    std::string central;
    std::string error;
  };
  const std::string required = "Relay URL and Central URL are required";
  const std::string relay_scheme = "Relay URL must start with http:// or https://";
  const std::string central_scheme = "Central URL must start with http:// or https://";
  const std::string relay_spaces = "Relay URL must not contain spaces or control characters";
  const std::string central_spaces = "Central URL must not contain spaces or control characters";
  const std::vector<Case> cases = {
      {"", "http://c.example", required},
      {" /// ", "http://c.example", required},
      {" / // ", "http://c.example", relay_scheme},  // "/ " is left: not empty
      {"http://r.example", "\t", required},
      {"ftp://r.example", "", required},  // emptiness is checked before any scheme
      {"http://", "http://c.example", relay_scheme},
      {"HTTP://r.example", "http://c.example", relay_scheme},
      {"r.example", "nonsense", relay_scheme},  // the relay is checked first
      {"https://r.example", "Https://c.example", central_scheme},
      {"https://r.example", "http:/c.example", central_scheme},
      // What the sync could not send: spaces, control characters, a length no service takes.
      {"http://relay.example/a b", "http://c.example", relay_spaces},
      {"http://r.example", "http://central.example /", central_spaces},
      {"http://r.example", "http://central\texample", central_spaces},
      {"http://r\u0085.example", "http://c.example", relay_spaces},
      {"http://r.example", "http://c.example\u00A0/api", central_spaces},
      {"http://" + std::string(100'000, 'r'), "http://c.example", "Relay URL is too long (at most 2048 characters)"},
      {"http://r.example/" + std::string(2048 - 16, 'p'), "http:// c.example",
       "Relay URL is too long (at most 2048 characters)"},
      {"http://r.example", "https://c.example/" + std::string(2048 - 17, 'p'),
       "Central URL is too long (at most 2048 characters)"},
  };
  const models::ServerSettings before{true, "http://old-relay", "http://old-central", "", ""};
  ASSERT_TRUE(storage::settings::save(app.context, before).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay + " | " + c.central);
    EXPECT_EQ(error_text(save({{"relay_url", c.relay}, {"central_url", c.central}})), c.error);
    EXPECT_EQ(storage::settings::load(app.context), before);
  }
  EXPECT_TRUE(app.log->snapshot().empty());
}

TEST_F(SettingsCommands, UrlsLibcurlCannotReadAreRefusedWithItsReason) {
  const models::ServerSettings before{true, "http://old-relay", "http://old-central", "", ""};
  ASSERT_TRUE(storage::settings::save(app.context, before).has_value());
  for (const auto& [relay, central, which] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"http://r.example:99999", "http://c.example", "Relay"},
           {"http://[::1", "http://c.example", "Relay"},
           {"http://r.example", "http://c.example:port", "Central"},
           {"http://r.example", "http://:80", "Central"},
           {"http://r.example", "https://%20", "Central"},
           {"http://r.example", "http://@", "Central"},
       }) {
    SCOPED_TRACE(relay + " | " + central);
    const std::string error = error_text(save({{"relay_url", relay}, {"central_url", central}}));
    const std::string frame = which + " URL is not a valid web address (";
    EXPECT_TRUE(error.starts_with(frame) && error.ends_with(")") && error.size() > frame.size() + 1) << error;
    EXPECT_EQ(storage::settings::load(app.context), before);
  }
  EXPECT_TRUE(app.log->snapshot().empty());
}

TEST_F(SettingsCommands, SecretAndKeyAreBoundedInCharacters) {
  const Json urls = {{"relay_url", "http://r.example"}, {"central_url", "http://c.example"}};
  const auto with = [&](const char* key, const std::string& value) {
    Json settings = urls;
    settings[key] = value;
    return save(settings);
  };
  std::string longest_accented;
  for (int i = 0; i < 4096; ++i) longest_accented += "\u00E9";
  for (const char* key : {"central_secret", "machine_key"}) {
    SCOPED_TRACE(key);
    for (const std::string& fits : {std::string(4096, 'k'), longest_accented}) {
      ASSERT_TRUE(with(key, fits).has_value());
      EXPECT_EQ(Json::parse(models::to_compact_text(storage::settings::load(app.context)))[key], fits);
    }
  }
  const models::ServerSettings before = storage::settings::load(app.context);
  EXPECT_EQ(error_text(with("central_secret", std::string(4097, 's'))),
            "Central API Secret is too long (at most 4096 characters)");
  EXPECT_EQ(error_text(with("machine_key", std::string(200'000, 'k'))),
            "Machine Key is too long (at most 4096 characters)");
  EXPECT_EQ(storage::settings::load(app.context), before);
}

TEST_F(SettingsCommands, AFailedWriteIsTheErrorAndNothingIsLogged) {
  const auto blocked = app.root / "blocked";
  testing_support::write_text(blocked, "not a directory");
  app.context.app_data_dir = [blocked]() -> std::expected<fs::path, std::string> { return blocked / "data"; };
  const auto answer = save({{"relay_url", "http://r.example"}, {"central_url", "http://c.example"}});
  EXPECT_FALSE(answer.has_value());
  EXPECT_FALSE(error_text(answer).empty());
  EXPECT_TRUE(app.log->snapshot().empty());
}

// ---------------------------------------------------------------- readiness and setup

// Stand-in host tools: scripts see this directory and nothing else, so the
// real apt-get can never run from these tests.
class SetupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    program("id", "echo 0");
    system::set_script_path_override(bin.string());
  }
  void TearDown() override { system::set_script_path_override(std::nullopt); }

  void program(const std::string& name, const std::string& body) {
    testing_support::write_text(bin / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((bin / name).c_str(), 0755);
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& event : app.log->snapshot()) {
      EXPECT_EQ(event.name, "setup-progress");
      out.push_back(Json::parse(event.payload).at("step").get<std::string>() + ":" +
                    Json::parse(event.payload).at("status").get<std::string>());
    }
    return out;
  }

  TestApp app;
  testing_support::TempDir dir;
  fs::path bin = dir / "bin";
};

TEST_F(SetupCommands, StatusReportsTheHostAsFound) {
  const auto missing = call(app.context, "system_status");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(Json::parse(*missing)["setup_complete"], false);

  program("cupsfilter", "exit 0");
  const auto ready = call(app.context, "system_status", {{"ignored", 1}});
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, models::to_compact_text(system::build_status()));
  EXPECT_EQ(Json::parse(*ready)["setup_complete"], true);
  EXPECT_TRUE(app.log->snapshot().empty());
}

TEST_F(SetupCommands, SetupAnswersTheReadinessReportAlsoWhenIncomplete) {
  program("cupsfilter", "exit 0");
  const auto ready = call(app.context, "run_setup");
  ASSERT_TRUE(ready.has_value()) << error_text(ready);
  EXPECT_EQ(*ready, models::to_compact_text(system::build_status()));
  EXPECT_EQ(progress(), (std::vector<std::string>{"os_detect:checking", "os_detect:ok", "cups_filters:checking",
                                                  "cups_filters:ok", "readiness:ok"}));

  fs::remove(bin / "cupsfilter");
  program("apt-get", "exit 0");  // "installs" and leaves cupsfilter missing
  const auto incomplete = call(app.context, "run_setup");
  ASSERT_TRUE(incomplete.has_value()) << error_text(incomplete);
  EXPECT_EQ(Json::parse(*incomplete)["setup_complete"], false);
}

TEST_F(SetupCommands, AFailedInstallationIsTheSequencesOwnError) {
  program("apt-get", R"([ "$1" = install ] && { echo 'E: Unable to locate package cups-filters' >&2; exit 100; }
exit 0)");
  const auto failed = call(app.context, "run_setup");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(error_text(failed).ends_with("exited with code 100: E: Unable to locate package cups-filters"))
      << error_text(failed);
  EXPECT_EQ(progress().back(), "cups_filters:error");
}

}  // namespace
}  // namespace tolvaske
