// Reading a parsed IPP response: attributes by name, single values, and the
// texts of states, status codes and whole answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipp/types.h"

namespace tolvaske::ipp {

// The attribute of that name in the first group that holds the name.
const Attribute* group_attr(const Response& response, std::string_view name);
// The first integer or enum value of that name, searching the groups in order
// and passing over attributes of that name with another type.
std::optional<int32_t> find_int_attr(const Response& response, std::string_view name);
// The value of an attribute sent with one value; null for a list or none.
const Value* single_value(const Attribute* attribute);
// Whether the value is there and an integer or an enum.
bool is_int(const Value* value);
// The value text of each element.
std::vector<std::string> attr_list(const Attribute& attribute);
std::string value_text(const Value& value);
std::string state_label(int32_t state);
// "ClientErrorNotFound" and the like; "UnknownStatusCode" outside the table.
std::string status_name(uint16_t status);
bool is_success(uint16_t status);
// One line per group of "name=value" pairs joined by "; ", lists in brackets.
std::string groups_text(const Response& response);

}  // namespace tolvaske::ipp
