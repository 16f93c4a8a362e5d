// The records' JSON forms: compact text (declaration order), JSON values
// (sorted keys) and indented text (the session and settings files), and
// reading them back.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"

namespace tolvaske::models {

// Writing never fails. Defined for every record above.
template <class T>
std::string to_compact_text(const T& record);
template <class T>
std::string to_compact_text(const std::vector<T>& records);
template <class T>
Json to_value(const T& record);
// AuthState and ServerSettings only: the session and settings file form.
template <class T>
std::string to_indented_text(const T& record);

// Reading yields the whole record or one error text. Defined for AuthState,
// ServerSettings, ServerLoginResponse, TokenPayload, PrinterConfig,
// PrinterStateSnapshot, PrinterProfile, OrderFile and OrderRecord.
template <class T>
std::expected<T, std::string> from_value(const Json& value);
// AuthState and ServerSettings only: one JSON text, duplicate keys refused,
// errors ending " at line L column C".
template <class T>
std::expected<T, std::string> from_text(std::string_view text);
// Reads input that may carry a secret (a command's arguments, the login
// answer) by the same rules, but the error text names the kind of an
// ill-fitting value and never quotes it. A record is read only from a JSON
// object. Defined for bool, uint32_t, std::string, optionals of these,
// ServerSettings and ServerLoginResponse.
template <class T>
std::expected<T, std::string> from_value_unquoted(const Json& value);

// What parsing JSON text would build, counted on the text first: copying a
// parsed value recurses once per level, and every value costs memory
// whatever its length. Brackets, quotes and the like inside strings do not
// count.
struct JsonScan {
  // Where an array or object first opens nested deeper than the limit; npos
  // when none does. The scan stops there.
  size_t too_deep_at = std::string_view::npos;
  // Every number, literal, string, array and object met, object keys too.
  size_t values = 0;
};
JsonScan scan_json(std::string_view text, size_t depth_limit);

// scan_json(text, limit).too_deep_at.
size_t first_nesting_beyond(std::string_view text, size_t limit);

// Writes a JSON value as compact text; invalid UTF-8 is replaced, never thrown.
std::string dump_compact(const Json& value);

}  // namespace tolvaske::models
