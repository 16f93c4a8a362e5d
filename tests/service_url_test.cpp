#include "service_url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvaske {
namespace {

// What each rule makes of a text given as a base URL: the form saved, the
// first refusal of that form (its scheme, then what the requests could not
// send; a refusal ending in "(" is followed by libcurl's reason and ")"),
// and the request URL made of the text as it stands.
TEST(ServiceUrl, RulesForABaseUrl) {
  struct Case {
    std::string given;
    std::string saved;
    std::string refusal;  // empty: accepted
    std::string request_url;
    std::string which = "Relay";
  };
  const std::string scheme = "Relay URL must start with http:// or https://";
  const std::string spaces = "Relay URL must not contain spaces or control characters";
  const std::string too_long = "Relay URL is too long (at most 2048 characters)";
  const std::string unread = "Relay URL is not a valid web address (";
  const std::string longest = "http://r.example/" + std::string(2048 - 17, 'p');
  std::string longest_accented = "http://r.example/";
  for (int i = 0; i < 2048 - 17; ++i) longest_accented += "\u00E9";
  const std::vector<Case> cases = {
      {"http://r.example", "http://r.example", "", "http://r.example/order/search"},
      {"https://c.example:8000/api", "https://c.example:8000/api", "", "https://c.example:8000/api/order/search",
       "Central"},
      {"http://h:1//", "http://h:1", "", "http://h:1/order/search"},
      // Trimmed for saving; the request URL takes the base as it stands.
      {" \thttp://r.example/api// \u3000", "http://r.example/api", "", " \thttp://r.example/api// \u3000/order/search"},
      {"\u00A0http://r.example /", "http://r.example ", spaces, "\u00A0http://r.example /order/search"},
      {"///", "", scheme, "/order/search"},
      {"", "", scheme, "/order/search"},
      {" / // ", "/ ", scheme, " / // /order/search"},
      {"http://", "http:", scheme, "http:/order/search"},
      {"HTTP://r.example", "HTTP://r.example", scheme, "HTTP://r.example/order/search"},
      {"Https://c.example", "Https://c.example", "Central URL must start with http:// or https://",
       "Https://c.example/order/search", "Central"},
      {"http:/r.example", "http:/r.example", scheme, "http:/r.example/order/search"},
      {"ftp://r.example", "ftp://r.example", scheme, "ftp://r.example/order/search"},
      {"r.example", "r.example", scheme, "r.example/order/search"},
      // Spaces and control characters, C0, DEL and C1, and bytes that are not UTF-8.
      {"http://r.example/a b", "http://r.example/a b", spaces, "http://r.example/a b/order/search"},
      {"http://r\texample", "http://r\texample", spaces, "http://r\texample/order/search"},
      {"http://r\u00A0.example", "http://r\u00A0.example", spaces, "http://r\u00A0.example/order/search"},
      {std::string("http://r\0.example", 17), std::string("http://r\0.example", 17), spaces,
       std::string("http://r\0.example/order/search", 30)},
      {"http://r\x7F.example", "http://r\x7F.example", spaces, "http://r\x7F.example/order/search"},
      {"http://r\u0085.example", "http://r\u0085.example", spaces, "http://r\u0085.example/order/search"},
      {"http://r\u009B.example", "http://r\u009B.example", spaces, "http://r\u009B.example/order/search"},
      {"http://r\xFF.example", "http://r\xFF.example", spaces, "http://r\xFF.example/order/search"},
      {"http://r\u00E9.example/\u00FCber", "http://r\u00E9.example/\u00FCber", "",
       "http://r\u00E9.example/\u00FCber/order/search"},
      // Counted in characters, before anything else.
      {longest, longest, "", longest + "/order/search"},
      {longest_accented, longest_accented, "", longest_accented + "/order/search"},
      {longest + "p", longest + "p", too_long, longest + "p/order/search"},
      {longest + " p", longest + " p", too_long, longest + " p/order/search"},
      // What libcurl does not read as http(s) with a host.
      {"http://r.example:99999", "http://r.example:99999", unread, "http://r.example:99999/order/search"},
      {"http://[::1", "http://[::1", unread, "http://[::1/order/search"},
      {"http://r.example:port", "http://r.example:port", unread, "http://r.example:port/order/search"},
      {"http://:80", "http://:80", unread, "http://:80/order/search"},
      {"https://%20", "https://%20", unread, "https://%20/order/search"},
      {"http://@", "http://@", unread, "http://@/order/search"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.size() > 80 ? c.given.substr(0, 80) + "..." : c.given);
    const std::string saved = service_url::normalised(c.given);
    EXPECT_EQ(saved, c.saved);
    auto checked = service_url::check_scheme(saved, c.which);
    if (checked) checked = service_url::check_sendable(saved, c.which);
    const std::string refusal = checked ? "" : checked.error();
    if (c.refusal.ends_with("(")) {
      EXPECT_TRUE(refusal.starts_with(c.refusal) && refusal.ends_with(")") && refusal.size() > c.refusal.size() + 1)
          << refusal;
    } else {
      EXPECT_EQ(refusal, c.refusal);
    }
    EXPECT_EQ(service_url::endpoint(c.given, "order/search"), c.request_url);
  }
}

}  // namespace
}  // namespace tolvaske
