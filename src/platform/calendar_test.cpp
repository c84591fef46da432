#include "platform/calendar.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Calendar, FixedDates) {
  struct Case {
    int y, m, d;
    std::int64_t day_number, julian;
  };
  const Case cases[] = {
      {1899, 12, 30, 0, 2415019},        // the suite's day 0
      {1900, 2, 28, 60, 2415079},        // 1900 is no leap year,
      {1900, 3, 1, 61, 2415080},         // so March follows February 28
      {1970, 1, 1, 25569, 2440588},      // the POSIX epoch
      {2000, 2, 29, 36585, 2451604},     // a leap day of a 400th year
      {2024, 2, 29, 45351, 2460370},     // a leap day
      {2026, 12, 17, 46373, 2461392},    // a recent day
      {9999, 12, 31, 2958465, 5373484},  // the last date a table stores
      {1, 1, 1, -693593, 1721426},       // the first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    EXPECT_EQ(DayNumber(c.y, c.m, c.d), c.day_number);
    EXPECT_EQ(JulianDayNumber(c.y, c.m, c.d), c.julian);
  }
  // A day past the month's end counts on.
  EXPECT_EQ(DayNumber(2023, 2, 30), DayNumber(2023, 3, 2));
}

}  // namespace
}  // namespace platform
