// The pure rules of page selection and write-back: which page types are wanted,
// when a page is due again, how a page's URL and its row key are formed.
//
// Thread rules: pure functions, safe from any thread.
#ifndef APP_PAGERULES_H_
#define APP_PAGERULES_H_

#include <cstdint>
#include <string>

namespace pagerules {

// Days a looked-up page rests before it is due again.
inline constexpr double kLookupIntervalDays = 30.0;

// The type text searched for in the extension list: the trimmed type followed by
// ".", limited to its first 40 characters.
std::string TypeText(const std::string& file_type);

// True when the page's type occurs in `extension_list` (plain substring search).
bool TypeWanted(const std::string& extension_list, const std::string& file_type);

// True when a page last looked up on day `last_lookup` is due at `now` (both as
// days since 30 December 1899; `now` carries the time of day as its fraction).
bool DueByLookup(std::int32_t last_lookup, double now);

// The current local date and time as days since 30 December 1899, the time of day
// as the fraction.
double DateTimeNow();

// Today's day number: the whole part of DateTimeNow().
std::int32_t Today();

// The text trimmed (codes 0-32 at both ends) and freed of every blank inside.
std::string RemoveSpaces(const std::string& text);

// The page's path below the site URL: RemoveSpaces of the stored file name, less
// one leading "/".
std::string PagePath(const std::string& file_name);

// The key text of a row key, as "%10d" gives it.
std::string KeyText(std::int32_t key);

}  // namespace pagerules

#endif  // APP_PAGERULES_H_
