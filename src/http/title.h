// The title of a fetched page: the text between the first "<title" start tag (any
// letter case, any longer tag name such as "titlebar" too) and the next "<".
//
// Byte for byte: no trimming, no decoding of character references, 8-bit bytes
// and zero bytes are ordinary characters. The body's last byte is never examined,
// so a body that ends in the closing ">" or in the final "<" gives an empty title.
// Thread rules: a pure function.
#ifndef HTTP_TITLE_H_
#define HTTP_TITLE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// Returns the title of `body`, or "" when it has none.
std::string ExtractTitle(std::string_view body);

// The same search over a body that arrives in pieces, holding no more of it than
// the search needs: a few bytes while it looks for the tag, then the title's own
// text. Title() gives what ExtractTitle gives on everything fed so far, seen as
// the whole body, with one bound: of a title's leading bytes 0 to 32 at most
// kMaxTitleLead are kept, and of the text from its first other byte on at most
// `max_text` bytes. Trimmed (bytes 0 to 32 off both ends), a title within those
// bounds is the same; a longer one is cut there.
// Thread rules: one thread at a time.
class TitleScanner {
 public:
  static constexpr std::size_t kMaxTitleLead = 4096;
  static constexpr std::size_t kMaxTitleText = 1024 * 1024;

  explicit TitleScanner(std::size_t max_text = kMaxTitleText) : max_text_(max_text) {}

  // Starts over with an empty body.
  void Reset();
  // The next bytes of the body.
  void Feed(std::string_view data);
  // The title of the body fed so far, or "".
  std::string Title() const;

 private:
  enum class State { kTag, kClose, kText, kEndSeen, kDone };
  void Keep(char c);

  std::size_t max_text_;
  State state_ = State::kTag;
  int matched_ = 0;       // bytes of "<title" matched so far
  bool in_text_ = false;  // the title's first byte above 32 was kept
  std::size_t lead_ = 0;  // leading bytes 0 to 32 kept
  std::size_t text_ = 0;  // bytes kept from the first byte above 32 on
  std::string title_;
};

}  // namespace http

#endif  // HTTP_TITLE_H_
