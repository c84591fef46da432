// Letter case as a table's code page has it. A table names its code page with the
// mark in byte 29 of its header; UPPER() and LOWER() in index keys, and the value
// that Locate puts in capitals, pair the letters of that code page, so the keys
// agree byte for byte with those the suite's other programs build.
//
// Handled marks: 0x03 Windows-1252 (also an unmarked table, 0x00), 0x01 DOS 437,
// 0x02 DOS 850, 0xC8 Windows-1250, 0x64 DOS 852, 0xC9 Windows-1251, 0x04 Macintosh,
// 0x65 DOS 866, 0x66 DOS 865, 0x67 DOS 861, 0xCA Windows-1254, 0xCB Windows-1253.
// Any other mark changes only the letters a to z.
//
// Thread rules: the maps are constant; use from any thread.
#ifndef TABLE_CODE_PAGE_H_
#define TABLE_CODE_PAGE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace table {

class CaseMap {
 public:
  // One lower-case byte and its capital.
  struct Pair {
    unsigned char lower, upper;
  };
  // a to z and A to Z, then `pairs` (bytes 0x80 to 0xFF).
  template <std::size_t N>
  constexpr explicit CaseMap(const Pair (&pairs)[N]) : CaseMap(pairs, N) {}
  constexpr CaseMap() : CaseMap(nullptr, 0) {}

  // The map for a table header's code-page mark.
  static const CaseMap& ForMark(std::uint8_t mark);

  char Upper(char c) const { return static_cast<char>(upper_[static_cast<unsigned char>(c)]); }
  char Lower(char c) const { return static_cast<char>(lower_[static_cast<unsigned char>(c)]); }
  std::string Upper(std::string s) const;
  std::string Lower(std::string s) const;

 private:
  constexpr CaseMap(const Pair* pairs, std::size_t n) : upper_(), lower_() {
    for (int b = 0; b < 256; ++b) {
      upper_[static_cast<std::size_t>(b)] = static_cast<unsigned char>(b);
      lower_[static_cast<std::size_t>(b)] = static_cast<unsigned char>(b);
    }
    for (int b = 'a'; b <= 'z'; ++b) {
      upper_[static_cast<std::size_t>(b)] = static_cast<unsigned char>(b - 32);
      lower_[static_cast<std::size_t>(b - 32)] = static_cast<unsigned char>(b);
    }
    for (std::size_t i = 0; i < n; ++i) {
      upper_[pairs[i].lower] = pairs[i].upper;
      lower_[pairs[i].upper] = pairs[i].lower;
    }
  }

  std::array<unsigned char, 256> upper_;
  std::array<unsigned char, 256> lower_;
};

// a to z in capitals, nothing else: for the names in the files (fields, tags,
// collations), which are ASCII whatever the code page.
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
std::string AsciiUpper(std::string_view s);

}  // namespace table

#endif  // TABLE_CODE_PAGE_H_
