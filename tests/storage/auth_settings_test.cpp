
/*
 * Exercises the session file and the server settings file against a real temporary directory: what
 * is written, with which modes, and what a read gives when the content is missing, damaged or
 * unprotected. Saves report their errors, while reads fall back on a logged-out session or default
 * settings. Secrets are protected with config/secret.key, so these tests involve three files. Each
 * save goes through a .tmp name that must be gone afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "storage/auth.h"
#include "storage/settings.h"
#include "system.h"
#include "test_support.h"

namespace tolvaske::storage {
namespace {

namespace fs = std::filesystem;
using models::AuthState;
using models::ServerSettings;
using testing_support::mode_of;
using testing_support::read_text;
using testing_support::TestApp;
using testing_support::write_text;

// Both tokens carry the marker SECRET, which the tests search for in the stored text. The values
// are positional, so they must follow the field order of AuthState.
AuthState signed_in() {
  return AuthState{true, "u1", "staff", {"print"}, "B1", "L7", "access-SECRET-token", "refresh-SECRET-token", 3600};
}

TEST(SessionFile, NothingStoredYet) {
  TestApp app;
  EXPECT_EQ(auth::read_auth_state(app.context), AuthState{});
  // Reading creates the data directory but not the session file.
  EXPECT_TRUE(fs::is_directory(app.root / "data"));
  EXPECT_FALSE(fs::exists(app.root / "data/auth_state.json"));
  // The variable may share its name with the namespace, since lookup before :: ignores variables.
  ServerSettings settings = settings::load(app.context);
  EXPECT_EQ(settings, ServerSettings::with_defaults());
  EXPECT_FALSE(settings.configured);
  EXPECT_EQ(settings.relay_url, "http://localhost:8003");
  EXPECT_EQ(settings.central_url, "http://localhost:8000");
}

TEST(SessionFile, TokensAreNeverOnDiskInClear) {
  TestApp app;
  ASSERT_TRUE(auth::write_auth_state(app.context, signed_in()));
  const fs::path file = app.root / "data/auth_state.json";
  std::string text = read_text(file);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  // The user id stays readable and the file is indented by two spaces; it is the tokens that are
  // protected.
  EXPECT_TRUE(text.starts_with("{\n  \"is_logged_in\": true,\n  \"user_id\": \"u1\",")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(auth::read_auth_state(app.context), signed_in());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(app.root / "data"), 0700u);
  EXPECT_EQ(mode_of(app.root / "config/secret.key"), 0600u);
  EXPECT_FALSE(fs::exists(app.root / "data/auth_state.tmp"));

  // Another user's key cannot open them: the stored text then reads as it is.
  fs::remove(app.root / "config/secret.key");
  AuthState other = auth::read_auth_state(app.context);
  // The login flag is stored in clear, so it outlives the key while the token does not.
  EXPECT_TRUE(other.is_logged_in);
  EXPECT_NE(other.access_token, signed_in().access_token);
}

TEST(SessionFile, LogoutLeavesALoggedOutFile) {
  TestApp app;
  ASSERT_TRUE(auth::write_auth_state(app.context, signed_in()));
  ASSERT_TRUE(auth::write_auth_state(app.context, AuthState{}));
  // Logging out overwrites the file instead of deleting it. The whole text is pinned: absent
  // values are written as null, but an empty permission list as [].
  EXPECT_EQ(read_text(app.root / "data/auth_state.json"),
            "{\n  \"is_logged_in\": false,\n  \"user_id\": null,\n  \"user_type\": null,\n  \"permission\": [],\n"
            "  \"business\": null,\n  \"location_id\": null,\n  \"access_token\": null,\n  \"refresh_token\": null,\n"
            "  \"expires_in\": null\n}");
}

TEST(SessionFile, UnreadableContentGivesTheLoggedOutSession) {
  // Beside wrong types and cut-off text, these hold two documents in a row, a byte order mark, a
  // repeated key and invalid UTF-8. A repeated key is refused here, although JsonStore accepts one
  // and takes the later value.
  for (std::string content :
       {"null", "3", "[1]", "{\"is_logged_in\":tr", "{} {}", "\xEF\xBB\xBF{\"is_logged_in\":true}",
        "{\"is_logged_in\":true,\"is_logged_in\":true}", "{\"is_logged_in\":\"\xff\"}"}) {
    TestApp app;
    write_text(app.root / "data/auth_state.json", content);
    EXPECT_EQ(auth::read_auth_state(app.context), AuthState{}) << content;
  }
}

// A named pipe in place of a file reads as unreadable at once instead of
// waiting for a writer that never comes.
TEST(SessionFile, NamedPipesInPlaceOfTheFilesReadAsUnreadable) {
  TestApp app;
  // mkfifo does not create parent directories, so they must exist first.
  fs::create_directories(app.root / "data");
  fs::create_directories(app.root / "config");
  for (const char* file : {"data/auth_state.json", "data/server_settings.json", "config/secret.key"})
    ASSERT_EQ(::mkfifo((app.root / file).c_str(), 0600), 0) << file;
  EXPECT_EQ(auth::read_auth_state(app.context), AuthState{});
  EXPECT_EQ(settings::load(app.context), ServerSettings::with_defaults());
  // Writing needs the key to protect the tokens, so the pipe at secret.key stops the save.
  EXPECT_EQ(auth::write_auth_state(app.context, signed_in()).error(), "not a regular file");  // the key
}

TEST(SessionFile, HandWrittenPlainTokensStillRead) {
  TestApp app;
  write_text(app.root / "data/auth_state.json",
             R"({"is_logged_in":true,"access_token":"plain-token","refresh_token":"cGxhaW4="})");
  AuthState state = auth::read_auth_state(app.context);
  EXPECT_TRUE(state.is_logged_in);
  // A token that was not protected by the program is returned as it stands instead of being
  // dropped.
  EXPECT_EQ(state.access_token, "plain-token");
  EXPECT_EQ(state.refresh_token, "cGxhaW4=");  // Base64, but not protected by us
  write_text(app.root / "data/auth_state.json", R"({"is_logged_in":true})");
  // A token missing from the file stays absent and does not become an empty text.
  EXPECT_EQ(auth::read_auth_state(app.context).access_token, std::nullopt);
}

// Two copies of the program saving the session and the settings share one
// temporary name for each: without a lock between them, one renames the
// other's half-written file and the other's rename then fails.
TEST(SessionFile, TwoProcessesSavingTakeTurns) {
  TestApp app;
  // Each process saves 150 times, numbered from 0, so its last values end in 149.
  const auto run = [&](std::string prefix) {
    return system::run_cmd(TOLVASKE_STORE_WRITER, {"session", app.root.path().string(), prefix, "150"});
  };
  auto first = std::async(std::launch::async, run, "A");
  auto second = std::async(std::launch::async, run, "B");
  // get() waits for each writer, so the files are read after both have finished, and a failed
  // rename in either shows up here.
  for (auto* writer : {&first, &second}) {
    auto done = writer->get();
    EXPECT_TRUE(done) << done.error();
  }
  const AuthState session = auth::read_auth_state(app.context);
  ASSERT_TRUE(session.user_id == "A-149" || session.user_id == "B-149") << session.user_id.value_or("none");
  // The token must belong to the same save as the user id; a mix of A and B would mean a torn
  // session.
  EXPECT_EQ(session.access_token, "token-" + *session.user_id);
  // The settings are a separate file, so their last writer may differ from the session's.
  const std::string key = settings::load(app.context).machine_key;
  EXPECT_TRUE(key == "key-A-149" || key == "key-B-149") << key;
  EXPECT_FALSE(fs::exists(app.root / "data/auth_state.tmp"));
  EXPECT_FALSE(fs::exists(app.root / "data/server_settings.tmp"));
}

TEST(SessionScope, LocationThenBusiness) {
  struct Case {
    std::optional<std::string> location, business, scope;
  };
  // A location that is set decides alone, even when empty: "" with business B1 gives no scope
  // instead of falling back to B1. Nothing is trimmed, so a single space counts as a scope.
  const Case cases[] = {
      {"L7", "B1", "L7"},
      {std::nullopt, "B1", "B1"},
      {"", "B1", std::nullopt},
      {" ", std::nullopt, " "},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    AuthState state;
    state.location_id = c.location;
    state.business = c.business;
    EXPECT_EQ(auth::session_scope(state), c.scope);
  }
}

TEST(SettingsFile, SecretsProtectedAndPlainValuesStillRead) {
  TestApp app;
  const fs::path file = app.root / "data/server_settings.json";
  write_text(file, R"({"configured":true,"relay_url":"r","central_url":"c","central_secret":"","machine_key":"mk-1"})");
  ServerSettings read = settings::load(app.context);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(read, (ServerSettings{true, "r", "c", "", "mk-1"}));
  read.central_secret = "cs-SECRET";
  ASSERT_TRUE(settings::save(app.context, read));
  std::string text = read_text(file);
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  // The machine key was read as plain text, and the save protects it too, so one load and save
  // converts a hand-written file.
  EXPECT_EQ(text.find("mk-1"), std::string::npos);
  EXPECT_EQ(settings::load(app.context), read);
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(SettingsFile, ReadableFileIsNeverCompletedFromDefaults) {
  TestApp app;
  write_text(app.root / "data/server_settings.json", "{}");
  // An empty object is readable, so the missing fields stay blank and the default addresses are
  // not filled in. Content that fails to decode gives the full defaults instead, as the loop
  // shows.
  EXPECT_EQ(settings::load(app.context), ServerSettings{});
  // The last text lists values in an array; fields are not accepted by position.
  for (std::string content : {"{\"central_secret\":null}", "{\"configured\":\"true\"}", "[\"true\"]",
                              "{\"relay_url\":\"a\",\"relay_url\":\"b\"}", "[true,\"a\",\"\",\"\",\"\",\"\"]"}) {
    write_text(app.root / "data/server_settings.json", content);
    EXPECT_EQ(settings::load(app.context), ServerSettings::with_defaults()) << content;
  }
}

TEST(SettingsFile, FailedSaveKeepsThePreviousSettings) {
  TestApp app;
  ServerSettings first{true, "r1", "c1", "", ""};
  ASSERT_TRUE(settings::save(app.context, first));
  // A directory at the temporary name makes opening it for writing fail before the real file is
  // touched.
  fs::create_directory(app.root / "data/server_settings.tmp");  // the write cannot happen
  auto failed = settings::save(app.context, ServerSettings{true, "r2", "c2", "", ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory");
  EXPECT_EQ(settings::load(app.context), first);
}

TEST(SettingsFile, DataDirectoryThatCannotBeCreated) {
  TestApp app;
  write_text(app.root / "blocker", "a file");
  // The path runs through a regular file, so creating the directory fails. Both saves report it,
  // while both loads hide it behind their fallback values.
  app.context.app_data_dir = [&]() -> std::expected<fs::path, std::string> { return app.root / "blocker/data"; };
  auto saved = settings::save(app.context, ServerSettings{true, "r", "c", "", ""});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory");
  EXPECT_EQ(settings::load(app.context), ServerSettings::with_defaults());
  EXPECT_EQ(auth::write_auth_state(app.context, signed_in()).error(), "Not a directory");
  EXPECT_EQ(auth::read_auth_state(app.context), AuthState{});

  app.context.app_data_dir = testing_support::no_home_dir();
  // The resolver's error passes through unchanged, without the prefix that agent_data_dir adds.
  EXPECT_EQ(settings::save(app.context, ServerSettings{}).error(), "no home");
  EXPECT_EQ(auth::get_auth_file_path(app.context).error(), "no home");
}

}  // namespace
}  // namespace tolvaske::storage
