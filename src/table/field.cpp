/*
 * Converts between a record buffer's raw field bytes and text, numbers, Julian days and logicals.
 * Readers slice the field out with FieldBytes by its offset and length, then decode by field type.
 * Writers first build the field's bytes in a local string and splice them into the record only
 * once the value fits, so a refused value leaves the record as it was. PutText sends N and F text
 * through a strict parse to PutNumber, which holds the width check. No function keeps state.
 */
#include "table/field.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "table/coding.h"

namespace table {
namespace {

// Returns a copy. For a 20-byte field holding "Oslo": the word loop drops bytes 12..19, then
// 4..11, leaving n = 4, and the byte loop stops at 'o'. memcpy reads the word without alignment
// needs.
std::string RTrimBlank(std::string_view s) {
  std::size_t n = s.size();
  // Wide text fields are mostly blank: step over eight blanks at a time.
  constexpr std::uint64_t kBlanks = 0x2020202020202020ull;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + n - 8, 8);
    if (w != kBlanks) break;
    n -= 8;
  }
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

// Returns a view into s, not a copy; only spaces are trimmed.
std::string_view TrimBlank(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

// Parses a number in the xBase way: leading blanks, optional sign, digits and
// one point; stops at the first other character. Unparsable text gives 0.
double ParseNumber(std::string_view s) {
  // "-12.5" leaves the fast path at the point with i short of the end, so it is rebuilt below.
  // "12abc" becomes "12" and "abc" gives 0.
  s = TrimBlank(s);
  {
    // Whole numbers (the common case) without a detour through strtod.
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    std::int64_t v = 0;
    std::size_t digits = 0;
    // At most 18 digits keeps v below 10^18, inside int64. Longer numbers fall through to strtod.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 18) {
      v = v * 10 + (s[i++] - '0');
      ++digits;
    }
    if (i == s.size() && digits > 0) return static_cast<double>(neg ? -v : v);
  }
  std::string buf;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) buf.push_back(s[i++]);
  bool point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      buf.push_back(c);
    } else if (c == '.' && !point) {
      point = true;
      buf.push_back(c);
    } else {
      break;
    }
  }
  if (buf.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(buf.c_str(), &end);
  // Overlong digit strings that overflow to infinity give 0, like unparsable text.
  return std::isfinite(v) ? v : 0;
}

// Unlike ParseNumber, the whole trimmed text must be consumed, so "12abc" fails. Forms strtod
// accepts, such as exponents, pass, and isfinite refuses infinities and NaN.
bool ParseNumberStrict(std::string_view s, double* v) {
  s = TrimBlank(s);
  if (s.empty() || s.size() > 40) return false;
  std::string buf(s);
  char* end = nullptr;
  *v = std::strtod(buf.c_str(), &end);
  return end == buf.c_str() + buf.size() && std::isfinite(*v);
}

}  // namespace

// The record must cover offset plus len. The binary cases below read a fixed 4 or 8 bytes from the
// returned view.
std::string_view FieldBytes(const DbfField& f, std::string_view rec) {
  return rec.substr(f.offset, static_cast<std::size_t>(f.len));
}

std::string FieldText(const DbfField& f, std::string_view rec) {
  std::string_view b = FieldBytes(f, rec);
  char buf[64];
  switch (f.type) {
    case 'I':
      std::snprintf(buf, sizeof buf, "%d", Le32s(b.data()));
      return buf;
    case 'Y':
      // Stored as a whole number scaled by 10000: 125000 gives "12.5000".
      std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(Le64s(b.data())) / 10000.0);
      return buf;
    case 'B': {
      double d;
      std::int64_t raw = Le64s(b.data());
      std::memcpy(&d, &raw, 8);
      // The 8 stored bytes are reinterpreted as a double. Decimals are capped at 18.
      std::snprintf(buf, sizeof buf, "%.*f", f.dec > 18 ? 18 : f.dec, d);
      return buf;
    }
    // Day number in the first 4 bytes, milliseconds in the next 4. 45296000 ms gives secs 45296,
    // which is 12:34:56. A day of 0 is a blank stamp, and a negative time counts as midnight.
    case 'T': {
      std::int32_t jd = Le32s(b.data());
      std::int32_t ms = Le32s(b.data() + 4);
      if (jd == 0) return {};
      int y, m, d;
      CivilFromJulian(jd, &y, &m, &d);
      long secs = ms < 0 ? 0 : ms / 1000;
      std::snprintf(buf, sizeof buf, "%04d%02d%02d%02ld%02ld%02ld", y, m, d, (secs / 3600) % 100,
                    (secs / 60) % 60, secs % 60);
      return buf;
    }
    // Returned whole, without trimming.
    case '0':
      return std::string(b);
    default:
      return RTrimBlank(b);
  }
}

bool MemoBlock(const DbfField& f, std::string_view rec, bool vfp, std::uint32_t* block) {
  std::string_view b = FieldBytes(f, rec);
  *block = 0;
  // Visual FoxPro pointers are binary. Otherwise the text must be blank or digits: blank gives
  // block 0 and true, while a non-digit or a value past 32 bits gives false with the block left at
  // 0.
  if (vfp && f.len == 4) {
    *block = static_cast<std::uint32_t>(Le32s(b.data()));
    return true;
  }
  std::string_view t = TrimBlank(b);
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  *block = static_cast<std::uint32_t>(v);
  return true;
}

