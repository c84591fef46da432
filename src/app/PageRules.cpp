/*
 * Stateless helpers that match a page type against the extension list, apply the thirty-day due
 * rule, give the local date as a day number with the time as its fraction, and form a page's path
 * and its row key text.
 */
#include "app/PageRules.h"

#include <cstdio>
#include <ctime>

#include "platform/calendar.h"
#include "platform/strings.h"

namespace pagerules {

std::string TypeText(const std::string& file_type) {
  std::string text = platform::Trim(file_type) + ".";
  // The 40-character cut comes after the dot is added, so a 45-letter type keeps its first 40
  // letters and no dot.
  if (text.size() > 40) text.resize(40);
  return text;
}

bool TypeWanted(const std::string& extension_list, const std::string& file_type) {
  return extension_list.find(TypeText(file_type)) != std::string::npos;
}

bool DueByLookup(std::int32_t last_lookup, double now) {
  // Zero marks a page never looked up.
  if (last_lookup == 0) return true;
  return now - static_cast<double>(last_lookup) >= kLookupIntervalDays;
}

double DateTimeNow() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const std::int64_t day =
      platform::DayNumber(local.tm_year + 1900LL, local.tm_mon + 1, local.tm_mday);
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
  // Values wider than ten characters print in full, and the 16-byte buffer holds the widest int,
  // -2147483648, with its terminator.
  std::snprintf(buf, sizeof buf, "%10d", static_cast<int>(key));
  return buf;
}

}  // namespace pagerules
