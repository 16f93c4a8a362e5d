/*
 * Converts records to JSON and back, choosing the conversion for each field from its C++ type at
 * compile time. Writers build a JSON tree with write_field and may turn it into text. from_text
 * first parses with CheckedSax, which bounds nesting and notes repeated keys, and then joins
 * from_value in read_record, which recurses through read_field. The first failure is passed up as
 * text and no half-read record is returned. scan_json works apart from the tree, on bytes alone,
 * and also locates the bracket that broke the nesting limit.
 */
#include "record_json.h"

#include <charconv>
#include <cmath>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "record_fields.h"

namespace tolvaske::models {

using OrderedJson = nlohmann::ordered_json;

namespace {

using fields::each_field;
using fields::field_count;
using fields::Record;
using fields::record_name;

// ---------------------------------------------------------------------------
// Writing. J is ordered_json (declaration order, for text) or Json (sorted keys).

// JSON text with `indent` spaces per level (-1: compact); invalid UTF-8 is
// replaced, never thrown.
template <class J>
std::string dump_text(const J& j, int indent = -1) {
  return j.dump(indent, ' ', false, J::error_handler_t::replace);
}

// A float32 goes through its own shortest text, so 0.1f is written 0.1.
double widen(float value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  // The plain conversion is the fallback; for 0.1f it would give 0.10000000149011612.
  double wide = value;
  if (ec == std::errc()) std::from_chars(text, end, wide);
  return wide;
}

// The order of the branches matters. Strings and Json also have begin() and size(), so they must
// be taken before the list branch, or a string would become an array of characters. Optionals are
// recognised by has_value(), and what is left must be a record.
template <class J, class T>
J write_field(const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return J(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    // JSON has no NaN or infinity. The null written instead reads back into an optional field, but
    // a plain floating-point field refuses it.
    if (!std::isfinite(value)) return J(nullptr);
    if constexpr (std::is_same_v<T, float>)
      return J(widen(value));
    else
      return J(value);
  } else if constexpr (std::is_integral_v<T>) {
    return J(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    return J(value);
  } else if constexpr (requires {
                         typename T::value_type;
                         value.has_value();
                       }) {
    // An empty optional is written as null, so its key is always present in the object.
    return value ? write_field<J>(*value) : J(nullptr);
  } else if constexpr (requires {
                         value.begin();
                         value.size();
                       }) {
    J array = J::array();
    for (const auto& element : value) array.push_back(write_field<J>(element));
    return array;
  } else {
    static_assert(Record<T>);
    J object = J::object();
    // With ordered_json a new key is appended, which keeps declaration order; Json sorts it in.
    each_field(value, [&](const char* key, const auto& field) { object[key] = write_field<J>(field); });
    return object;
  }
}

// ---------------------------------------------------------------------------
// Reading from a JSON value.

using Status = std::expected<void, std::string>;

// Set on this thread while outside input is read whose values may be
// secrets: error texts then name a value's kind but not the value.
thread_local bool t_values_hidden = false;

// For the number 70000 this gives "integer `70000`", or just "integer" while values are hidden.
std::string kind_and_value(std::string_view kind, const std::string& value) {
  return t_values_hidden ? std::string(kind) : fmt::format("{} {}", kind, value);
}

template <class J>
std::string describe(const J& j) {
  switch (j.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return kind_and_value("boolean", fmt::format("`{}`", j.template get<bool>()));
    case J::value_t::number_integer: return kind_and_value("integer", fmt::format("`{}`", j.template get<int64_t>()));
    case J::value_t::number_unsigned: return kind_and_value("integer", fmt::format("`{}`", j.template get<uint64_t>()));
    case J::value_t::number_float: return kind_and_value("floating point", fmt::format("`{}`", dump_text(j)));
    // Dumping the string adds the quotes and escapes control characters, so a line break in a
    // value cannot split the error text.
    case J::value_t::string: return kind_and_value("string", dump_text(j));
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    default: return "value";
  }
}

template <class J>
std::unexpected<std::string> invalid_type(const J& j, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(j), expected));
}

// A type without a branch of its own gets the last name, f64, so a further integer width needs its
// own branch.
template <class T>
constexpr std::string_view number_name() {
  if constexpr (std::is_same_v<T, uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, float>)
    return "f32";
  else
    return "f64";
}

// Integers: whole JSON numbers in range only; 3.0 is a float and refused.
template <class J, class T>
Status read_integer(const J& j, T& out) {
  // in_range compares by value across signed and unsigned types. Thus -1 is refused for u32 and
  // 70000 for u16, where a cast would wrap them to 4294967295 and 4464.
  const auto take = [&out](auto v) -> Status {
    if (!std::in_range<T>(v))
      return std::unexpected(fmt::format("invalid value: {}, expected {}",
                                         kind_and_value("integer", fmt::format("`{}`", v)), number_name<T>()));
    out = static_cast<T>(v);
    return {};
  };
  // Must be asked first, because is_number_integer is also true for unsigned numbers. Otherwise
  // 18446744073709551615 would be taken as -1.
  if (j.is_number_unsigned()) return take(j.template get<uint64_t>());
  if (j.is_number_integer()) return take(j.template get<int64_t>());
  return invalid_type(j, number_name<T>());
}

// Declared ahead because records contain fields that may be records again.
template <class J, class T>
Status read_field(const J& j, T& out);

// One member of an object: read into the field of that name, if there is one.
template <class J, Record T>
Status read_member(const std::string& key, const J& value, T& record) {
  // Starts as success and stays so when no field has the name: unknown keys are skipped.
  Status status;
  bool matched = false;
  each_field(record, [&](const char* name, auto& field) {
    // each_field cannot be stopped, so the fields after the match are passed over here.
    if (matched || key != name) return;
    matched = true;
    status = read_field(value, field);
  });
  return status;
}

// J is Json for a JSON value (members in key order) or OrderedJson for a text
// read (members in the order of the text): members are read in J's order, so
// the first value that does not fit is the one reported.
template <class J, Record T>
Status read_record(const J& j, T& out) {
  // Fields without a value keep their defaults. `out` is assigned only at the end, so a failed
  // read leaves it as it was.
  T record{};
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (auto status = read_member(it.key(), it.value(), record); !status) return status;
    }
  } else if (j.is_array()) {
    // An array fills the fields by position and may be shorter than the list, but not longer.
    const size_t count = field_count<T>();
    if (j.size() > count)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", j.size()));
    Status status;
    size_t index = 0;
    each_field(record, [&](const char*, auto& field) {
      // After a failure the remaining visits do nothing, which keeps the first error.
      if (status && index < j.size()) status = read_field(j[index], field);
      ++index;
    });
    if (!status) return status;
  } else {
    return invalid_type(j, fmt::format("struct {}", record_name<T>()));
  }
  out = std::move(record);
  return {};
}

