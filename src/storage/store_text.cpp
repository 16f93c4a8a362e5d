/*
 * Splits a store file's JSON object into parsed values and values kept as raw text because they
 * nest too deep. parse_store parses the text in one go when nothing is too deep; otherwise it
 * validates the text, then has members_of cut it into key and value slices. members_of checks
 * nothing itself and relies on that validation.
 */
#include "storage/store_text.h"

#include "record_json.h"
#include "storage/whole_file.h"

namespace tolvaske::storage {

using models::Json;

namespace {

// Index just past the text that opens at `text[at]` (a double quote).
size_t end_of_text(std::string_view text, size_t at) {
  // A backslash also skips the character after it, so the escaped quote in "a\"b" does not end the
  // text.
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\')
      ++at;
    else if (text[at] == '"')
      return at + 1;
  }
  return text.size();
}

}  // namespace

std::vector<std::pair<std::string_view, std::string_view>> members_of(std::string_view object) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  size_t at = object.find('{') + 1;
  for (;;) {
    at = object.find_first_not_of(kBlank, at);
    if (object[at] == '}') return members;
    const size_t key_end = end_of_text(object, at);
    const std::string_view key = object.substr(at, key_end - at);
    const size_t value_start = object.find_first_not_of(kBlank, object.find(':', key_end) + 1);
    size_t depth = 0;
    // Only a comma or brace at depth 0 ends the value: in {"a":[1,2],"b":3} the comma after 1 is
    // passed at depth 1, and the one after ] ends the value.
    for (at = value_start; depth > 0 || (object[at] != ',' && object[at] != '}');) {
      const char c = object[at];
      if (c == '"') {
        at = end_of_text(object, at);
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
      ++at;
    }
    const size_t value_end = object.find_last_not_of(kBlank, at - 1) + 1;
    members.emplace_back(key, object.substr(value_start, value_end - value_start));
    if (object[at] == ',') ++at;
  }
}

std::optional<StoreMap> parse_store(std::string_view text) {
  if (has_byte_order_mark(text)) return std::nullopt;
  // The extra level is the enclosing object: a value 512 levels deep reaches level 513 in the
  // whole text.
  if (models::first_nesting_beyond(text, kMaxValueDepth + 1) == std::string_view::npos) {
    StoreMap map{Json::parse(text, nullptr, false), {}};
    if (!map.values.is_object()) return std::nullopt;  // discarded too
    return map;
  }
  // Checked whole without building anything, then parsed member by member.
  const size_t first = text.find_first_not_of(kBlank);
  if (!Json::accept(text) || text[first] != '{') return std::nullopt;
  StoreMap map;
  for (const auto& [key_text, value_text] : members_of(text)) {
    const std::string key = Json::parse(key_text).get<std::string>();
    if (models::first_nesting_beyond(value_text, kMaxValueDepth) == std::string_view::npos) {
      map.values[key] = Json::parse(value_text);
      // A repeated key may change from deep to shallow or back, so it is dropped from the other
      // map.
      map.deep_texts.erase(key);
    } else {
      map.deep_texts[key] = std::string(value_text);
      map.values.erase(key);
    }
  }
  return map;
}

}  // namespace tolvaske::storage
