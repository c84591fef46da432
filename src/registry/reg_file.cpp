#include "registry/reg_file.h"

#include <cstdlib>
#include <vector>

#include "platform/file_read.h"

namespace registry {
namespace {

constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";

// Appends the 8-bit form of a code point: itself up to U+00FF, else "?".
void AppendNarrow(std::string* out, std::uint32_t cp) {
  out->push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
}

// 8-bit text of UTF-16LE code units; stops at the first NUL unit when `stop_at_nul`.
// A surrogate pair is one character outside 8 bits ("?"); a lone surrogate also "?".
std::string NarrowFromUtf16(std::string_view bytes, bool stop_at_nul) {
  std::string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t unit =
        static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (unit == 0 && stop_at_nul) break;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const std::uint32_t next =
          static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
      if (next >= 0xDC00 && next <= 0xDFFF) i += 2;
    }
    AppendNarrow(&out, unit);
  }
  return out;
}

// 8-bit text of UTF-8 bytes; an invalid or overlong sequence gives "?" per byte.
std::string NarrowFromUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    int len = 0;
    std::uint32_t cp = 0, min = 0;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (c & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back('?');
      ++i;
      continue;
    }
    AppendNarrow(&out, cp);
    i += len;
  }
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII and Latin-1 capitals to small letters, as key and value names are
// compared without regard to case.
char FoldChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) {
    return static_cast<char>(u + 0x20);
  }
  return c;
}

std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldChar(c);
  return out;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Fold(s.substr(0, prefix.size())) == Fold(prefix);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses 1 to 8 hex digits, the whole of `s`.
