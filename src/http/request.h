// The bytes of one GET request, exactly as the client sends them.
//
// Request line, then Connection, Content-Type, Host, Accept, User-Agent and (only
// when non-empty) Cookie, each line ended by CR LF, then an empty line; no body.
// Thread rules: a plain function.
#ifndef HTTP_REQUEST_H_
#define HTTP_REQUEST_H_

#include <string>
#include <string_view>

#include "http/url.h"

namespace http {

// `cookies` is the value of the Cookie header ("a=1; b=2"), or empty for none.
std::string BuildRequest(const Url& url, std::string_view cookies);

}  // namespace http

#endif  // HTTP_REQUEST_H_
