#include "utf8.h"

#include <gtest/gtest.h>

namespace tolvaske::utf8 {
namespace {

TEST(Utf8, InvalidSubpartsBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain ø — 𝄞", "plain ø — 𝄞"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82", r},                      // a sequence cut short is one subpart
      {"\xe2\x82" "A", r + "A"},
      {"\xc0\xaf", r + r},                  // overlong forms are refused byte by byte
      {"\xed\xa0\x80", r + r + r},          // surrogates
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xf0\x9f\x98", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  hello \n"), "hello");
  EXPECT_EQ(trim("\u00a0\u2003x y\u3000\t"), "x y");
  EXPECT_EQ(trim("\xff "), "\xff");
  EXPECT_EQ(trim(" \u200b "), "\u200b");  // zero width space is not white space
  EXPECT_EQ(trim(" \r\n"), "");
}

}  // namespace
}  // namespace tolvaske::utf8
