#include "app/PageRules.h"

#include <cstdio>
#include <ctime>

#include "platform/strings.h"

namespace pagerules {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::string TypeText(const std::string& file_type) {
  std::string text = platform::Trim(file_type) + ".";
  if (text.size() > 40) text.resize(40);
  return text;
}

bool TypeWanted(const std::string& extension_list, const std::string& file_type) {
  return extension_list.find(TypeText(file_type)) != std::string::npos;
}

bool DueByLookup(std::int32_t last_lookup, double now) {
  if (last_lookup == 0) return true;
  return now - static_cast<double>(last_lookup) >= kLookupIntervalDays;
}

double DateTimeNow() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const long long epoch_1899 = DaysFromCivil(1899, 12, 30);
  const long long day = DaysFromCivil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                                      static_cast<unsigned>(local.tm_mday)) -
                        epoch_1899;
  const double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
  return static_cast<double>(day) + seconds / 86400.0;
}

std::int32_t Today() { return static_cast<std::int32_t>(DateTimeNow()); }

std::string RemoveSpaces(const std::string& text) {
  std::string out;
  for (char c : platform::Trim(text)) {
    if (c != ' ') out += c;
  }
  return out;
}

std::string PagePath(const std::string& file_name) {
  std::string path = RemoveSpaces(file_name);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  return path;
}

std::string KeyText(std::int32_t key) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%10d", static_cast<int>(key));
  return buf;
}

}  // namespace pagerules
