// Printer access over IPP/1.1 (plain HTTP): the printer status query,
// Print-Job with the document format choice and conversion, the job-state
// query, Cancel-Job, and printer discovery over multicast DNS.
// Every call blocks its caller until the exchange ends; none waits for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"

namespace tolvaske::ipp {

// ---- A parsed IPP response ------------------------------------------------

enum class ValueType {
  integer, enumeration, boolean, range, resolution, date_time, collection,
  keyword, name, text, uri, uri_scheme, charset, natural_language, mime_media_type,
  member_name, octet_string, name_with_language, text_with_language,
  no_value, other_out_of_band, unknown,
};

// One element of an attribute's value.
struct Value {
  ValueType type = ValueType::unknown;
  int32_t number = 0;  // integer, enum, boolean (0/1), lower bound of a range
  int32_t upper = 0;   // upper bound of a range
  std::string text;    // the text of string types; a ready text for the rest
};

// A name and its value: one element, or several for a 1setOf value.
struct Attribute {
  std::string name;
  std::vector<Value> values;
};

// At most one attribute per name: a later duplicate replaces the earlier one.
struct Group {
  int tag = 0;
  std::vector<Attribute> attributes;
};

struct Response {
  uint16_t status = 0;
  std::vector<Group> groups;  // in the order received
};

// The attribute of that name in the first group that holds the name.
const Attribute* group_attr(const Response& response, std::string_view name);
// The first integer or enum value of that name, searching the groups in order
// and passing over attributes of that name with another type.
std::optional<int32_t> find_int_attr(const Response& response, std::string_view name);
// The value text of each element.
std::vector<std::string> attr_list(const Attribute& attribute);
std::string value_text(const Value& value);
std::string state_label(int32_t state);
// "ClientErrorNotFound" and the like; "UnknownStatusCode" outside the table.
std::string status_name(uint16_t status);
bool is_success(uint16_t status);
// One line per group of "name=value" pairs joined by "; ", lists in brackets.
std::string groups_text(const Response& response);

// ---- Bounds on an exchange ---------------------------------------------------

// The connect time-out is always 10 seconds. Tests shorten the rest.
struct Limits {
  // The whole of a small request (status, job state, cancel).
  std::chrono::milliseconds request = std::chrono::seconds(30);
  // Print-Job: the longest stretch without a byte going either way, so a
  // large document over a slow link still goes through.
  std::chrono::milliseconds stall = std::chrono::seconds(60);
};

// ---- Operations ------------------------------------------------------------------

std::expected<models::PrinterInfo, std::string> query_printer_status(std::string_view uri,
                                                                    const Limits& limits = {});

struct ConvertedDocument {
  std::string path;
  std::string document_format;
  bool converted = false;
};

// The MIME type of a file by the end of its lower-cased path.
std::string source_type(std::string_view path);
// The format to send: the printer's preferred listed format that is the
// source type or one cupsfilter can make; "application/pdf" when none.
std::string target_type(const std::vector<std::string>& document_formats,
                        std::string_view source);
// The built-in PPD handed to cupsfilter.
std::string_view generic_ppd();
// Converts with cupsfilter when the printer needs another format. The output
// gets a name of its own in the private temporary directory.
std::expected<ConvertedDocument, std::string> convert_for_printer(
    std::string_view path, const models::PrinterInfo& printer);

std::expected<models::PrintResult, std::string> print_document(
    std::string_view uri, std::string_view path, std::string_view title, uint32_t copies,
    bool duplex, bool color, bool landscape, const Limits& limits = {});

std::expected<int32_t, std::string> query_job_state(std::string_view uri, int32_t job_id,
                                                    const Limits& limits = {});

// What a printer says about one job: enough to tell whose job it is and
// whether it is still alive.
struct JobInfo {
  int32_t state = 0;     // "job-state"
  std::string name;      // "job-name", empty when the printer names none
  int32_t id = 0;        // "job-id"
};
// The job-state query's request and texts, reading "job-name" as well.
std::expected<JobInfo, std::string> query_job(std::string_view uri, int32_t job_id,
                                              const Limits& limits = {});
std::expected<void, std::string> cancel_job(std::string_view uri, int32_t job_id,
                                            const Limits& limits = {});
// Get-Jobs: every job of the requesting user "tolvaske" the printer still
// holds, finished ones included ("which-jobs" "all", "my-jobs"), with its
// id, name and state; jobs answered without an integer id or state are left
// out. One request, no retry, bounded like the job-state query.
std::expected<std::vector<JobInfo>, std::string> get_jobs(std::string_view uri,
                                                          const Limits& limits = {});

// Browses "_ipp._tcp" for `seconds` and queries every printer found as it is found.
std::expected<std::vector<models::PrinterInfo>, std::string> discover_printers(
    uint64_t seconds, const Limits& limits = {});

}  // namespace tolvaske::ipp