// The counterpart of write_field, with its branches in the same order for the same reason. No
// value is converted between kinds: "5" does not fit a number, nor 1 a boolean.
template <class J, class T>
Status read_field(const J& j, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return invalid_type(j, "a boolean");
    out = j.template get<bool>();
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return invalid_type(j, "a string");
    out = j.template get<std::string>();
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return invalid_type(j, number_name<T>());
    // A whole number is accepted here, so 3 reads as 3.0; the reverse is refused by read_integer.
    out = j.template get<T>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(j, out);
  } else if constexpr (std::is_same_v<T, Json>) {
    // A record with a Json field can thus be read by from_value but not by from_text, which works
    // on an OrderedJson. Such a use fails to compile.
    static_assert(std::is_same_v<J, Json>, "a free JSON value is only read from a JSON value");
    out = j;
    return {};
  } else if constexpr (requires {
                         typename T::value_type;
                         out.has_value();
                       }) {
    // Null empties the optional, whereas a missing key never gets here and leaves the default.
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type value{};
    auto status = read_field(j, value);
    if (status) out = std::move(value);
    return status;
  } else if constexpr (requires { out.push_back(std::declval<typename T::value_type>()); }) {
    if (!j.is_array()) return invalid_type(j, "a sequence");
    // Collected apart and moved at the end, so one bad element leaves the old list whole. The
    // error does not say which element it was.
    T list;
    list.reserve(j.size());
    for (const auto& element : j) {
      typename T::value_type value{};
      if (auto status = read_field(element, value); !status) return status;
      list.push_back(std::move(value));
    }
    out = std::move(list);
    return {};
  } else {
    return read_record(j, out);
  }
}

