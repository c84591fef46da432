/*
 * Parses one HTTP/1.x reply as its bytes arrive. Feed takes bytes, returns how many it used and
 * stops at the end of the reply. It moves a state machine from the status line through the headers
 * to a body framed by Content-Length, by chunked coding or by the connection's close. Line states
 * build a partial line in line_ across Feed calls. The status line, header lines, interim replies
 * and trailers share one byte counter, and body bytes count against their own cap whether they are
 * kept or dropped. FeedEnd is called when the peer closes and decides whether the reply was
 * complete. Reply adds header lookup without regard to case, the keep-alive test and the redirect
 * test.
 */
#include "http/reply_reader.h"

#include <algorithm>

#include "http/ascii.h"
#include "http/error.h"

namespace http {
namespace {

// A chunk-size line (size, extensions, blanks) longer than this is not a real one.
constexpr std::size_t kMaxChunkLine = 4096;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, so the chunk-size loop stops there.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Returns the first header whose name matches without regard to case. The pointer points into
// headers and is valid only while headers is unchanged.
const std::string* Reply::Find(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii::EqualsNoCase(n, name)) return &v;
  }
  return nullptr;
}

// Only true when some Connection or Proxy-Connection token says keep-alive and none says close;
// "keep-alive, close" gives false, and a reply with neither header also gives false.
bool Reply::KeepAlive() const {
  bool keep = false;
  bool close = false;
  for (const auto& [n, v] : headers) {
    if (!ascii::EqualsNoCase(n, "connection") && !ascii::EqualsNoCase(n, "proxy-connection")) {
      continue;
    }
    ascii::ForEachToken(v, [&](std::string_view t) {
      if (ascii::EqualsNoCase(t, "keep-alive")) keep = true;
      if (ascii::EqualsNoCase(t, "close")) close = true;
    });
  }
  return keep && !close;
}

// A Location header makes any status a redirect, even 200; a 304 with no Location is not one.
bool Reply::IsRedirect() const {
  return (status >= 300 && status <= 399 && status != 304) || Find("location") != nullptr;
}

ReplyReader::ReplyReader(std::size_t max_header_bytes, std::size_t max_body_bytes)
    : max_header_bytes_(max_header_bytes), max_body_bytes_(max_body_bytes) {}

// Takes bytes up to and including the first LF. With no LF it takes all of data and leaves the
// line incomplete, so a line may span several Feed calls.
std::size_t ReplyReader::TakeLine(std::string_view data, bool& complete, std::size_t& counter,
                                  std::size_t cap, const char* what) {
  std::size_t lf = data.find('\n');
  std::size_t take = lf == std::string_view::npos ? data.size() : lf + 1;
  // cap - min(cap, counter) is the room left and cannot wrap below zero. With cap 10, counter 8
  // and take 3, 3 > 2 throws before anything is appended.
  if (take > cap - std::min(cap, counter)) throw Error(what);
  counter += take;
  complete = lf != std::string_view::npos;
  line_.append(data.data(), complete ? lf : take);
  // The LF is never appended. A CR before it is dropped only once the line is complete, so a CR
  // that arrived at the end of an earlier piece is removed too.
  if (complete && !line_.empty() && line_.back() == '\r') line_.pop_back();
  return take;
}

