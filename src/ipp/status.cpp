/*
 * Asks a printer about itself. Both public queries pass a fixed list of attribute names to
 * get_printer_attributes, which does everything up to an accepted answer, and then read that
 * answer in their own way. The status query tolerates gaps, because printers differ in what they
 * report, while the up-time query fails without its one value. Printing starts with the status
 * query, so its errors also surface there.
 */
#include "ipp/status.h"

#include <span>

#include <fmt/format.h>

#include "ipp/exchange.h"
#include "ipp/request.h"
#include "ipp/response.h"

namespace tolvaske::ipp {

namespace {

// Single values are taken only when exactly one of the right type was sent. The list fields accept
// one value or several, so a lone reason becomes a list of one.
models::PrinterInfo printer_info_from(std::string_view uri, const Response& response) {
  models::PrinterInfo info;
  info.name = std::string(uri);
  info.uri = std::string(uri);
  if (const Value* v = single_value(group_attr(response, "printer-state")); is_int(v)) {
    info.state = v->number;
    info.state_label = state_label(v->number);
  }
  if (const Attribute* a = group_attr(response, "printer-state-reasons")) info.state_reasons = attr_list(*a);
  // The type is tested here because is_int refuses booleans. The flag itself is kept in `number`
  // as 0 or 1.
  if (const Value* v = single_value(group_attr(response, "printer-is-accepting-jobs"));
      v && v->type == ValueType::boolean)
    info.accepting_jobs = v->number != 0;
  if (const Value* v = single_value(group_attr(response, "queued-job-count")); is_int(v))
    info.queued_job_count = v->number;
  // Names and levels belong together by position, and both lists keep the order received. Their
  // lengths are not compared, so check both before indexing.
  if (const Attribute* a = group_attr(response, "marker-names")) info.marker_names = attr_list(*a);
  if (const Attribute* a = group_attr(response, "marker-levels")) info.marker_levels = attr_list(*a);
  if (const Attribute* a = group_attr(response, "document-format-supported")) info.document_formats = attr_list(*a);
  return info;
}

// Get-Printer-Attributes asking for `requested` only: the printer's answer
// when it took the request.
std::expected<Response, std::string> get_printer_attributes(std::string_view uri,
                                                            std::span<const char* const> requested,
                                                            const Limits& limits) {
  auto parsed = exchange::parse_uri(uri);
  if (!parsed) return std::unexpected(fmt::format("Invalid printer URI '{}': {}", uri, parsed.error()));
  auto request = exchange::new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, *parsed);
  if (!request) return std::unexpected(fmt::format("Failed to build IPP request: {}", request.error()));
  // A printer that does not know one of the names may leave it out and answer with status 0x0001,
  // which is_success accepts. The gap then shows only when the attribute is read.
  ippAddStrings(request->get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(requested.size()), nullptr, requested.data());
  auto response = exchange::post(*parsed, uri, request->get(), limits);
  if (!response) return std::unexpected(fmt::format("IPP request failed: {}", response.error()));
  if (!is_success(response->status))
    return std::unexpected(fmt::format("Printer rejected request: {}", status_name(response->status)));
  return response;
}

}  // namespace

std::expected<models::PrinterInfo, std::string> query_printer_status(std::string_view uri, const Limits& limits) {
  // The printer is asked for these names only, so a new field needs its name here as well as its
  // reading in printer_info_from.
  static const char* const kRequested[] = {
      "printer-state", "printer-state-reasons", "printer-is-accepting-jobs", "queued-job-count",
      "marker-names",  "marker-levels",         "document-format-supported"};
  const auto response = get_printer_attributes(uri, kRequested, limits);
  if (!response) return std::unexpected(response.error());
  return printer_info_from(uri, *response);
}

std::expected<int32_t, std::string> query_printer_up_time(std::string_view uri, const Limits& limits) {
  static const char* const kRequested[] = {"printer-up-time"};
  const auto response = get_printer_attributes(uri, kRequested, limits);
  if (!response) return std::unexpected(response.error());
  const Value* up = single_value(group_attr(*response, "printer-up-time"));
  // There is no default: a 0 would look like the clock of a printer that has just started. A list
  // or a value of another type is refused in the same way as a missing one.
  if (!is_int(up)) return std::unexpected("Printer did not report printer-up-time");
  return up->number;
}

}  // namespace tolvaske::ipp
