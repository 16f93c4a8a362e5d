/*
 * Looks up attributes in a parsed response and words its contents for messages. The lookups return
 * pointers into the response, so they hold only while it lives unchanged. single_value and is_int
 * accept null, which lets callers chain a lookup, the single-value test and the type test, and
 * check once at the end.
 */
#include "ipp/response.h"

#include <map>

#include <fmt/format.h>

namespace tolvaske::ipp {

// Stops at the first match whatever its type or number of values, so a caller that cares must test
// the result.
const Attribute* group_attr(const Response& response, std::string_view name) {
  for (const Group& group : response.groups)
    for (const Attribute& attribute : group.attributes)
      if (attribute.name == name) return &attribute;
  return nullptr;
}

// A list is no single value.
const Value* single_value(const Attribute* attribute) {
  return attribute && attribute->values.size() == 1 ? &attribute->values.front() : nullptr;
}

// Booleans also keep their value in `number` but are refused here, so a true is never taken for a
// state or count of 1.
bool is_int(const Value* value) {
  return value && (value->type == ValueType::integer || value->type == ValueType::enumeration);
}

std::optional<int32_t> find_int_attr(const Response& response, std::string_view name) {
  for (const Group& group : response.groups) {
    for (const Attribute& attribute : group.attributes) {
      if (attribute.name != name) continue;
      // A match of the wrong type does not end the search: with "job-id" as text in one group and
      // as the integer 42 in a later one, the result is 42.
      if (const Value* v = single_value(&attribute); is_int(v)) return v->number;
    }
  }
  return std::nullopt;
}

std::string value_text(const Value& value) { return value.text; }

std::vector<std::string> attr_list(const Attribute& attribute) {
  std::vector<std::string> out;
  for (const Value& v : attribute.values) out.push_back(value_text(v));
  return out;
}

// For printer states only. Job states reuse these numbers with other meanings: 3 is idle here but
// pending in JobState.
std::string state_label(int32_t state) {
  switch (state) {
    case 3: return "Idle / Ready";
    case 4: return "Processing (printing)";
    case 5: return "Stopped (attention required)";
    default: return fmt::format("Unknown state ({})", state);
  }
}

// The table is built once on first use and only read afterwards, so tasks may call this at the
// same time.
std::string status_name(uint16_t status) {
  // Never destroyed: the agent's tasks may still ask while the process exits.
  static const auto& kNames = *new std::map<uint16_t, const char*>{
      {0x0000, "SuccessfulOk"},
      {0x0001, "SuccessfulOkIgnoredOrSubstitutedAttributes"},
      {0x0002, "SuccessfulOkConflictingAttributes"},
      {0x0400, "ClientErrorBadRequest"},
      {0x0401, "ClientErrorForbidden"},
      {0x0402, "ClientErrorNotAuthenticated"},
      {0x0403, "ClientErrorNotAuthorized"},
      {0x0404, "ClientErrorNotPossible"},
      {0x0405, "ClientErrorTimeout"},
      {0x0406, "ClientErrorNotFound"},
      {0x0407, "ClientErrorGone"},
      {0x0408, "ClientErrorRequestEntityTooLong"},
      {0x0409, "ClientErrorRequestValueTooLong"},
      {0x040A, "ClientErrorDocumentFormatNotSupported"},
      {0x040B, "ClientErrorAttributesOrValuesNotSupported"},
      {0x040C, "ClientErrorUriSchemeNotSupported"},
      {0x040D, "ClientErrorCharsetNotSupported"},
      {0x040E, "ClientErrorConflictingAttributes"},
      {0x040F, "ClientErrorCompressionNotSupported"},
      {0x0410, "ClientErrorCompressionError"},
      {0x0411, "ClientErrorDocumentFormatError"},
      {0x0412, "ClientErrorDocumentAccessError"},
      {0x0500, "ServerErrorInternalError"},
      {0x0501, "ServerErrorOperationNotSupported"},
      {0x0502, "ServerErrorServiceUnavailable"},
      {0x0503, "ServerErrorVersionNotSupported"},
      {0x0504, "ServerErrorDeviceError"},
      {0x0505, "ServerErrorTemporaryError"},
      {0x0506, "ServerErrorNotAcceptingJobs"},
      {0x0507, "ServerErrorBusy"},
      {0x0508, "ServerErrorJobCanceled"},
      {0x0509, "ServerErrorMultipleDocumentJobsNotSupported"},
  };
  auto it = kNames.find(status);
  return it == kNames.end() ? "UnknownStatusCode" : it->second;
}

// Codes 1 and 2 count as success although the printer ignored or replaced some attributes, so an
// accepted job may print with settings other than those asked for.
bool is_success(uint16_t status) { return status <= 0x0002; }

// A group with "job-id" 7 and two reasons a and b reads "job-id=7; job-state-reasons=[a, b]". An
// attribute without values shows as "[]", and a group without attributes leaves an empty line.
std::string groups_text(const Response& response) {
  std::vector<std::string> lines;
  for (const Group& group : response.groups) {
    std::vector<std::string> pairs;
    for (const Attribute& a : group.attributes) {
      std::string value =
          a.values.size() == 1 ? value_text(a.values.front()) : fmt::format("[{}]", fmt::join(attr_list(a), ", "));
      pairs.push_back(a.name + "=" + value);
    }
    lines.push_back(fmt::format("{}", fmt::join(pairs, "; ")));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace tolvaske::ipp
