// The text of a store file: one JSON object of keys to values, read member
// by member without building what it holds.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models.h"

namespace tolvaske::storage {

// Copying, decoding or writing out a parsed value recurses once per level,
// so a store value nested deeper is kept as its text. Nothing this program
// stores comes near: service answers are refused beyond 512 levels.
constexpr size_t kMaxValueDepth = 512;

constexpr std::string_view kBlank = " \t\r\n";  // JSON's white space

// A store file's members: the parsed values, and the text of each value
// nested too deep to parse, undecodable and written back as it stood.
struct StoreMap {
  models::Json values = models::Json::object();
  std::map<std::string, std::string> deep_texts;
};

// The members of a valid JSON object text as the texts of their keys and
// values, in the order written.
std::vector<std::pair<std::string_view, std::string_view>> members_of(std::string_view object);

// A store file's text; nothing unless it is one JSON object. A later
// member of the same key replaces an earlier one.
std::optional<StoreMap> parse_store(std::string_view text);

}  // namespace tolvaske::storage
