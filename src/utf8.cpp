/*
 * Checks, repairs, trims and lower-cases UTF-8 text. next_code_point is the strict decoder that
 * the validity check, the repair, trim and decode step through text with; classify and good_tail
 * give it the allowed byte ranges. Bytes that form no valid sequence are replaced by to_valid but
 * kept by trim and lower_case. lower_case decodes the whole text first, because the form of a
 * capital sigma depends on its neighbours.
 */
#include "utf8.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <vector>

namespace tolvaske::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct LeadByte {
  size_t tail = 0;          // continuation bytes expected
  unsigned char lo = 0x80;  // allowed range of the first of them
  unsigned char hi = 0xBF;
};

// None for a byte that cannot start a sequence.
std::optional<LeadByte> classify(unsigned char lead) {
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return LeadByte{1};
  if (lead == 0xE0) return LeadByte{2, 0xA0, 0xBF};  // no overlong forms
  if (lead == 0xED) return LeadByte{2, 0x80, 0x9F};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return LeadByte{2};
  // The lower bound 0x90 shuts out four-byte forms of code points below U+10000.
  if (lead == 0xF0) return LeadByte{3, 0x90, 0xBF};
  if (lead == 0xF4) return LeadByte{3, 0x80, 0x8F};  // nothing past U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return LeadByte{3};
  return std::nullopt;
}

// How many continuation bytes after `at` fit the sequence its lead starts.
size_t good_tail(std::string_view text, size_t at, const LeadByte& lead) {
  size_t good = 0;
  while (good < lead.tail && at + 1 + good < text.size()) {
    const auto c = static_cast<unsigned char>(text[at + 1 + good]);
    // The lead narrows the range of the first continuation byte only; later ones may be 80 to BF.
    const unsigned char lo = good == 0 ? lead.lo : 0x80;
    const unsigned char hi = good == 0 ? lead.hi : 0xBF;
    if (c < lo || c > hi) break;
    ++good;
  }
  return good;
}

}  // namespace

// Needs at < text.size(). Gives the code point and its length in bytes, or nothing for a bad or
// cut-off sequence.
std::optional<std::pair<char32_t, size_t>> next_code_point(std::string_view text, size_t at) {
  const auto first = static_cast<unsigned char>(text[at]);
  if (first < 0x80) return std::pair{char32_t{first}, size_t{1}};
  auto lead = classify(first);
  if (!lead || good_tail(text, at, *lead) != lead->tail) return std::nullopt;
  // The mask keeps the lead's value bits. For E2 82 AC the tail is 2, the mask 0x0F and the value
  // 2; the next bytes make it 0x82, then 0x20AC.
  char32_t value = first & (0x3F >> lead->tail);
  for (size_t k = 1; k <= lead->tail; ++k) value = (value << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return std::pair{value, lead->tail + 1};
}

bool is_valid(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    auto point = next_code_point(text, at);
    if (!point) return false;
    at += point->second;
  }
  return true;
}

size_t characters(std::string_view text) {
  // Counts the bytes that are not continuation bytes, which equals the number of code points only
  // when the text is valid.
  return static_cast<size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

// The caller must pass a valid code point: surrogates and values past U+10FFFF are not refused.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_valid(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t at = 0; at < text.size();) {
    if (auto point = next_code_point(text, at)) {
      out.append(text.substr(at, point->second));
      at += point->second;
      continue;
    }
    auto lead = classify(static_cast<unsigned char>(text[at]));
    out.append(kReplacement);
    // Skips the lead together with the continuation bytes that fitted, so a cut-off sequence gives
    // one replacement: E2 82 41 becomes U+FFFD and "A".
    at += 1 + (lead ? good_tail(text, at, *lead) : 0);
  }
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The result is a view into text and must not outlive it. A bad byte counts as non-space; a text
// of spaces alone leaves first at its size and end at 0, which gives an empty view.
std::string_view trim(std::string_view text) {
  size_t first = text.size();
  size_t end = 0;
  for (size_t at = 0; at < text.size();) {
    const auto point = next_code_point(text, at);
    const size_t length = point ? point->second : 1;
    if (!point || !is_space(point->first)) {
      first = std::min(first, at);
      end = at + length;
    }
    at += length;
  }
  return first >= end ? std::string_view() : text.substr(first, end - first);
}

// Not std::tolower: under a Turkish locale it leaves "I" as it is.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

locale_t utf8_locale() {
  // Created once and kept for the life of the process. It is null where the system has no C.UTF-8
  // locale, so users must check it.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// One code point of a text being lower-cased; `length` 0 marks a byte that
// starts no valid sequence (it is kept as it is).
struct Decoded {
  char32_t cp = 0;
  size_t length = 0;
};

std::vector<Decoded> decode(std::string_view text) {
  std::vector<Decoded> out;
  for (size_t i = 0; i < text.size();) {
    auto next = utf8::next_code_point(text, i);
    out.push_back(next ? Decoded{next->first, next->second} : Decoded{static_cast<unsigned char>(text[i]), 0});
    i += next ? next->second : 1;
  }
  return out;
}

bool is_cased(const Decoded& d, locale_t locale) {
  if (d.length == 0) return false;
  // Setting bit 0x20 maps A-Z onto a-z, while "@" (0x40) becomes 0x60, just below "a", and stays
  // out.
  if (d.cp < 0x80) return (d.cp | 0x20) >= 'a' && (d.cp | 0x20) <= 'z';
  auto wide = static_cast<wint_t>(d.cp);
  return locale && (iswupper_l(wide, locale) || iswlower_l(wide, locale));
}

// Marks and the in-word punctuation that casing looks through.
bool is_case_ignorable(const Decoded& d) {
  if (d.length == 0) return false;
  switch (d.cp) {
    case '\'':
    case '.':
    case ':':
    case 0xB7:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027: return true;
    default: return (d.cp >= 0x300 && d.cp <= 0x36F) || d.cp == 0x200D || d.cp == 0xAD;
  }
}

// A capital sigma that ends a word lower-cases to the final form.
bool ends_word(const std::vector<Decoded>& cps, size_t at, locale_t locale) {
  // In ΟΔΟΣ. the last letter has a cased one before it and, past the full stop, none after it, so
  // it is final. A sigma standing alone has no cased letter before it and is not.
  size_t before = at;
  while (before > 0 && is_case_ignorable(cps[before - 1])) --before;
  if (before == 0 || !is_cased(cps[before - 1], locale)) return false;
  size_t after = at + 1;
  while (after < cps.size() && is_case_ignorable(cps[after])) ++after;
  return after == cps.size() || !is_cased(cps[after], locale);
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::vector<Decoded> cps = decode(text);
  std::string out;
  out.reserve(text.size());
  locale_t locale = utf8_locale();
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i].cp;
    if (cps[i].length == 0) {
      // A bad byte goes back unchanged; append would encode 0xFF as the two bytes C3 BF.
      out += static_cast<char>(cp);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x130) {  // capital I with dot: "i" and a combining dot
      // Written out here because towlower_l can return only one code point.
      out += "i\xCC\x87";
    } else if (cp == 0x3A3 && ends_word(cps, i, locale)) {
      utf8::append(out, 0x3C2);
    } else {
      utf8::append(out, locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale)) : cp);
    }
  }
  return out;
}

}  // namespace tolvaske::utf8
