/*
 * Pins down what the page may ask of the platform: which commands, from which window and page,
 * which addresses it may navigate to and which URLs it may open outside. check takes a command
 * with its caller, and the tests change one part at a time while the others stay acceptable, so
 * each refusal has a single cause. The URL given to the opener is judged separately by
 * check_opener_url. glob_match, the wildcard comparison, is tested on its own at the end.
 */
#include <gtest/gtest.h>

#include "shell/grants.h"

namespace tolvaske::shell::grants {
namespace {

// An acceptable page, used wherever the command or the window is what decides.
constexpr std::string_view kPage = "tolvaske://localhost/index.html";

TEST(Grants, OnlyThePagesFourPlatformCommandsAreGranted) {
  for (std::string_view command :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open", "plugin:opener|open_url"})
    EXPECT_TRUE(check(command, {"main", kPage})) << command;

  // Besides other commands, the list has near misses: a trailing space, capitals and a bare
  // prefix. Names must match exactly, and the refusal quotes the command as it was given.
  for (std::string_view command :
       {"plugin:opener|open_path", "plugin:window|close", "plugin:window|set_title", "plugin:event|emit",
        "plugin:dialog|save", "plugin:fs|read_file", "plugin:event|listen ", "PLUGIN:EVENT|LISTEN", "plugin:"}) {
    auto refused = check(command, {"main", kPage});
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error(), std::string(command) + " not allowed");
  }
}

TEST(Grants, OnlyTheWindowMainShowingAnAppPage) {
  EXPECT_EQ(check("plugin:event|listen", {"second", kPage}).error(), "plugin:event|listen not allowed for this window");
  EXPECT_EQ(check("plugin:event|listen", {"", kPage}).error(), "plugin:event|listen not allowed for this window");
  // Several of these begin like the app's address. A longer host, a port or a user name before the
  // host each make it a different origin, so comparing the text up to "localhost" would not be
  // enough.
  for (std::string_view page : {"https://example.com/", "http://localhost/index.html", "file:///index.html",
                                "tolvaske://localhost.example.com/", "tolvaske://localhost:80/",
                                "tolvaske://user@localhost/", "about:blank", ""})
    EXPECT_EQ(check("plugin:dialog|open", {"main", page}).error(), "plugin:dialog|open not allowed for this page")
        << page;
}

TEST(Grants, AppPagesAndNavigation) {
  for (std::string_view uri :
       {"tolvaske://localhost/", "tolvaske://localhost/index.html", "tolvaske://localhost/assets/x.js?v=1#top"}) {
    EXPECT_TRUE(is_app_page(uri)) << uri;
    EXPECT_TRUE(may_navigate(uri)) << uri;
  }
  // The blank page may be navigated to, yet it is not an app page: the test above shows it is
  // refused commands.
  EXPECT_TRUE(may_navigate("about:blank"));
  for (std::string_view uri :
       {"about:srcdoc", "https://example.com/", "http://127.0.0.1:1420/", "file:///home/a/order.pdf",
        "data:text/html,<p>", "blob:tolvaske://localhost/1234", "about:config", "javascript:alert(1)",
        "tolvaske://localhost", "tolvaske://evil/", "TOLVASKE://localhost/"})
    EXPECT_FALSE(may_navigate(uri)) << uri;
}

TEST(Grants, OpenerScope) {
  for (std::string_view url :
       {"https://example.com/help", "http://example.com", "mailto:shop@example.com", "tel:+911234567890", "https://"})
    EXPECT_TRUE(check_opener_url(url)) << url;
  // https: lacks the slashes and the capitals do not match. The last two start correctly but hold
  // a line feed and a DEL, and control characters are refused anywhere in the URL.
  for (std::string_view url :
       {"file:///etc/passwd", "ftp://example.com/", "javascript:alert(1)", "smb://host/share", "tolvaske://localhost/",
        "", "https:", "HTTPS://EXAMPLE.COM/", "https://example.com/\n--flag", "https://example.com/\x7f"}) {
    auto refused = check_opener_url(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "plugin:opener|open_url not allowed for this URL");
  }
}

// A star stands for any run of characters, including none, and the pattern must cover the whole
// text. With a*c, abbc matches with the star taking "bb", and ac with it taking nothing, but acb
// fails because b is left over.
TEST(Grants, GlobMatching) {
  struct Case {
    std::string_view pattern, text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "", false},
      {"*", "", true},
      {"*", "anything", true},
      {"https://*", "https://a", true},
      {"https://*", "http://a", false},
      {"a*c", "abbc", true},
      {"a*c", "ac", true},
      {"a*c", "acb", false},
      {"*b*", "abc", true},
      {"*b*", "ac", false},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace tolvaske::shell::grants
