/*
 * Pins down the UTF-8 helpers with tables of exact bytes: repair and validation of broken input,
 * trimming, encoding and decoding of code points, and ASCII and full Unicode lower-casing. Hex
 * escapes are used where the bytes themselves matter.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace tolvaske::utf8 {
namespace {

TEST(Utf8, InvalidSubpartsBecomeOneReplacementEach) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // E2 82 is a proper start of a three-byte sequence, so it yields one replacement. After ED only
  // 80 to 9F may follow, so in ED A0 80 no two bytes belong together and each is replaced.
  const Case cases[] = {
      {"plain ø — 𝄞", "plain ø — 𝄞"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r},  // a sequence cut short is one subpart
      {"\xe2\x82"
       "A",
       r + "A"},
      {"\xc0\xaf", r + r},                  // overlong forms are refused byte by byte
      {"\xed\xa0\x80", r + r + r},          // surrogates
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xf0\x9f\x98", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid(c.in), c.out) << c.in;
    // Text is valid exactly when repairing it changes nothing.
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

TEST(Utf8, AppendWritesEachLengthAndReadsBack) {
  // The values sit on both sides of each length change: 7F and 80, 7FF and 800, FFFF and 10000.
  const std::pair<char32_t, std::string> cases[] = {
      {U'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [code, bytes] : cases) {
    std::string out = "x";
    append(out, code);
    EXPECT_EQ(out, "x" + bytes) << static_cast<uint32_t>(code);
    // Decoding starts at offset 1, past the "x", and the second result is the length of the
    // sequence, not its end offset.
    EXPECT_EQ(next_code_point(out, 1), std::pair(code, bytes.size())) << static_cast<uint32_t>(code);
  }
}

TEST(Utf8, LowerAsciiChangesOnlyAToZ) {
  EXPECT_EQ(lower_ascii("IPP://Host/ÄÖ"), "ipp://host/ÄÖ");
  // "@" and "[" are the direct neighbours of A to Z, so an off-by-one range would show here.
  EXPECT_EQ(lower_ascii("\xC3\x84[@Z`"), "\xC3\x84[@z`");
}

TEST(Utf8, LowerCasingIsTheFullUnicodeOne) {
  // Lower-casing can change the length: C4 B0 is two bytes and becomes three, "i" plus a combining
  // dot.
  const std::pair<const char*, const char*> cases[] = {
      {"\xC4\xB0zmir", "i\xCC\x87zmir"},                                                   // dotted capital I
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3._ipp", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82._ipp"},  // word-final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                            // sigma starting a word
      {"\xCE\x9F\xCE\xA3\xCE\x91", "\xCE\xBF\xCF\x83\xCE\xB1"},                            // sigma inside a word
      {"A \xCE\xA3 B", "a \xCF\x83 b"},                                                    // sigma alone
      {"x\xffY", "x\xffy"},                                                                // a stray byte stays
  };
  for (auto [text, lower] : cases) EXPECT_EQ(lower_case(text), lower) << text;
}

}  // namespace
}  // namespace tolvaske::utf8