double FieldNumber(const DbfField& f, std::string_view rec) {
  std::string_view b = FieldBytes(f, rec);
  switch (f.type) {
    case 'I':
      return Le32s(b.data());
    case 'Y':
      return static_cast<double>(Le64s(b.data())) / 10000.0;
    case 'B': {
      double d;
      std::int64_t raw = Le64s(b.data());
      std::memcpy(&d, &raw, 8);
      // A stored infinity or NaN reads as 0.
      return std::isfinite(d) ? d : 0;
    }
    case 'L':
      return FieldLogical(f, rec) ? 1 : 0;
    case 'D':
    case 'T':
      return static_cast<double>(FieldJulian(f, rec));
    default:
      // N, F, C and any other type go through the lenient parse.
      return ParseNumber(b);
  }
}

long FieldJulian(const DbfField& f, std::string_view rec) {
  std::string_view b = FieldBytes(f, rec);
  // Types other than D and T give 0, the same as a blank date.
  if (f.type == 'T') return Le32s(b.data());
  if (f.type == 'D') return JulianFromDtos(b);
  return 0;
}

bool FieldLogical(const DbfField& f, std::string_view rec) {
  std::string_view b = FieldBytes(f, rec);
  switch (f.type) {
    case 'L':
    // Decided by the first non-blank character; blank is false. D and T fields fall to the default
    // and are false.
    case 'C': {
      std::string_view t = TrimBlank(b);
      if (t.empty()) return false;
      char c = t[0];
      return c == 'T' || c == 't' || c == 'Y' || c == 'y';
    }
    case 'N':
    case 'F':
    case 'I':
    case 'Y':
    case 'B':
      return FieldNumber(f, rec) != 0;
    default:
      return false;
  }
}

// 2147483647.5 gives the maximum, -3.9 gives -3 and NaN gives 0.
std::int32_t SaturateInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);  // truncates toward zero
}

bool PutText(const DbfField& f, std::string_view text, std::string* rec) {
  const std::size_t w = static_cast<std::size_t>(f.len);
  std::string out;
  switch (f.type) {
    case 'C': {
      // "Oslo" in an 8-wide field becomes "Oslo    "; longer text is cut to the width.
      out.assign(text.substr(0, w));
      out.resize(w, ' ');
      break;
    }
    case 'N':
    case 'F': {
      std::string_view t = TrimBlank(text);
      // Blank text stores a blank number rather than 0.
      if (t.empty()) {
        out.assign(w, ' ');
        break;
      }
      double v;
      if (!ParseNumberStrict(t, &v)) return false;
      return PutNumber(f, v, rec);
    }
    case 'L': {
      std::string_view t = TrimBlank(text);
      // Blank keeps the field blank; any letter other than T, t, Y, y, F, f, N or n is refused.
      char c = t.empty() ? ' ' : t[0];
      if (c == 'T' || c == 't' || c == 'Y' || c == 'y') {
        out = "T";
      } else if (c == 'F' || c == 'f' || c == 'N' || c == 'n') {
        out = "F";
      } else if (c == ' ') {
        out = " ";
      } else {
        return false;
      }
      break;
    }
    case 'D': {
      std::string_view t = TrimBlank(text);
      if (t.empty()) {
        out.assign(8, ' ');
      } else if (t.size() == 8 && JulianFromDtos(t) != 0) {
        out.assign(t);
      } else {
        return false;
      }
      break;
    }
    // I, Y, B, T and memo fields are not written from text.
    default:
      return false;
  }
  rec->replace(f.offset, w, out);
  return true;
}

bool PutNumber(const DbfField& f, double value, std::string* rec) {
  const std::size_t w = static_cast<std::size_t>(f.len);
  if (!std::isfinite(value)) return false;
  char buf[400];
  std::string out;
  switch (f.type) {
    case 'N':
    case 'F': {
      // The bound keeps the formatted text well inside buf. With len 6 and dec 2, -12.5 gives
      // "-12.50" and fits, while -123.5 gives seven characters and is refused.
      if (std::fabs(value) >= 1e20) return false;
      int n = std::snprintf(buf, sizeof buf, "%*.*f", f.len, f.dec, value);
      if (n < 0 || static_cast<std::size_t>(n) > w) return false;
      out = buf;
      break;
    }
    case 'C': {
      if (std::fabs(value) >= 1e20) return false;
      // Whole values get no decimals; others get up to 10 significant digits.
      if (value == std::floor(value)) {
        std::snprintf(buf, sizeof buf, "%.0f", value);
      } else {
        std::snprintf(buf, sizeof buf, "%.10g", value);
      }
      if (std::strlen(buf) > w) return false;
      out = buf;
      out.resize(w, ' ');
      break;
    }
    case 'L':
      out.assign(1, value != 0 ? 'T' : 'F');
      break;
    case 'D': {
      if (value == 0) {
        out.assign(8, ' ');
        break;
      }
      if (value < 1721426 || value > 5373484) return false;  // years 1..9999
      int y, m, d;
      // The cast drops any fraction of a day.
      CivilFromJulian(static_cast<long>(value), &y, &m, &d);
      std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
      out = buf;
      break;
    }
    case 'I': {
      if (value > 2147483647.0 || value < -2147483648.0) return false;
      auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
      out.resize(4);
      // Lowest byte first. The fraction is dropped by the cast, and -1 stores four 0xFF bytes.
      for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
      break;
    }
    default:
      return false;
  }
  rec->replace(f.offset, w, out);
  return true;
}

void PutMemoBlock(const DbfField& f, std::uint32_t block, std::string* rec) {
  char buf[16];
  std::string out;
  if (block == 0) {
    out.assign(static_cast<std::size_t>(f.len), ' ');
  } else {
    // The number is right-aligned in the field width.
    std::snprintf(buf, sizeof buf, "%*u", f.len, block);
    out = buf;
  }
  rec->replace(f.offset, static_cast<std::size_t>(f.len), out);
}

}  // namespace table