// ---------------------------------------------------------------------------
// Reading from text: one JSON value, a repeated field refused, nesting bounded.

constexpr int kMaxDepth = 128;

// Builds the DOM like nlohmann's own parser while noting the keys of the
// top-level object that occur twice and refusing deep nesting.
class CheckedSax : public nlohmann::detail::json_sax_dom_parser<OrderedJson> {
 public:
  // The `false` turns exceptions off, so failures come back as a false result.
  explicit CheckedSax(OrderedJson& root) : json_sax_dom_parser(root, false) {}

  bool start_object(std::size_t n) {
    // The depth counts objects and arrays together: 128 open at once are accepted, the next one
    // stops the parse. This bounds the recursion of the readers later.
    if (++depth_ > kMaxDepth) return too_deep();
    return json_sax_dom_parser::start_object(n);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > kMaxDepth) return too_deep();
    return json_sax_dom_parser::start_array(n);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool key(string_t& key) {
    // Depth 1 inside an object means the top-level one. Keys are only noted here, because whether
    // a repeat matters depends on the record's fields, which read_text knows.
    if (depth_ == 1 && !seen_.insert(key).second) repeated_.push_back(key);
    return json_sax_dom_parser::key(key);
  }

  // Replaces the base class's handler to keep the position and text for read_text. Returning false
  // ends the parse.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    error_position = position;
    error_text = ex.what();
    return false;
  }

  bool too_deep_seen = false;
  std::size_t error_position = 0;
  std::string error_text;
  const std::vector<std::string>& repeated() const { return repeated_; }

 private:
  bool too_deep() {
    // Stopping this way brings no parse_error call, so the flag is what tells read_text the cause.
    too_deep_seen = true;
    return false;
  }
  int depth_ = 0;
  std::set<std::string> seen_;
  std::vector<std::string> repeated_;
};

