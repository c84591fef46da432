// Day numbers of civil dates in the proleptic Gregorian calendar: the one place
// where the tool and the table engine count days.
//
// Thread rules: pure functions; safe from any thread.
#ifndef PLATFORM_CALENDAR_H_
#define PLATFORM_CALENDAR_H_

#include <cstdint>

namespace platform {

// Days from 1970-01-01 to the date y-m-d (negative before it). A day beyond the
// month's end counts on into the next month (February 30 is March 1 or 2).
constexpr std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                   // [0, 399]
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // from March 1
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146097 + doe - 719468;
}

// The day number the suite stores (a date as a count of days): days since
// 30 December 1899, the date 0.
constexpr std::int64_t DayNumber(std::int64_t y, int m, int d) {
  return DaysFromCivil(y, m, d) + 25569;
}

// The Julian day number, which the table formats store for dates: days since
// 24 November 4714 BC (Gregorian).
constexpr std::int64_t JulianDayNumber(std::int64_t y, int m, int d) {
  return DaysFromCivil(y, m, d) + 2440588;
}

}  // namespace platform

#endif  // PLATFORM_CALENDAR_H_
