// Feeds arbitrary bytes to the reply reader in pieces whose sizes come from the
// input, and checks that a reply read whole and a reply read in pieces agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/error.h"
#include "http/reply_reader.h"

namespace {

// Result of one run. `used` sums the bytes each Feed took, and `ok` is set only when the reader
// finished without throwing.
struct Outcome {
  bool ok = false;
  int status = 0;
  std::string body;
  std::size_t used = 0;
};

// Caps are 1024 header bytes and 64 KiB of body. With empty `splits` the input is one piece;
// otherwise each piece is 1 plus the next split byte (1 to 256), cycling through `splits`.
Outcome Run(std::string_view bytes, std::string_view splits, bool close) {
  http::ReplyReader reader(1024, 64 * 1024);
  Outcome out;
  try {
    std::size_t pos = 0;
    std::size_t k = 0;
    while (pos < bytes.size() && !reader.done()) {
      std::size_t step = splits.empty() ? bytes.size()
                                        : 1 + static_cast<unsigned char>(splits[k++ % splits.size()]);
      std::string_view piece = bytes.substr(pos, step);
      std::size_t used = reader.Feed(piece);
      if (used > piece.size()) std::abort();
      out.used += used;
      // A reader that is not done must take every byte it is given.
      if (used < piece.size() && !reader.done()) std::abort();  // only a done reader stops short
      pos += piece.size();
    }
    if (close && !reader.done()) reader.FeedEnd();
    if (!reader.done()) return out;
    out.ok = true;
    out.status = reader.reply().status;
    out.body = reader.reply().body;
  } catch (const http::Error&) {
  }
  return out;
}

}  // namespace

// Input layout: bit 0 of byte 0 is the close flag, byte 1 mod 16 gives 0 to 15 split bytes, and
// the rest is the reply.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool close = data[0] & 1;
  const std::size_t split_len = data[1] % 16;
  if (size < 2 + split_len) return 0;
  std::string_view splits(reinterpret_cast<const char*>(data + 2), split_len);
  std::string_view bytes(reinterpret_cast<const char*>(data + 2 + split_len),
                         size - 2 - split_len);
  Outcome whole = Run(bytes, {}, close);
  Outcome pieces = Run(bytes, splits, close);
  // Whole and split runs must agree on success, and when both succeed on status, body and bytes
  // taken.
  if (whole.ok != pieces.ok) std::abort();
  if (whole.ok && (whole.status != pieces.status || whole.body != pieces.body ||
                   whole.used != pieces.used)) {
    std::abort();
  }
  if (whole.ok && whole.body.size() > 64 * 1024) std::abort();
  return 0;
}
