/*
 * Compares the app's content security policy with a fixed list and with the page the front end
 * really built. parse_policy turns the policy text into sets of sources; start_tags turns HTML
 * into tags with attributes, after markup_only has removed text that could pass for tags. For each
 * thing a tag loads, source_for or sha256_source gives the source the policy would have to list.
 * One test keeps the policy from growing, another keeps it wide enough for the built page, and the
 * last tests the scanner itself, since a scanner that missed tags would let the page test pass.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/config.h"

namespace tolvaske::shell::config {
namespace {

using Directives = std::map<std::string, std::set<std::string>>;

// "name source source; name ..." as each directive's set of sources.
Directives parse_policy(std::string_view policy) {
  Directives directives;
  std::istringstream in{std::string(policy)};
  std::string directive;
  while (std::getline(in, directive, ';')) {
    std::istringstream words(directive);
    std::string name, source;
    // An empty piece, such as the one after a closing semicolon, has no name and is skipped.
    if (!(words >> name)) continue;
    // Browsers ignore a repeated directive, but the map would merge both sets and make the policy
    // look wider than it is, so a repeat fails the test.
    EXPECT_FALSE(directives.contains(name)) << "twice: " << name;
    auto& sources = directives[name];
    while (words >> source) sources.insert(source);
  }
  return directives;
}

// Builds the form in which a policy lists an inline handler: the Base64 of the text's SHA-256
// between single quotes. The hash covers the exact bytes, so one changed space gives another
// source.
std::string sha256_source(std::string_view text) {
  // sodium_init returns 1 when the library is already initialised, so any result from 0 up is fine
  // on repeated calls.
  EXPECT_GE(sodium_init(), 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The length macro counts the closing NUL: 32 digest bytes make 44 characters, so the array
  // holds 45.
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

std::string decode_entities(std::string text) {
  // The ampersand comes last so that text is decoded once: "&amp;lt;" becomes "&lt;" and not "<".
  // If it came first, the ampersand it produced would start a new entity for the later rounds.
  const std::pair<std::string_view, std::string_view> entities[] = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (auto [entity, character] : entities)
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, entity.size(), character);
  return text;
}

struct Tag {
  std::string name;
  std::map<std::string, std::string> attributes;  // names lower-cased, values decoded
};

std::string lower(std::string text) {
  // Taken as unsigned char because tolower is undefined for negative values, which bytes above 127
  // would be where char is signed.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The page without its comments and without the insides of its script and
// style elements, whose text is not markup.
std::string markup_only(std::string_view html) {
  std::string out;
  // Lower-cased so that <SCRIPT> is recognised as well. It has the same length as the page, so
  // `at` is valid in both, while the output is copied from the original.
  const std::string folded = lower(std::string(html));
  size_t at = 0;
  while (at < html.size()) {
    if (html.substr(at).starts_with("<!--")) {
      size_t end = html.find("-->", at + 4);
      // A comment that is never closed swallows the rest of the page.
      at = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    std::string_view raw_text;
    for (std::string_view name : {"script", "style"})
      if (folded.compare(at, name.size() + 1, "<" + std::string(name)) == 0) raw_text = name;
    // Neither a script nor a style starts here, so one character is copied and the scan moves on
    // by one.
    if (raw_text.empty()) {
      out += html[at++];
      continue;
    }
    size_t tag_end = html.find('>', at);
    size_t close = folded.find("</" + std::string(raw_text), tag_end);
    // With no end to the tag or no closing tag, the remainder is kept as it stands and scanning
    // stops.
    if (tag_end == std::string_view::npos || close == std::string::npos) return out + std::string(html.substr(at));
    // Keeps the start tag with its attributes and jumps to the closing tag. In "<style>a >
    // b</style>" the text "a > b" is dropped, and "</style>" is then copied like ordinary text.
    out += html.substr(at, tag_end + 1 - at);
    at = close;
  }
  return out;
}

// The start tags of an HTML page. Enough for the page the front end builds.
std::vector<Tag> start_tags(std::string_view html) {
  const std::string markup = markup_only(html);
  std::vector<Tag> tags;
  const std::regex tag_pattern("<([a-zA-Z][a-zA-Z0-9-]*)([^>]*)>");
  // The value is in one of three groups: double-quoted, single-quoted or bare. At most one of them
  // has text, so joining the three below gives the value, and an attribute without one gives "".
  const std::regex attribute_pattern("([^\\s=/]+)(?:\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+)))?");
  for (std::sregex_iterator t(markup.begin(), markup.end(), tag_pattern), end; t != end; ++t) {
    Tag tag{.name = lower((*t)[1].str()), .attributes = {}};
    // Needs a named string, because the regex iterator keeps positions in it while the loop runs.
    const std::string rest = (*t)[2].str();
    for (std::sregex_iterator a(rest.begin(), rest.end(), attribute_pattern); a != end; ++a)
      tag.attributes[lower((*a)[1].str())] = decode_entities((*a)[2].str() + (*a)[3].str() + (*a)[4].str());
    tags.push_back(std::move(tag));
  }
  return tags;
}

// The source that allows loading `url` from the page: 'self' for the page's
// own files, else the scheme and host.
std::string source_for(std::string_view url) {
  std::cmatch match;
  std::string text(url);
  if (std::regex_search(text.c_str(), match, std::regex("^(https?://[^/?#]+)"))) return match[1].str();
  return "'self'";
}

// An unreadable file is reported here and gives an empty page, in which the caller then finds no
// script.
std::string built_page() {
  std::ifstream in(TOLVASKE_WEB_PAGE, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << TOLVASKE_WEB_PAGE;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PagePolicy, RefusesWhatThePageDoesNotLoad) {
  const Directives policy = parse_policy(Config{}.security.csp);
  // The sets are compared whole, so an added source or directive fails just as a removed one does.
  // Change this list together with the policy.
  const Directives expected = {
      {"default-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'unsafe-inline'", "https://fonts.googleapis.com"}},
      {"font-src", {"https://fonts.gstatic.com"}},
      {"img-src", {"'self'"}},
      {"connect-src", {"'self'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
  };
  // Frames, objects, workers, media and every other fetch fall to default-src.
  EXPECT_EQ(policy, expected);
}

TEST(PagePolicy, AllowsWhatTheBuiltPageLoads) {
  const Directives policy = parse_policy(kContentSecurityPolicy);
  // Looks at the named directive alone, without falling back to default-src: a directive the
  // policy lacks allows nothing here.
  auto allows = [&](const std::string& directive, const std::string& source) {
    auto it = policy.find(directive);
    return it != policy.end() && it->second.contains(source);
  };
  const std::vector<Tag> tags = start_tags(built_page());
  int scripts = 0, stylesheets = 0, handlers = 0;
  for (const Tag& tag : tags) {
    // An absent attribute and an empty one both give "", so neither counts as loading anything.
    auto attribute = [&](const std::string& name) {
      auto it = tag.attributes.find(name);
      return it == tag.attributes.end() ? std::string() : it->second;
    };
    for (const auto& [name, value] : tag.attributes) {
      if (!name.starts_with("on")) continue;
      ++handlers;
      // An inline handler runs under a hash only if the policy lists both the digest and
      // 'unsafe-hashes'; the digest alone covers script elements.
      EXPECT_TRUE(allows("script-src", "'unsafe-hashes'") && allows("script-src", sha256_source(value)))
          << "inline handler " << name << "=\"" << value << "\" is not allowed";
    }
    if (tag.name == "script") {
      ++scripts;
      // Stops the test at once, since without src there is no address to compare.
      ASSERT_FALSE(attribute("src").empty()) << "an inline script, which the policy refuses";
      EXPECT_TRUE(allows("script-src", source_for(attribute("src")))) << attribute("src");
    } else if (tag.name == "style") {
      EXPECT_TRUE(allows("style-src", "'unsafe-inline'"));
    } else if (tag.name == "link") {
      const std::string rel = attribute("rel"), href = attribute("href");
      if (rel == "stylesheet") {
        ++stylesheets;
        EXPECT_TRUE(allows("style-src", source_for(href))) << href;
      } else if (rel == "icon") {
        EXPECT_TRUE(allows("img-src", source_for(href))) << href;
      } else if (rel == "preconnect" && tag.attributes.contains("crossorigin")) {
        // Browsers fetch fonts in anonymous CORS mode, which needs a connection opened with
        // crossorigin. Such a preconnect therefore names a font host and is held against font-src.
        EXPECT_TRUE(allows("font-src", source_for(href))) << "font files from " << href;
      } else {
        EXPECT_EQ(rel, "preconnect") << "a link the policy was not written for: " << href;
      }
    } else {
      // Images, frames and other elements with a src are not expected in the page, so one
      // appearing fails here until a rule is written for it.
      EXPECT_TRUE(attribute("src").empty()) << "<" << tag.name << "> loads " << attribute("src");
    }
  }
  EXPECT_EQ(scripts, 1);  // the one module
  // The web fonts' links are the script's, added once the login card is
  // painted: in the page, their requests would delay that paint.
  EXPECT_EQ(stylesheets, 0);
  EXPECT_EQ(handlers, 0);
}

TEST(PagePolicy, ThePageScannerSeesHandlersAndSources) {
  const std::vector<Tag> tags = start_tags(
      "<!-- <script>not a tag</script> --><script type=module src='/a.js'></script>"
      "<style>a > b { color: red }</style>"
      "<link href=\"https://fonts.example/css?a=1&amp;b=2\" rel=stylesheet onload=\"this.x = &quot;y&quot;\" />");
  // The script inside the comment is not counted, and the ">" in the style text neither ends nor
  // starts a tag.
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].name, "script");
  EXPECT_EQ(tags[0].attributes.at("src"), "/a.js");
  EXPECT_EQ(tags[1].name, "style");
  // The sample has an entity in the link and quotes in the handler, so both decoding and the bare,
  // single-quoted and double-quoted values are exercised.
  EXPECT_EQ(tags[2].attributes.at("href"), "https://fonts.example/css?a=1&b=2");
  EXPECT_EQ(tags[2].attributes.at("onload"), "this.x = \"y\"");
  EXPECT_EQ(source_for(tags[2].attributes.at("href")), "https://fonts.example");
  EXPECT_EQ(source_for("/a.js"), "'self'");
  // The digest of a handler as the policy lists it (checked with openssl).
  EXPECT_EQ(sha256_source("this.media = 'all'"), "'sha256-C6b/4Iv4ZcrPnfjsnUI/tt1KLtFSZRbC4PywNhjbLfw='");
}

}  // namespace
}  // namespace tolvaske::shell::config
