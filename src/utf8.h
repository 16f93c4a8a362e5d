// UTF-8 checks and repairs for text that arrives from outside: program
// output, service answers, printer attributes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvaske::utf8 {

// The code point starting at byte `at` and its length; none where no
// well-formed sequence starts (overlong forms and surrogates included).
std::optional<std::pair<char32_t, size_t>> next_code_point(std::string_view text, size_t at);

bool is_valid(std::string_view text);

// How many characters valid text holds: its bytes less the continuation bytes.
size_t characters(std::string_view text);

// Appends the UTF-8 form of one code point.
void append(std::string& out, char32_t c);

// Valid text unchanged; each maximal invalid subpart becomes U+FFFD.
std::string to_valid(std::string_view text);

// The Unicode White_Space characters.
bool is_space(char32_t c);

// `text` without Unicode white space at either end; invalid bytes count as
// non-space.
std::string_view trim(std::string_view text);

// Letters A to Z made a to z, every other byte kept, whatever the locale.
std::string lower_ascii(std::string_view text);

// Full Unicode lower-casing (invalid bytes kept as they are): a word-final
// capital sigma takes the final form, a dotted capital I becomes "i" and a
// combining dot, whatever the locale.
std::string lower_case(std::string_view text);

}  // namespace tolvaske::utf8
