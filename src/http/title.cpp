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

void TitleScanner::Reset() {
  state_ = State::kTag;
  matched_ = 0;
  in_text_ = false;
  lead_ = text_ = 0;
  title_.clear();
  title_.shrink_to_fit();
}

void TitleScanner::Keep(char c) {
  if (!in_text_ && static_cast<unsigned char>(c) <= 32) {
    if (lead_ < kMaxTitleLead) {
      title_ += c;
      ++lead_;
    }
    return;
  }
  in_text_ = true;
  if (text_ < max_text_) {
    title_ += c;
    ++text_;
  }
}

void TitleScanner::Feed(std::string_view data) {
  static constexpr char kTag[] = "<title";
  std::size_t i = 0;
  const std::size_t n = data.size();
  while (i < n) {
    switch (state_) {
      case State::kTag:
        // "<" occurs once in the tag, so a mismatch restarts the match at this
        // byte alone.
        for (; i < n && state_ == State::kTag; ++i) {
          const char c = Lower(data[i]);
          if (c == kTag[matched_]) {
            if (++matched_ == 6) state_ = State::kClose;
          } else {
            matched_ = c == '<' ? 1 : 0;
          }
        }
        break;
      case State::kClose: {
        const void* gt = std::memchr(data.data() + i, '>', n - i);
        if (gt == nullptr) return;
        i = static_cast<std::size_t>(static_cast<const char*>(gt) - data.data()) + 1;
        state_ = State::kText;
        break;
      }
      case State::kText:
        for (; i < n; ++i) {
          if (data[i] == '<') {
            state_ = State::kEndSeen;
            ++i;
            break;
          }
          Keep(data[i]);
        }
        break;
      case State::kEndSeen:
        // A byte after the "<": it was not the body's last, so it ends the title.
        state_ = State::kDone;
        return;
      case State::kDone:
        return;
    }
  }
}

std::string TitleScanner::Title() const {
  if (state_ == State::kDone) return title_;
  return {};
}

}  // namespace http
