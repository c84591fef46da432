// The title of a fetched page: the text between the first "<title" start tag (any
// letter case, any longer tag name such as "titlebar" too) and the next "<".
//
// Byte for byte: no trimming, no decoding of character references, 8-bit bytes
// and zero bytes are ordinary characters. The body's last byte is never examined,
// so a body that ends in the closing ">" or in the final "<" gives an empty title.
// Thread rules: a pure function.
#ifndef HTTP_TITLE_H_
#define HTTP_TITLE_H_

#include <string>
#include <string_view>

namespace http {

// Returns the title of `body`, or "" when it has none.
std::string ExtractTitle(std::string_view body);

}  // namespace http

#endif  // HTTP_TITLE_H_
