// Resolves arbitrary references (as found in Location headers) and checks that a
// resolved URL can only ever give one request line and one Host line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/error.h"
#include "http/request.h"
#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view ref(reinterpret_cast<const char*>(data), size);
  static const http::Url base = http::ResolveUrl("http://h.example:81/dir/page?q", nullptr);
  for (const http::Url* b : {&base, static_cast<const http::Url*>(nullptr)}) {
    try {
      http::Url url = http::ResolveUrl(ref, b);
      if (url.target.empty() || url.target[0] != '/') std::abort();
      if (url.target.find('#') != std::string::npos) std::abort();
      if (url.target.find('\\') != std::string::npos) std::abort();
      std::string request = http::BuildRequest(url, "");
      std::size_t lines = 0;
      for (char c : request) lines += c == '\n';
      if (lines != 7) std::abort();
    } catch (const http::Error&) {
    }
  }
  return 0;
}