std::size_t ReplyReader::Feed(std::string_view data) {
  std::size_t used = 0;
  // Lets FeedEnd tell a close before any byte from a close partway through the status line.
  if (!data.empty()) started_ = true;
  // Stopping at kDone leaves any bytes after this reply unused, and the caller sees used <
  // data.size().
  while (used < data.size() && state_ != State::kDone) {
    std::string_view rest = data.substr(used);
    bool complete = false;
    switch (state_) {
      case State::kStatusLine:
      case State::kHeaders:
      case State::kTrailers:
        used += TakeLine(rest, complete, header_bytes_, max_header_bytes_,
                         "reply header block too large");
        if (!complete) break;
        if (state_ == State::kStatusLine) {
          OnStatusLine();
        } else if (state_ == State::kHeaders) {
          OnHeaderLine();
        } else if (line_.empty()) {
          state_ = State::kDone;
        }
        line_.clear();
        break;
      case State::kChunkSize:
      case State::kChunkDataEnd:
        // Chunk-size lines and chunk-end lines use their own counter, reset after each line,
        // capped by kMaxChunkLine rather than by the header cap.
        used += TakeLine(rest, complete, chunk_line_bytes_, kMaxChunkLine, "bad chunk size line");
        if (!complete) break;
        if (state_ == State::kChunkSize) {
          OnChunkSizeLine();
        } else {
          // The line after a chunk's data must be empty; any byte there means the chunk size was
          // wrong.
          if (!line_.empty()) throw Error("bad chunk end");
          state_ = State::kChunkSize;
        }
        line_.clear();
        chunk_line_bytes_ = 0;
        break;
      case State::kBodyLength:
      case State::kChunkData: {
        // remaining_ is 64-bit, so the min is taken in 64 bits before narrowing, and a huge
        // remaining_ cannot be cut down by the cast.
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, rest.size()));
        AppendBody(rest.substr(0, take));
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          // A Content-Length body ends the reply; chunk data still needs its closing empty line.
          state_ = state_ == State::kBodyLength ? State::kDone : State::kChunkDataEnd;
        }
        break;
      }
      case State::kBodyToClose:
        // A body framed by the close takes every byte; only FeedEnd can end it.
        AppendBody(rest);
        used = data.size();
        break;
      case State::kDone:
        break;
    }
  }
  return used;
}

void ReplyReader::FeedEnd() {
  switch (state_) {
    case State::kDone:
      return;
    case State::kBodyToClose:
      ran_to_close_ = true;
      state_ = State::kDone;
      return;
    case State::kTrailers:
      // Some servers close right after the last chunk without the final empty line.
      state_ = State::kDone;
      return;
    case State::kStatusLine:
      if (!started_) throw Error("connection closed before the reply");
      throw Error("connection closed in the reply's status line");
    default:
      throw Error("connection closed before the end of the reply");
  }
}

void ReplyReader::OnStatusLine() {
  std::string_view line = line_;
  // The empty line is cleared by Feed and the state stays kStatusLine, so the next line is tried
  // as the status line.
  if (line.empty()) return;  // stray empty lines before a reply are passed over
  if (line.size() < 5 || !ascii::EqualsNoCase(line.substr(0, 5), "http/")) {
    throw Error("reply is not HTTP");
  }
  std::size_t i = 5;
  auto digits = [&] {
    std::size_t start = i;
    while (i < line.size() && IsDigit(line[i])) ++i;
    return i > start;
  };
  // Worked example "HTTP/1.1 200 OK": i starts at 5, digits read "1", then ".", then "1", then a
  // blank.
  if (!digits() || i >= line.size() || line[i] != '.') throw Error("reply is not HTTP");
  ++i;
  if (!digits()) throw Error("reply is not HTTP");
  if (i >= line.size() || (line[i] != ' ' && line[i] != '\t')) throw Error("reply is not HTTP");
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i + 3 > line.size() || !IsDigit(line[i]) || !IsDigit(line[i + 1]) || !IsDigit(line[i + 2])) {
    throw Error("reply has no status code");
  }
  // The code must be exactly three digits, so "2000" is refused.
  if (i + 3 < line.size() && line[i + 3] != ' ' && line[i + 3] != '\t') {
    throw Error("reply has no status code");
  }
  reply_.status = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
  // Codes 000 to 099 are refused.
  if (reply_.status < 100) throw Error("reply has no status code");
  reply_.headers.clear();
  state_ = State::kHeaders;
}

void ReplyReader::OnHeaderLine() {
  if (line_.empty()) {
    OnHeadersEnd();
    return;
  }
  if (line_[0] == ' ' || line_[0] == '\t') {
    // A folded line continues the value of the header before it.
    std::string_view more = ascii::TrimBlanks(line_);
    // A folded line that arrives before any header, or that is blank, is dropped.
    if (!reply_.headers.empty() && !more.empty()) {
      std::string& value = reply_.headers.back().second;
      if (!value.empty()) value += ' ';
      value += more;
    }
    return;
  }
  std::size_t colon = line_.find(':');
  if (colon == std::string::npos) return;  // not a header line; passed over
  std::string_view name = ascii::TrimBlanks(std::string_view(line_).substr(0, colon));
  if (name.empty()) return;
  std::string_view value = ascii::TrimBlanks(std::string_view(line_).substr(colon + 1));
  reply_.headers.emplace_back(std::string(name), std::string(value));
}

