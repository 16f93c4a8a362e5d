// The wall clock and the UTC calendar: milliseconds since the Unix epoch,
// their "YYYY-MM-DDTHH:MM:SSZ" text, and the civil date arithmetic both
// directions need.
#pragma once

#include <cstdint>
#include <string>

namespace tolvaske::models {

// Milliseconds since the Unix epoch; 0 for a clock before it.
int64_t now_millis();
// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_utc_timestamp();
// The same text for a given millisecond count (negative counts as 0).
std::string timestamp_from_millis(int64_t ms);

// A day of the proleptic Gregorian calendar.
struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to days_in_month(year, month)
  bool operator==(const CivilDate&) const = default;
};
// Days since 1970-01-01 (negative before it); month and day must be in range.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
// The date `days` days after 1970-01-01.
CivilDate civil_from_days(int64_t days);
// 28 to 31; month 1 to 12.
unsigned days_in_month(int64_t year, unsigned month);

}  // namespace tolvaske::models
