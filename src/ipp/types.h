// The records every IPP file shares: a parsed response, the bounds on an
// exchange, a job as a printer reports it, its named states and what a
// Print-Job asks for.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvaske::ipp {

// ---- A parsed IPP response ------------------------------------------------

enum class ValueType {
  integer,
  enumeration,
  boolean,
  range,
  resolution,
  date_time,
  collection,
  keyword,
  name,
  text,
  uri,
  uri_scheme,
  charset,
  natural_language,
  mime_media_type,
  member_name,
  octet_string,
  name_with_language,
  text_with_language,
  no_value,
  other_out_of_band,
  unknown,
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

// ---- Bounds on an exchange ---------------------------------------------------

// The connect time-out is always 10 seconds. Tests shorten the rest.
struct Limits {
  // The whole of a small request (status, job state, cancel).
  std::chrono::milliseconds request = std::chrono::seconds(30);
  // Print-Job: the longest stretch without a byte going either way, so a
  // large document over a slow link still goes through.
  std::chrono::milliseconds stall = std::chrono::seconds(60);
};

// ---- Jobs ------------------------------------------------------------------------

// The "job-state" values. A printer may send any number: states are kept
// as numbers and compared with these names.
enum class JobState : int32_t {
  pending = 3,
  pending_held = 4,
  processing = 5,
  processing_stopped = 6,
  canceled = 7,
  aborted = 8,
  completed = 9,
};

constexpr bool operator==(int32_t state, JobState named) { return state == static_cast<int32_t>(named); }
constexpr std::strong_ordering operator<=>(int32_t state, JobState named) {
  return state <=> static_cast<int32_t>(named);
}

// What a printer says about one job: enough to tell whose job it is,
// whether it is still alive and, in a job list, when it was made by the
// printer's own clock.
struct JobInfo {
  int32_t state = 0;  // "job-state"
  std::string name;   // "job-name", empty when the printer names none
  int32_t id = 0;     // "job-id"
  // The printer's up-time (seconds since it started) when it made the job
  // ("time-at-creation") and when it answered ("job-printer-up-time");
  // absent when it does not tell.
  std::optional<int32_t> created_up_time;
  std::optional<int32_t> answered_up_time;
};

// What a Print-Job asks for. No title sends no "job-name"; copies 0 counts
// as 1; one-sided, monochrome and portrait unless asked.
struct PrintOptions {
  std::string title;
  uint32_t copies = 1;
  bool duplex = false;
  bool color = false;
  bool landscape = false;
};

}  // namespace tolvaske::ipp
