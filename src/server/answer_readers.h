// Reading the services' JSON answers: members by their first present key,
// the relay's pending orders and the central search's rows.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "models.h"

namespace tolvaske::server {

using models::Json;

// The member `key` of an object; none for a missing key or a non-object.
const Json* member(const Json& value, std::string_view key);
// The first of `keys` present in the object, whatever its value.
const Json* first_present(const Json& value, std::initializer_list<std::string_view> keys);
// The first key present decides: its text, or none when it holds no text.
std::optional<std::string> str_field(const Json& value, std::initializer_list<std::string_view> keys);

// One element of the relay's "pending_orders"; none without a usable order id.
std::optional<models::OrderRecord> parse_central_order(const Json& value);
// One element of the central search's "data"; every value gives a row.
models::CentralOrder read_central_order(const Json& value);

}  // namespace tolvaske::server