void ReplyReader::OnHeadersEnd() {
  const int status = reply_.status;
  // 101 is not handled as interim; it reaches the check below and ends the reply with no body.
  if (status >= 100 && status <= 199 && status != 101) {
    // Interim reply: the real one follows on the same connection.
    reply_.headers.clear();
    reply_.status = 0;
    state_ = State::kStatusLine;
    return;
  }
  // The body is kept only for a 2xx reply with no Location; other bodies are read and counted but
  // dropped.
  keep_body_ = status >= 200 && status <= 299 && reply_.Find("location") == nullptr;
  if (status <= 199 || status == 204 || status == 304) {
    state_ = State::kDone;
    return;
  }

  bool chunked = false;
  bool has_te = false;
  bool only_identity = true;  // every transfer coding named is "identity"
  bool has_length = false;
  std::uint64_t length = 0;
  for (const auto& [n, v] : reply_.headers) {
    if (ascii::EqualsNoCase(n, "transfer-encoding")) {
      has_te = true;
      ascii::ForEachToken(v, [&](std::string_view t) {
        if (ascii::EqualsNoCase(t, "chunked")) chunked = true;
        if (!ascii::EqualsNoCase(t, "identity")) only_identity = false;
      });
    } else if (ascii::EqualsNoCase(n, "content-length")) {
      bool any = false;
      ascii::ForEachToken(v, [&](std::string_view t) {
        std::uint64_t value = 0;
        for (char c : t) {
          if (!IsDigit(c)) throw Error("bad Content-Length");
          // Refuses before value * 10 + 9 could pass UINT64_MAX.
          if (value > (UINT64_MAX - 9) / 10) throw Error("bad Content-Length");
          value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        // Repeating the same value is allowed: "5, 5" gives 5, while "5, 6" throws.
        if (has_length && value != length) throw Error("conflicting Content-Length");
        has_length = true;
        any = true;
        length = value;
      });
      // A Content-Length with no tokens at all is refused.
      if (!any) throw Error("bad Content-Length");
    }
  }
  if (chunked) {
    // Chunked coding wins over a length; the flag records that both were sent.
    ambiguous_framing_ = has_length;
    state_ = State::kChunkSize;
  } else if (has_length) {
    // The length frames the body whatever other coding is named; only "identity"
    // beside it is unambiguous enough to keep the connection.
    ambiguous_framing_ = has_te && !only_identity;
    // A length over the cap is refused at once, before any body byte is read.
    if (length > max_body_bytes_) throw Error("reply body too large");
    remaining_ = length;
    state_ = length == 0 ? State::kDone : State::kBodyLength;
  } else {
    state_ = State::kBodyToClose;
  }
}

// Worked example "1A;ext=1": the hex digits give 26, and the rest starts with ";", so it is
// accepted.
void ReplyReader::OnChunkSizeLine() {
  std::string_view line = ascii::TrimBlanks(line_);
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    int h = HexValue(line[i]);
    if (h < 0) break;
    // Refuses a shift that would drop high bits.
    if (size > (UINT64_MAX >> 4)) throw Error("chunk size too large");
    size = (size << 4) | static_cast<std::uint64_t>(h);
  }
  if (i == 0) throw Error("bad chunk size line");
  std::string_view after = ascii::TrimBlanks(line.substr(i));
  if (!after.empty() && after[0] != ';') throw Error("bad chunk size line");
  // AppendBody keeps body_bytes_ no greater than max_body_bytes_, so this difference cannot wrap,
  // and an oversized chunk is refused before its data arrives.
  if (size > max_body_bytes_ - body_bytes_) throw Error("reply body too large");
  if (size == 0) {
    state_ = State::kTrailers;
  } else {
    remaining_ = size;
    state_ = State::kChunkData;
  }
}

void ReplyReader::AppendBody(std::string_view bytes) {
  // Dropped bytes count too, so the cap also bounds a body that is not kept.
  if (bytes.size() > max_body_bytes_ - body_bytes_) throw Error("reply body too large");
  body_bytes_ += bytes.size();
  if (!keep_body_ || bytes.empty()) return;
  if (sink_) {
    sink_(bytes);
  } else {
    reply_.body.append(bytes);
  }
}

}  // namespace http
