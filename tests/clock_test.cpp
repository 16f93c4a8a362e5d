#include "clock.h"

#include <gtest/gtest.h>

#include "models.h"

namespace tolvaske::models {
namespace {

TEST(ModelsTime, TimestampsFromMillis) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {-1, "1970-01-01T00:00:00Z"},
      {0, "1970-01-01T00:00:00Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {1709251199999, "2024-02-29T23:59:59Z"},
      {4102444800000, "2100-01-01T00:00:00Z"},
      {253402300800000, "10000-01-01T00:00:00Z"},
  };
  for (auto [ms, text] : cases) EXPECT_EQ(timestamp_from_millis(ms), text) << ms;
  EXPECT_GT(now_millis(), 1700000000000);
  EXPECT_EQ(AgentLogEntry::make("ok", "m").time.size(), 20u);
}

// Dates both ways, across leap days, century rules and the epoch.
TEST(ModelsTime, CivilDatesAndDayCountsAgree) {
  struct Case {
    int64_t days;
    CivilDate date;
  };
  const Case cases[] = {
      {-719468, {0, 3, 1}},  {-1, {1969, 12, 31}},   {0, {1970, 1, 1}},     {11016, {2000, 2, 29}},
      {11017, {2000, 3, 1}}, {19782, {2024, 2, 29}}, {47541, {2100, 3, 1}}, {2932897, {10000, 1, 1}},
  };
  for (const auto& [days, date] : cases) {
    EXPECT_EQ(civil_from_days(days), date) << days;
    EXPECT_EQ(days_from_civil(date.year, date.month, date.day), days) << days;
  }
  for (int64_t days = -800000; days < 800000; days += 997) {
    const CivilDate date = civil_from_days(days);
    ASSERT_GE(date.day, 1u);
    ASSERT_LE(date.day, days_in_month(date.year, date.month));
    ASSERT_EQ(days_from_civil(date.year, date.month, date.day), days);
  }
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(2100, 2), 28u);
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(2023, 4), 30u);
}

}  // namespace
}  // namespace tolvaske::models
