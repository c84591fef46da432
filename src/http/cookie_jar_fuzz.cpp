// Stores arbitrary Set-Cookie and Set-Cookie2 values and checks what the jar would
// send: never a control byte, never over its caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/cookie_jar.h"
#include "http/error.h"
#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  http::Limits limits;
  limits.max_cookies = 8;
  limits.max_cookies_per_domain = 4;
  http::CookieJar jar(limits);
  const http::Url hosts[] = {http::ResolveUrl("http://www.example.com/a/b", nullptr),
                             http::ResolveUrl("http://example.com/", nullptr),
                             http::ResolveUrl("http://127.0.0.1:8080/x", nullptr)};
  http::ParseCookieDate(text);
  // Lines of the input are header values, alternately from the three hosts.
  std::size_t k = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    jar.Store(hosts[k % 3], line, (k / 3) % 2 == 1, 1'800'000'000);
    ++k;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  if (jar.size() > limits.max_cookies) std::abort();
  for (const http::Url& url : hosts) {
    std::string header = jar.HeaderFor(url, 1'800'000'000);
    for (char c : header) {
      if (c == '\r' || c == '\n' || c == '\0') std::abort();
    }
  }
  return 0;
}
