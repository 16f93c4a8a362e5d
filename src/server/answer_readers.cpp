/*
 * Turns the JSON of the relay and the central search into order records and rows. Lookups go
 * through member and first_present, which give a pointer into the parsed JSON, and through
 * str_field, which copies the text out. A missing or mistyped member becomes none, a default or
 * the current time; only an order without a usable id is dropped. The pointers are good only while
 * the JSON value they came from lives unchanged.
 */
#include "server/answer_readers.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "clock.h"

namespace tolvaske::server {

using models::CentralOrder;
using models::OrderFile;
using models::OrderRecord;

namespace {

std::optional<uint64_t> non_negative_integer(const Json& value) {
  // Unsigned values are taken first because they also count as integers, and one above the int64_t
  // range would not survive the signed read below. A fraction such as 3.0 is no integer and gives
  // none.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

// "YYYY-MM-DD?HH?MM?SS..." as UTC milliseconds; none when it does not match
// or names an impossible date or time.
std::optional<int64_t> millis_from_date_text(std::string_view text) {
  // The length check makes every fixed position read below valid. Text after the seconds is not
  // read, so a fraction of a second is dropped.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto number = [&](size_t from, size_t count) -> std::optional<unsigned> {
    unsigned value = 0;
    for (size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is let through for leap seconds and rolls over in the sum: 23:59:60 becomes 00:00:00
  // of the next day.
  if (*month < 1 || *month > 12 || *day < 1 || *day > models::days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60)
    return std::nullopt;
  const int64_t days = models::days_from_civil(*year, *month, *day);
  return (days * 86'400 + int64_t{*hour} * 3'600 + int64_t{*minute} * 60 + int64_t{*second}) * 1'000;
}

int64_t created_at_from(const Json* value) {
  if (!value) return models::now_millis();
  if (value->is_string()) {
    if (auto millis = millis_from_date_text(value->get_ref<const std::string&>())) return *millis;
    return models::now_millis();
  }
  if (const auto count = non_negative_integer(*value)) {
    // The size of the number decides its unit: 1700000000 is taken as seconds and becomes
    // 1700000000000, while 1700000000000 is above the limit and is kept as milliseconds.
    if (*count <= 10'000'000'000ULL) return static_cast<int64_t>(*count) * 1'000;
    if (*count <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*count);
    return models::now_millis();
  }
  if (value->is_number_integer()) {
    const int64_t seconds = value->get<int64_t>();
    // Negative counts are read as seconds before 1970, so -5 gives -5000. The bound keeps the
    // multiplication from overflowing; anything lower falls through to the current time.
    if (seconds >= std::numeric_limits<int64_t>::min() / 1'000) return seconds * 1'000;
  }
  return models::now_millis();
}

OrderFile read_relay_file(const Json& value, uint64_t index) {
  OrderFile file;
  file.file_index = index;
  file.tmp_file_id = str_field(value, {"tmp_file_id"});
  file.file_id = str_field(value, {"file_id", "_id"});
  file.key = str_field(value, {"key"});
  // A mistyped "name" hides "file_name", since the first key present decides; the name then comes
  // from "key", and last from the position, as in "file_2".
  if (auto name = str_field(value, {"name", "file_name"})) {
    file.name = std::move(*name);
  } else if (auto key = str_field(value, {"key"})) {
    file.name = std::move(*key);
  } else {
    file.name = fmt::format("file_{}", index);
  }
  file.type = str_field(value, {"type", "file_type"}).value_or("application/pdf");
  const Json* pages = first_present(value, {"pageCount", "page_count"});
  const auto count = pages ? non_negative_integer(*pages) : std::nullopt;
  // A count beyond the field's range is as unusable as a mistyped one.
  file.page_count = count && *count <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(*count) : 0;
  file.done = false;
  return file;
}

}  // namespace

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(std::string(key));
  // A member holding JSON null still gives a pointer, so callers can tell it from a missing key.
  return found == value.end() ? nullptr : &*found;
}

const Json* first_present(const Json& value, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys)
    if (const Json* found = member(value, key)) return found;
  return nullptr;
}

std::optional<std::string> str_field(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* found = first_present(value, keys);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<OrderRecord> parse_central_order(const Json& value) {
  auto order_id = str_field(value, {"order_id"});
  if (!order_id || order_id->empty()) return std::nullopt;
  OrderRecord order;
  order.order_id = std::move(*order_id);
  if (const Json* files = member(value, "files"); files && files->is_array()) {
    uint64_t index = 0;
    // Each element takes a number, even one that is not an object, so file_index stays equal to
    // the position in the relay's array.
    for (const Json& element : *files) order.files.push_back(read_relay_file(element, index++));
  }
  order.location_id = str_field(value, {"location_id"}).value_or("");
  order.pay_status = str_field(value, {"pay_status"}).value_or("unpaid");
  const Json* configuration = member(value, "configuration");
  order.configuration = configuration ? *configuration : Json(nullptr);
  // The local status starts as queued whatever the answer says; updated_at likewise records the
  // time of reading.
  order.status = models::order_status::kQueued;
  order.created_at = created_at_from(member(value, "createdAt"));
  order.updated_at = models::now_millis();
  return order;
}

CentralOrder read_central_order(const Json& value) {
  CentralOrder row;
  row.order_id = str_field(value, {"order_id"}).value_or("");
  row.location_id = str_field(value, {"location_id"}).value_or("");
  row.job_status = str_field(value, {"job_status"}).value_or("waiting");
  row.pay_status = str_field(value, {"pay_status"}).value_or("unpaid");
  if (const Json* cost = member(value, "cost"); cost && cost->is_number()) row.cost = cost->get<double>();
  row.name = str_field(value, {"name"});
  row.mobile = str_field(value, {"mobile"});
  row.created_at = str_field(value, {"createdAt"});
  // Two separate lookups let "created_at" step in even when "createdAt" is present but holds no
  // text; a single call with both keys would stop at the first.
  if (!row.created_at) row.created_at = str_field(value, {"created_at"});
  return row;
}

}  // namespace tolvaske::server
