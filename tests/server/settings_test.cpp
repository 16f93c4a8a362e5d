/*
 * Checks which value wins for the two service URLs and the central secret, and when a session is
 * refused. The first test drives the resolver directly with its own lookup; the others go through
 * the fixture, where saved settings, the session and the variable map are shared state that
 * successive steps overwrite. Order therefore matters inside a test: a variable once set stays set
 * for the lines below it. The last test runs five request functions with unusable sessions and
 * looks at both recording servers to show that nothing was sent.
 */
#include "server/settings.h"

#include <gtest/gtest.h>

#include "server/download.h"
#include "server/requests.h"
#include "server/service_link.h"
#include "test_support.h"

namespace tolvaske {
namespace {

namespace fs = std::filesystem;
using models::Json;
using models::OrderFile;
using server_testing::ServiceLink;
using server_testing::signed_in;
using testing_support::TestApp;

// ---------------------------------------------------------------- settings

TEST(ServerResolve, SavedSettingThenVariableThenDefault) {
  // One row of inputs and the winner. A nullopt variable means unset, which lets the built-in
  // through, whereas "" means set and is returned as it is.
  struct Case {
    std::string saved;
    std::optional<std::string> variable;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  http://saved:1/  ", "http://env:2", "http://saved:1/"},
      {"\xC2\xA0http://nbsp\xE3\x80\x80", std::nullopt, "http://nbsp"},  // U+00A0 and U+3000 trimmed
      {" \t\n", "  http://env:2 ", "  http://env:2 "},                   // the variable is not trimmed
      {"", "", ""},                                                      // set but empty still wins
      {"", std::nullopt, "http://builtin"},
      {"", std::string("bad\xFF"), "http://builtin"},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    // Returns the row's variable for whatever name is asked, so the name is checked here;
    // otherwise a lookup of the wrong variable would go unnoticed.
    const server::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      EXPECT_EQ(name, "TOLVASKE_RELAY_URL");
      return c.variable;
    };
    EXPECT_EQ(server::resolve(c.saved, "TOLVASKE_RELAY_URL", "http://builtin", env), c.expected) << c.saved;
  }
}

TEST_F(ServiceLink, BlankSavedUrlsFallBackToVariablesThenBuiltIns) {
  // Three spaces and an empty string both count as blank, so each URL moves on to its variable,
  // unset at first, and then to the built-in.
  save_settings("   ", "");
  EXPECT_EQ(server::relay_base_url(app.context, options), "http://localhost:8003");
  EXPECT_EQ(server::central_base_url(app.context, options), "http://localhost:8000");
  env["TOLVASKE_RELAY_URL"] = relay.base_url();
  // The added slash shows that a variable's value comes back unaltered, without its trailing slash
  // being removed.
  env["TOLVASKE_CENTRAL_URL"] = central.base_url() + "/";
  EXPECT_EQ(server::relay_base_url(app.context, options), relay.base_url());
  EXPECT_EQ(server::central_base_url(app.context, options), central.base_url() + "/");
}

TEST_F(ServiceLink, WithoutAnySettingsFileTheBuiltInUrlsApply) {
  // A second app in which nothing was saved. The options are still the fixture's, so the variable
  // set below is visible to the lookups made with this app.
  TestApp fresh;
  EXPECT_EQ(server::relay_base_url(fresh.context, options), "http://localhost:8003");
  EXPECT_EQ(server::central_base_url(fresh.context, options), "http://localhost:8000");
  env["TOLVASKE_RELAY_URL"] = "http://ignored";  // built-in settings are not blank
  EXPECT_EQ(server::relay_base_url(fresh.context, options), "http://localhost:8003");
}

TEST_F(ServiceLink, CentralSecretRule) {
  // The saved secret is trimmed, so "  s3cret  " becomes "s3cret", and one made of spaces alone
  // counts as not saved.
  save_settings(relay.base_url(), central.base_url(), "  s3cret  ");
  EXPECT_EQ(server::central_secret(app.context, options), "s3cret");
  save_settings(relay.base_url(), central.base_url(), "   ");
  EXPECT_EQ(server::central_secret(app.context, options), std::nullopt);
  // An empty variable means no secret here, unlike the URLs, where a variable that is set but
  // empty still wins. A non-empty one is used with its spaces, as the last line shows.
  env["TOLVASKE_CENTRAL_SECRET"] = "";
  EXPECT_EQ(server::central_secret(app.context, options), std::nullopt);
  env["TOLVASKE_CENTRAL_SECRET"] = " from-env ";
  EXPECT_EQ(server::central_secret(app.context, options), " from-env ");
}

TEST_F(ServiceLink, AuthHeadersNeedASignedInSessionWithAScope) {
  sign_in(models::AuthState{});
  EXPECT_EQ(server::auth_headers(app.context).error(), "Not authenticated");

  // With no location at all, the business becomes the scope.
  auto business_only = signed_in(std::nullopt, "t");
  business_only.business = "BIZ";
  sign_in(business_only);
  EXPECT_EQ(server::auth_headers(app.context)->scope, "BIZ");

  // A location that is present but empty is not skipped in favour of the business: the session is
  // refused although BIZ is set.
  auto empty_location = signed_in("", "t");
  empty_location.business = "BIZ";
  sign_in(empty_location);
  EXPECT_EQ(server::auth_headers(app.context).error(), "Session has no location or business scope");

  sign_in(signed_in(std::nullopt, "t"));
  EXPECT_EQ(server::auth_headers(app.context).error(), "Session has no location or business scope");

  // A missing token is no error by itself. The headers are still built, with an empty token,
  // because the scope is what decides.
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
  // The two states reach the two different refusals: the default one is not logged in, and the
  // other is logged in with an empty location.
  for (const auto& state : {models::AuthState{}, signed_in("", "t")}) {
    sign_in(state);
    const std::string expected = state.is_logged_in ? "Session has no location or business scope" : "Not authenticated";
    EXPECT_EQ(server::machine_order_sync(app.context, "L", Json::object(), {}, options).error(), expected);
    EXPECT_EQ(server::search_orders(app.context, options).error(), expected);
    EXPECT_EQ(server::accept_order(app.context, order(), options).error().text, expected);
    EXPECT_EQ(server::report_job_status(app.context, "queue", order(), options).error(), expected);
    EXPECT_EQ(server::download_order_file(app.context, order(), file, spool, options).error(), expected);
  }
  // Looked at after the loop, so one stray request from any function in either round makes this
  // fail.
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(central.requests().empty());
}

}  // namespace
}  // namespace tolvaske
