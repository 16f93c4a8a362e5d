// Fixtures of the service link tests: a signed-in session and saved
// settings pointing at two loopback services, and a third for files.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_server.h"
#include "models.h"
#include "server/settings.h"
#include "storage/auth.h"
#include "storage/settings.h"
#include "test_support.h"

namespace tolvaske::server_testing {

namespace fs = std::filesystem;
using models::Json;
using models::OrderFile;
using models::OrderRecord;
using testing_support::RecordingServer;
using testing_support::TestApp;

// A nullopt argument leaves the field absent, while "" stores an empty string; the auth header
// tests depend on that difference. The business field stays unset here, so a test that needs it
// sets it on the returned state before signing in.
inline models::AuthState signed_in(std::optional<std::string> location, std::optional<std::string> token) {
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
  // The variables the code under test sees. The lookup set in SetUp searches this map at each
  // call, so a variable added halfway through a test takes effect from the next call.
  std::map<std::string, std::string> env;
  server::Options options;

  void SetUp() override {
    // Captures the fixture by pointer, so options must not be used after the fixture is gone. A
    // name missing from the map gives nullopt (unset), and a name mapped to "" gives an empty
    // string (set but empty).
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

  // ASSERT_TRUE returns from this helper alone. A failed write during SetUp keeps the test body
  // from running, but one in the middle of a body marks the test failed and the body carries on.
  void sign_in(const models::AuthState& state) { ASSERT_TRUE(storage::auth::write_auth_state(app.context, state)); }

  // Starts from a new settings object, so a secret or key left out is handed to save as empty and
  // not carried over from an earlier call.
  void save_settings(std::string relay_url, std::string central_url, std::string secret = "", std::string key = "") {
    models::ServerSettings settings;
    settings.configured = true;
    settings.relay_url = std::move(relay_url);
    settings.central_url = std::move(central_url);
    settings.central_secret = std::move(secret);
    settings.machine_key = std::move(key);
    ASSERT_TRUE(storage::settings::save(app.context, settings));
  }

  // The default location LOC-9 differs from the session's LOC-1, so a test can tell which of the
  // two a request carried.
  OrderRecord order(std::string id = "ORD-1", std::string location = "LOC-9") {
    OrderRecord record;
    record.order_id = std::move(id);
    record.location_id = std::move(location);
    record.status = "queued";
    return record;
  }
};

class Download : public ServiceLink {
 protected:
  RecordingServer files;
  fs::path spool;

  void SetUp() override {
    ServiceLink::SetUp();
    // Only the path is computed; the directory is not created here. Its last part matches the
    // default id of order().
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

  // A missing directory gives an empty list, because directory_iterator would throw on it.
  // Iteration order is unspecified, so sort before comparing several names.
  std::vector<std::string> spool_entries() {
    std::vector<std::string> names;
    if (!fs::exists(spool)) return names;
    for (const auto& entry : fs::directory_iterator(spool)) names.push_back(entry.path().filename().string());
    return names;
  }
};

}  // namespace tolvaske::server_testing
