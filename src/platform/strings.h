// Byte-string helpers shared by every layer.
//
// The system's strings are 8-bit byte strings (std::string) with no code page
// attached; comparisons are exact unless a function says otherwise. Trimming treats
// every byte of code 0 to 32 as blank; code 127 and the codes above 127 are text.
//
// Thread rules: pure functions, safe from any thread.
#ifndef PLATFORM_STRINGS_H_
#define PLATFORM_STRINGS_H_

#include <string>
#include <string_view>

namespace platform {

// True for the bytes that trimming removes: codes 0 to 32.
inline bool IsTrimmable(char c) { return static_cast<unsigned char>(c) <= 32; }

// `s` without the bytes of code 0 to 32 at both ends; inner bytes stay.
std::string Trim(std::string_view s);
// `s` without the bytes of code 0 to 32 at its start.
std::string TrimLeft(std::string_view s);
// `s` without the bytes of code 0 to 32 at its end.
std::string TrimRight(std::string_view s);

// `c` with the ASCII letters A-Z turned into a-z; every other byte unchanged.
inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// `s` with the ASCII letters turned into lower case.
std::string AsciiLower(std::string_view s);
// True when `a` and `b` are equal once ASCII letters are folded to lower case.
// Bytes above 127 are compared exactly.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace platform

#endif  // PLATFORM_STRINGS_H_
