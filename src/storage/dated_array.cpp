/*
 * Keeps lists of distinct texts, each in a JSON file of its own that is rewritten whole when a
 * text is added. Reading takes no change lock here and turns every failure into an empty list.
 * Appending holds the file's change lock from load to write and reports its failures.
 */
#include "storage/dated_array.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "models.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "record_json.h"
#include "storage/whole_file.h"

namespace tolvaske::storage {

namespace fs = std::filesystem;
using models::Json;

namespace {

fs::path dated_array_path(const fs::path& dir, const std::string& name) { return dir / (name + ".json"); }

// A dated array's text; nothing unless it is one JSON array of texts.
std::optional<std::vector<std::string>> parse_text_list(std::string_view text) {
  if (has_byte_order_mark(text)) return std::nullopt;
  const Json value = Json::parse(text, nullptr, false);
  // [] passes as an empty list, while ["a",1] is refused whole; without this check the get below
  // would throw on the 1.
  if (!value.is_array() || !std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_string(); }))
    return std::nullopt;
  return value.get<std::vector<std::string>>();
}

}  // namespace

std::vector<std::string> read_dated_array(const fs::path& dir, const std::string& name) {
  auto text = read_if_present(dated_array_path(dir, name));
  if (!text || !*text) return {};
  return parse_text_list(**text).value_or(std::vector<std::string>{});
}

std::expected<void, std::string> append_to_dated_array(const fs::path& dir, const std::string& name,
                                                       const std::string& text) {
  if (auto made = platform::create_dirs(dir); !made)
    return std::unexpected(fmt::format("Could not create ledger dir: {}", made.error()));
  const fs::path path = dated_array_path(dir, name);
  // Taken before the load, so that two appends cannot start from the same list and one drop the
  // other's text.
  auto lock = platform::lock_for_change(path);
  if (!lock) return std::unexpected(lock.error());
  auto loaded = load_for_change(path, parse_text_list);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<std::string> texts = loaded->value_or(std::vector<std::string>{});
  // Adding "b" to ["a","b"] succeeds without a write.
  if (std::find(texts.begin(), texts.end(), text) != texts.end()) return {};
  texts.push_back(text);
  return write_whole(path, models::dump_compact(Json(texts)));
}

}  // namespace tolvaske::storage
