/*
 * Converts between day counts from 1970-01-01 and civil dates, and builds UTC text from a
 * millisecond count. Both conversions start the year in March and share the era constants and the
 * month formula, so a change to one must be matched in the other. For the text,
 * timestamp_from_millis splits off the day and hands it to civil_from_days.
 */
#include "clock.h"

#include <chrono>

#include <fmt/format.h>

namespace tolvaske::models {

// The calendar is counted in eras of 400 years from 1 March of year 0, so
// leap days fall at the end of each counted year.
namespace {
constexpr int64_t kDaysPerEra = 146097;
constexpr int64_t kEpochFromMarch0 = 719468;  // days from 0000-03-01 to 1970-01-01
}  // namespace

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // January and February belong to the counted year before: 2024-02-29 becomes year 2023,
  // day_of_year 365, and ends as day 19782.
  year -= month <= 2;
  // Division truncates towards zero, so negative years are shifted first: year -1 gives era -1 and
  // year_of_era 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // With months counted from March as 0, (153 * m + 2) / 5 is the number of days before month m:
  // 0, 31, 61.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * kDaysPerEra + static_cast<int64_t>(day_of_era) - kEpochFromMarch0;
}

CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + kEpochFromMarch0;
  const int64_t era = (z >= 0 ? z : z - (kDaysPerEra - 1)) / kDaysPerEra;
  const auto day_of_era = static_cast<unsigned>(z - era * kDaysPerEra);
  // Leap days are taken out before dividing: day 1460, the 29 February closing the fourth year,
  // gives 1459 / 365 = 3, not 4.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_from_march = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const unsigned month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const int64_t year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{.year = year, .month = month, .day = day};
}

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

int64_t now_millis() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::string timestamp_from_millis(int64_t ms) {
  if (ms < 0) ms = 0;
  const int64_t seconds_of_day = ms / 1000 % 86400;
  const CivilDate date = civil_from_days(ms / 86400000);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, seconds_of_day / 3600,
                     seconds_of_day % 3600 / 60, seconds_of_day % 60);
}

std::string now_utc_timestamp() { return timestamp_from_millis(now_millis()); }

}  // namespace tolvaske::models
