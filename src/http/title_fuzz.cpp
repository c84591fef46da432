// Checks ExtractTitle against a plain reading of its rule: search a lower-cased
// copy for "<title", then ">" and "<" in the body, never at its last byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/title.h"

namespace {

std::string Reference(std::string_view body) {
  std::string lower(body);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::size_t p = lower.find("<title");
  if (p == std::string::npos) return {};
  std::size_t n = body.size();
  std::size_t c = std::string::npos;
  for (std::size_t i = p + 5; i + 1 < n; ++i) {
    if (body[i] == '>') {
      c = i;
      break;
    }
  }
  if (c == std::string::npos) return {};
  for (std::size_t i = c + 1; i + 1 < n; ++i) {
    if (body[i] == '<') return std::string(body.substr(c + 1, i - c - 1));
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string expected = Reference(body);
  if (http::ExtractTitle(body) != expected) std::abort();
  // The piecewise scanner agrees, whatever the pieces: cut where the first byte
  // says, then in pieces as long as the second byte says.
  if (size >= 2) {
    http::TitleScanner scanner;
    std::size_t at = data[0] % size;
    const std::size_t step = 1 + data[1] % 16;
    scanner.Feed(body.substr(0, at));
    for (; at < size; at += step) scanner.Feed(body.substr(at, step));
    if (scanner.Title() != expected) std::abort();
  }
  return 0;
}