std::optional<std::uint32_t> ParseHex32(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

// Parses "aa,bb,..." (blanks around items allowed, one trailing comma allowed).
std::optional<std::string> ParseHexBytes(std::string_view s) {
  std::string out;
  s = TrimBlanks(s);
  if (s.empty()) return out;
  while (true) {
    const std::size_t comma = s.find(',');
    const std::string_view item = TrimBlanks(s.substr(0, comma));
    if (item.empty() || item.size() > 2) return std::nullopt;
    const auto byte = ParseHex32(item);
    if (!byte) return std::nullopt;
    out.push_back(static_cast<char>(*byte));
    if (comma == std::string_view::npos) break;
    s = s.substr(comma + 1);
    if (TrimBlanks(s).empty()) break;  // trailing comma
  }
  return out;
}

// Reads a quoted text starting at s[*pos] == '"'; leaves *pos after the closing
// quote. nullopt when it is not closed on the line.
std::optional<std::string> ParseQuoted(std::string_view s, std::size_t* pos) {
  std::string out;
  std::size_t i = *pos + 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      *pos = i + 1;
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      out.push_back(s[i + 1]);
      i += 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return std::nullopt;
}

// The key path below HKEY_LOCAL_MACHINE named by a section's text, or nullopt for
// another hive.
std::optional<std::string_view> LocalMachineKey(std::string_view section) {
  const std::size_t sep = section.find('\\');
  const std::string_view root = section.substr(0, sep);
  if (Fold(root) != "hkey_local_machine" && Fold(root) != "hklm") return std::nullopt;
  return sep == std::string_view::npos ? std::string_view() : section.substr(sep + 1);
}

// Splits decoded text into lines at CR LF, LF or CR.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  // The next line without its line end; false at the end of the text.
  bool Next(std::string_view* line) {
    if (pos_ >= text_.size()) return false;
    const std::size_t end = text_.find_first_of("\r\n", pos_);
    if (end == std::string_view::npos) {
      *line = text_.substr(pos_);
      pos_ = text_.size();
      return true;
    }
    *line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (text_[end] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    return true;
  }
  // The position of the next line, for Rewind().
  std::size_t Mark() const { return pos_; }
  void Rewind(std::size_t mark) { pos_ = mark; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The file's text in 8-bit form and its format; nullopt when the header is wrong.
struct Decoded {
  std::string text;
  bool v5 = false;
};

std::optional<Decoded> Decode(std::string_view file) {
  Decoded d;
  bool converted = true;
  if (file.size() >= 2 && file[0] == '\xFF' && file[1] == '\xFE') {
    d.text = NarrowFromUtf16(file.substr(2), /*stop_at_nul=*/false);
  } else if (file.size() >= 3 && file.substr(0, 3) == "\xEF\xBB\xBF") {
    d.text = NarrowFromUtf8(file.substr(3));
  } else {
    d.text = std::string(file);
    converted = false;
  }
  LineReader lines(d.text);
  std::string_view header;
  if (!lines.Next(&header)) return std::nullopt;
  header = TrimBlanks(header);
  if (header == kHeader5) {
    d.v5 = true;
    if (!converted) d.text = NarrowFromUtf8(d.text);
  } else if (header != kHeader4) {
    return std::nullopt;
  }
  return d;
}

// What a section line means for the wanted key (folded `key`).
struct SectionLine {
  bool opens_key = false;   // [HKEY_LOCAL_MACHINE\key]: the values that follow are its own
  bool erases_key = false;  // [-HKEY_LOCAL_MACHINE\...] for the key or a key above it
};

SectionLine ParseSectionLine(std::string_view line, const std::string& key) {
  SectionLine result;
  const std::size_t close = line.rfind(']');
  if (close == std::string_view::npos) return result;
  std::string_view section = line.substr(1, close - 1);
  const bool erase = !section.empty() && section[0] == '-';
  if (erase) section.remove_prefix(1);
  const std::optional<std::string_view> sk = LocalMachineKey(section);
  if (!sk) return result;
  const std::string folded = Fold(*sk);
  if (!erase) {
    result.opens_key = folded == key;
    return result;
  }
  // Deletes the key and its subkeys; the root section deletes everything.
  result.erases_key = folded.empty() || key == folded ||
                      (key.size() > folded.size() && key.compare(0, folded.size(), folded) == 0 &&
                       key[folded.size()] == '\\');
  return result;
}

// A value line split at its "=": "name"=data or @=data (the name then empty).
struct ValueLine {
  std::string name;
  std::string_view data;  // blanks around it taken off
};

// nullopt when the line is not a value line, such as the rest of a malformed hex
// value.
std::optional<ValueLine> SplitValueLine(std::string_view line) {
  ValueLine v;
  std::size_t pos = 0;
  if (line[0] == '@') {
    pos = 1;
  } else if (line[0] == '"') {
    auto q = ParseQuoted(line, &pos);
    if (!q) return std::nullopt;
    v.name = std::move(*q);
  } else {
    return std::nullopt;
  }
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos >= line.size() || line[pos] != '=') return std::nullopt;
  ++pos;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  v.data = line.substr(pos);
  return v;
}

// Hex data goes on over the lines that follow a trailing backslash. Takes those
// lines in (whatever the section, so that they are never read as lines of their
// own) and points `*data` at the whole data, kept in `*joined`. False when a
// section or value line comes before the data ends: the value was cut short, and
// `lines` stands at that line again.
bool JoinContinuedHex(LineReader* lines, std::string_view* data, std::string* joined) {
  if (!StartsWithNoCase(*data, "hex") || data->empty() || data->back() != '\\') return true;
  joined->assign(data->substr(0, data->size() - 1));
  std::string_view more;
  std::size_t mark = lines->Mark();
  while (lines->Next(&more)) {
    more = TrimBlanks(more);
    if (!more.empty() && (more[0] == '[' || more[0] == '"' || more[0] == '@')) {
      lines->Rewind(mark);
      return false;
    }
    if (!more.empty() && more.back() == '\\') {
      joined->append(more.substr(0, more.size() - 1));
      mark = lines->Mark();
      continue;
    }
    joined->append(more);
    break;
  }
  *data = *joined;
  return true;
}

// The value stored by a value line's data (not "-"): "text", dword:, hex: or
// hex(N):. nullopt when the data is malformed. `v5`: the file is a version 5.00
// file, whose hex(1)/hex(2) text is UTF-16LE.
std::optional<Value> ParseValueData(std::string_view data, bool v5) {
  Value v;
  if (data[0] == '"') {
    std::size_t qpos = 0;
    auto text = ParseQuoted(data, &qpos);
    if (!text || !TrimBlanks(data.substr(qpos)).empty()) return std::nullopt;
    v.type = kString;
    v.data = std::move(*text);
  } else if (StartsWithNoCase(data, "dword:")) {
    const auto n = ParseHex32(TrimBlanks(data.substr(6)));
    if (!n) return std::nullopt;
    v.type = kDword;
    for (int k = 0; k < 4; ++k) v.data.push_back(static_cast<char>(*n >> (8 * k) & 0xFF));
  } else if (StartsWithNoCase(data, "hex:")) {
    auto bytes = ParseHexBytes(data.substr(4));
    if (!bytes) return std::nullopt;
    v.type = kBinary;
    v.data = std::move(*bytes);
  } else if (StartsWithNoCase(data, "hex(")) {
    const std::size_t close = data.find("):");
    if (close == std::string_view::npos) return std::nullopt;
    const auto type = ParseHex32(data.substr(4, close - 4));
    auto bytes = ParseHexBytes(data.substr(close + 2));
    if (!type || !bytes) return std::nullopt;
    v.type = *type;
    v.data = std::move(*bytes);
    v.utf16 = v5 && (v.type == kString || v.type == kExpandString);
  } else {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<Value> FindValue(std::string_view file, std::string_view key_path,
                               std::string_view value_name) {
  const std::optional<Decoded> decoded = Decode(file);
  if (!decoded) return std::nullopt;
  const std::string key = Fold(key_path);
  const std::string name = Fold(value_name);

  std::optional<Value> found;
  bool in_key = false;  // the current section is the wanted key
  LineReader lines(decoded->text);
  std::string_view line;
  lines.Next(&line);  // the header
  std::string joined;
  while (lines.Next(&line)) {
    line = TrimBlanks(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const SectionLine section = ParseSectionLine(line, key);
      if (section.erases_key) found.reset();
      in_key = section.opens_key;
      continue;
    }
    std::optional<ValueLine> value = SplitValueLine(line);
    if (!value || !JoinContinuedHex(&lines, &value->data, &joined)) continue;
    if (!in_key || value->data.empty() || Fold(value->name) != name) continue;
    if (value->data == "-") {
      found.reset();
    } else if (std::optional<Value> v = ParseValueData(value->data, decoded->v5)) {
      found = std::move(v);
    }
  }
  return found;
}

std::optional<std::string> ValueText(const Value& value) {
  switch (value.type) {
    case kString:
    case kExpandString: {
      if (value.utf16) return NarrowFromUtf16(value.data, /*stop_at_nul=*/true);
      return value.data.substr(0, value.data.find('\0'));
    }
    case kDword: {
      if (value.data.size() != 4) return std::nullopt;
      std::uint32_t n = 0;
      for (int k = 3; k >= 0; --k) n = n << 8 | static_cast<unsigned char>(value.data[k]);
      return std::to_string(n);
    }
    case kBinary: {
      if (value.data.size() >= 128) return std::nullopt;
      static constexpr char kDigits[] = "0123456789ABCDEF";
      std::string out;
      for (unsigned char b : value.data) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

std::string RegistryFilePath() {
  const char* env = std::getenv("PALVORAN_REGISTRY");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/palvoran/registry.reg";
}

std::optional<std::string> ReadLocalMachineText(std::string_view key_path,
                                                std::string_view value_name) {
  std::string bytes;
  if (platform::ReadWholeFile(RegistryFilePath(), kMaxFileBytes, &bytes) != 0) {
    return std::nullopt;
  }
  const std::optional<Value> value = FindValue(bytes, key_path, value_name);
  if (!value) return std::nullopt;
  return ValueText(*value);
}

}  // namespace registry
