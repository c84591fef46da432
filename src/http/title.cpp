#include "http/title.h"

#include <cstring>

namespace http {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Index of the first "<title" in `s`, letters A-Z read as a-z; npos when none.
// Scans for "<" with memchr and compares the five letters after it, which matches
// the search in a lower-cased copy without making one.
std::size_t FindTitleTag(std::string_view s) {
  static constexpr char kName[] = "title";
  const char* p = s.data();
  const char* end = s.data() + s.size();
  while (end - p >= 6) {
    const void* lt = std::memchr(p, '<', static_cast<std::size_t>(end - p - 5));
    if (lt == nullptr) return std::string_view::npos;
    const char* q = static_cast<const char*>(lt);
    bool match = true;
    for (int i = 0; i < 5; ++i) {
      if (Lower(q[1 + i]) != kName[i]) {
        match = false;
        break;
      }
    }
    if (match) return static_cast<std::size_t>(q - s.data());
    p = q + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string ExtractTitle(std::string_view body) {
  const std::size_t n = body.size();
  const std::size_t tag = FindTitleTag(body);
  if (tag == std::string_view::npos) return {};
  // The search for ">" starts at the tag's "e" and, like the search for "<", stops
  // before the body's last byte.
  if (n < 2) return {};
  const std::size_t limit = n - 1;  // one past the last index examined
  const std::size_t from = tag + 5;
  if (from >= limit) return {};
  const void* gt = std::memchr(body.data() + from, '>', limit - from);
  if (gt == nullptr) return {};
  const std::size_t close = static_cast<std::size_t>(static_cast<const char*>(gt) - body.data());
  if (close + 1 >= limit) return {};
  const void* lt = std::memchr(body.data() + close + 1, '<', limit - close - 1);
  if (lt == nullptr) return {};
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lt) - body.data());
  return std::string(body.substr(close + 1, end - close - 1));
}

}  // namespace http