// The line and column of the byte that ends `text[0, byte)`: columns count
// from 1, so the offending byte itself is the one counted last.
std::string position_of(std::string_view text, size_t byte) {
  // At an unexpected end of input the parser's count can be one more than the text has bytes.
  byte = std::min(byte, text.size());
  size_t line = 1, column = 0;
  for (size_t i = 0; i < byte; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

size_t end_of_content(std::string_view text) {
  // The tree holds no positions, so errors found after parsing are placed at the last byte that is
  // not white space. A blank text gives 0.
  size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? 0 : end + 1;
}

// Strips nlohmann's "[json.exception...] parse error at ...: " prefix.
std::string syntax_message(const std::string& what) {
  auto colon = what.find(": ");
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

template <Record T>
std::expected<T, std::string> read_text(std::string_view text) {
  // nlohmann's parser would skip a UTF-8 byte order mark, so it has to be refused before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value" + position_of(text, 1));
  OrderedJson root;
  CheckedSax sax(root);
  // The last two arguments demand that nothing but white space follows the value, and refuse
  // comments.
  if (!OrderedJson::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true, false)) {
    // Asked first, as no error text was recorded in this case. The scan finds the offset of the
    // bracket, and the 1 added makes that byte the last one counted.
    if (sax.too_deep_seen)
      return std::unexpected("recursion limit exceeded" + position_of(text, first_nesting_beyond(text, kMaxDepth) + 1));
    const size_t at = sax.error_position;  // bytes read, the offending one included
    if (sax.error_text.find("; expected end of input") != std::string::npos)
      return std::unexpected("trailing characters" + position_of(text, at));
    return std::unexpected(syntax_message(sax.error_text) + position_of(text, at));
  }
  const std::string where = position_of(text, end_of_content(text));
  if (root.is_object()) {
    // A repeated key is an error only when it names a field of T; repeats of unknown keys are let
    // through, as unknown keys are in general.
    for (const auto& key : sax.repeated()) {
      bool known = false;
      T probe{};
      each_field(probe, [&](const char* name, auto&) { known = known || key == name; });
      if (known) return std::unexpected(fmt::format("duplicate field `{}`", key) + where);
    }
  }
  // Comes before read_record so that a top-level array that is too long is reported this way in
  // texts, and not as an invalid length.
  if (root.is_array() && root.size() > field_count<T>()) return std::unexpected("trailing characters" + where);
  T record{};
  if (auto status = read_record(root, record); !status) return std::unexpected(status.error() + where);
  return record;
}

}  // namespace

// Counts values and checks nesting in one pass without building a tree or validating the syntax.
// Keys count as values too: {"a":[1,true]} gives 5, for the object, the key, the array, the number
// and the literal.
JsonScan scan_json(std::string_view text, size_t depth_limit) {
  JsonScan scan;
  size_t depth = 0;
  bool in_string = false, escaped = false, in_run = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string.
      // Brackets inside strings are not counted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    // A number or literal is one run of bytes between the marks of JSON.
    const bool run_byte = std::string_view("[]{},:\" \t\r\n").find(c) == std::string_view::npos;
    // Counts at the first byte of a run, so 123 is one value.
    if (run_byte && !in_run) ++scan.values;
    in_run = run_byte;
    if (c == '"') {
      in_string = true;
      ++scan.values;
    } else if (c == '[' || c == '{') {
      // With a limit of 128 the 129th open bracket ends the scan; `values` then covers what came
      // before it.
      if (++depth > depth_limit) {
        scan.too_deep_at = i;
        return scan;
      }
      // Closing brackets are not matched by kind, and a surplus one is ignored, since the unsigned
      // depth would wrap below zero.
      ++scan.values;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return scan;
}

// Counts depth as CheckedSax does, so the offset is that of the bracket at which the parser gave
// up.
size_t first_nesting_beyond(std::string_view text, size_t limit) { return scan_json(text, limit).too_deep_at; }

std::string dump_compact(const Json& value) { return dump_text(value); }

template <class T>
std::string to_compact_text(const T& record) {
  return dump_text(write_field<OrderedJson>(record));
}
// Chosen over the general form for a vector, and writes the records as one JSON array; an empty
// vector gives [].
template <class T>
std::string to_compact_text(const std::vector<T>& records) {
  return dump_text(write_field<OrderedJson>(records));
}
// Json sorts its keys, so the declaration order is lost here, unlike in the text writers.
template <class T>
Json to_value(const T& record) {
  return write_field<Json>(record);
}
template <class T>
std::string to_indented_text(const T& record) {
  return dump_text(write_field<OrderedJson>(record), 2);
}
// Takes an object or an array, like read_record. Errors carry no line or column, because there is
// no text to point into.
template <class T>
std::expected<T, std::string> from_value(const Json& value) {
  T record{};
  if (auto status = read_record(value, record); !status) return std::unexpected(status.error());
  return record;
}
template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
  return read_text<T>(text);
}
// Differs from from_value in two ways: error texts name no values, and a record must be an object.
// It also takes single values and optionals, for callers that read one field at a time.
template <class T>
std::expected<T, std::string> from_value_unquoted(const Json& value) {
  struct Hidden {
    // Remembers the former setting and restores it on each way out, so nested calls do not switch
    // hiding off too early. The error text is built before the destructor runs.
    bool outer = std::exchange(t_values_hidden, true);
    ~Hidden() { t_values_hidden = outer; }
  } hidden;
  // Refuses an array, which read_record would otherwise fill in by position.
  if constexpr (Record<T>) {
    if (!value.is_object()) return invalid_type(value, fmt::format("struct {}", record_name<T>()));
  }
  T out{};
  if (auto status = read_field(value, out); !status) return std::unexpected(status.error());
  return out;
}

// The templates are defined in this source file, so other files can link only to the types
// instantiated here. A new record that is written needs a line below.
#define TOLVASKE_WRITERS(T)                                       \
  template std::string to_compact_text<T>(const T&);              \
  template std::string to_compact_text<T>(const std::vector<T>&); \
  template Json to_value<T>(const T&);
TOLVASKE_WRITERS(AuthState)
TOLVASKE_WRITERS(ServerSettings)
TOLVASKE_WRITERS(PrinterInfo)
TOLVASKE_WRITERS(PrintResult)
TOLVASKE_WRITERS(PrinterConfig)
TOLVASKE_WRITERS(PrinterStateSnapshot)
TOLVASKE_WRITERS(PrinterProfile)
TOLVASKE_WRITERS(AgentLogEntry)
TOLVASKE_WRITERS(AgentUiState)
TOLVASKE_WRITERS(AdminMeta)
TOLVASKE_WRITERS(SystemCheck)
TOLVASKE_WRITERS(SystemStatus)
TOLVASKE_WRITERS(SetupProgress)
TOLVASKE_WRITERS(OrderFile)
TOLVASKE_WRITERS(OrderRecord)
TOLVASKE_WRITERS(CentralOrder)
#undef TOLVASKE_WRITERS

template std::string to_indented_text<AuthState>(const AuthState&);
template std::string to_indented_text<ServerSettings>(const ServerSettings&);

// Each record read here also needs a record_name in record_fields.h.
template std::expected<AuthState, std::string> from_value<AuthState>(const Json&);
template std::expected<ServerSettings, std::string> from_value<ServerSettings>(const Json&);
template std::expected<TokenPayload, std::string> from_value<TokenPayload>(const Json&);
template std::expected<ServerLoginResponse, std::string> from_value<ServerLoginResponse>(const Json&);
template std::expected<PrinterConfig, std::string> from_value<PrinterConfig>(const Json&);
template std::expected<PrinterStateSnapshot, std::string> from_value<PrinterStateSnapshot>(const Json&);
template std::expected<PrinterProfile, std::string> from_value<PrinterProfile>(const Json&);
template std::expected<OrderFile, std::string> from_value<OrderFile>(const Json&);
template std::expected<OrderRecord, std::string> from_value<OrderRecord>(const Json&);

// For an optional type null is accepted and gives an empty value; for a plain type it is an error.
template std::expected<bool, std::string> from_value_unquoted<bool>(const Json&);
template std::expected<uint32_t, std::string> from_value_unquoted<uint32_t>(const Json&);
template std::expected<std::string, std::string> from_value_unquoted<std::string>(const Json&);
template std::expected<std::optional<bool>, std::string> from_value_unquoted<std::optional<bool>>(const Json&);
template std::expected<std::optional<uint32_t>, std::string> from_value_unquoted<std::optional<uint32_t>>(const Json&);
template std::expected<std::optional<std::string>, std::string> from_value_unquoted<std::optional<std::string>>(
    const Json&);
template std::expected<ServerSettings, std::string> from_value_unquoted<ServerSettings>(const Json&);
template std::expected<ServerLoginResponse, std::string> from_value_unquoted<ServerLoginResponse>(const Json&);

// Records read directly from text; the others are reached through an already parsed Json.
template std::expected<AuthState, std::string> from_text<AuthState>(std::string_view);
template std::expected<ServerSettings, std::string> from_text<ServerSettings>(std::string_view);

}  // namespace tolvaske::models
