#include "table/dbf_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/calendar.h"
#include "table/code_page.h"
#include "table/coding.h"
#include "table/error.h"

namespace table {
namespace {

[[noreturn]] void Damaged(const std::string& path, const std::string& what) {
  throw Error(kErrDataDamaged, "Table file damaged: " + path + ": " + what);
}

// Size rules per field type; false when the length cannot be.
bool LengthFits(char type, int len, int dec, bool vfp) {
  switch (type) {
    case 'C':
      return len >= 1 && len <= 254;
    case 'N':
    case 'F':
      return len >= 1 && len <= 20 && dec >= 0 && dec < len;
    case 'L':
      return len == 1;
    case 'D':
      return len == 8;
    case 'M':
    case 'G':
    case 'P':
      return vfp ? (len == 4 || len == 10) : len == 10;
    case 'I':
      return len == 4;
    case 'Y':
    case 'B':
    case 'T':
      return len == 8;
    case '0':
      return vfp && len >= 1 && len <= 32;
    default:
      return false;
  }
}

void StampDate(unsigned char* p) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  p[0] = static_cast<unsigned char>(tm.tm_year % 256);  // years since 1900
  p[1] = static_cast<unsigned char>(tm.tm_mon + 1);
  p[2] = static_cast<unsigned char>(tm.tm_mday);
}

}  // namespace

bool TryLockWithRetry(const OsFile& f, std::uint64_t offset, std::uint64_t len, bool shared,
                      int attempts, int delay_ms) {
  if (attempts < 1) attempts = 1;
  for (int i = 0; i < attempts; ++i) {
    if (i > 0 && delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (shared ? f.TryLockShared(offset, len) : f.TryLock(offset, len)) return true;
  }
  return false;
}

long JulianDay(int y, int m, int d) {
  return static_cast<long>(platform::JulianDayNumber(y, m, d));
}

void CivilFromJulian(long jd, int* y, int* m, int* d) {
  long a = jd + 32044;
  long b = (4 * a + 3) / 146097;
  long c = a - 146097 * b / 4;
  long dd = (4 * c + 3) / 1461;
  long e = c - 1461 * dd / 4;
  long mm = (5 * e + 2) / 153;
  *d = static_cast<int>(e - (153 * mm + 2) / 5 + 1);
  *m = static_cast<int>(mm + 3 - 12 * (mm / 10));
  *y = static_cast<int>(100 * b + dd - 4800 + mm / 10);
}

long JulianFromDtos(std::string_view s) {
  if (s.size() < 8) return 0;
  int v[3] = {0, 0, 0};
  const int widths[3] = {4, 2, 2};
  std::size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < widths[k]; ++i, ++pos) {
      char c = s[pos];
      if (c < '0' || c > '9') return 0;
      v[k] = v[k] * 10 + (c - '0');
    }
  }
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31) return 0;
  return JulianDay(v[0], v[1], v[2]);
}

std::unique_ptr<DbfFile> DbfFile::Open(const std::string& posix_path, bool writable) {
  std::unique_ptr<DbfFile> t(new DbfFile());
  int err = 0;
  t->file_ = OsFile::Open(posix_path, writable, &err);
  if (!t->file_.is_open()) {
    throw Error(kErrOpen, "Cannot open table file: " + posix_path + ": " + std::strerror(err));
  }
  t->writable_ = writable;
  long long size = t->file_.Size();
  if (size < 0) throw Error(kErrRead, "Cannot read table file: " + posix_path);
  if (size < 32) Damaged(posix_path, "file shorter than its header");
  std::string head(32, '\0');
  if (t->file_.ReadAt(0, head.data(), 32) != 32) Damaged(posix_path, "short header");
  std::uint32_t hlen = Le16(reinterpret_cast<const unsigned char*>(head.data()) + 8);
  if (hlen < 32 + 32 + 1 || hlen > size) Damaged(posix_path, "header length out of range");
  head.resize(hlen);
  if (t->file_.ReadAt(0, head.data(), hlen) != static_cast<long>(hlen)) {
    Damaged(posix_path, "short header");
  }
  t->ParseHeader(head, size);
  t->RefreshCount(1, 0);
  return t;
}

void DbfFile::ParseHeader(const std::string& head, long long size) {
  const auto* h = reinterpret_cast<const unsigned char*>(head.data());
  const std::string& p = file_.path();
  version_ = h[0];
  if (version_ != 0x03 && version_ != 0xF5 && version_ != 0x30 && version_ != 0x31) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", version_);
    Damaged(p, std::string("unsupported table version ") + buf);
  }
  if (is_vfp() && writable_) {
    // Visual FoxPro tables are read only: their index and memo conventions differ.
    writable_ = false;
    int err = 0;
    file_ = OsFile::Open(p, false, &err);
    if (!file_.is_open()) throw Error(kErrOpen, "Cannot open table file: " + p);
  }
  header_len_ = Le16(h + 8);
  record_len_ = Le16(h + 10);
  table_flags_ = h[28];
  code_page_ = h[29];
  (void)size;
  std::uint32_t off = 32;
  std::uint32_t next_offset = 1;
  bool terminated = false;
  while (off < header_len_) {
    if (h[off] == 0x0D || h[off] == 0x0A) {
      terminated = true;
      break;
    }
    if (off + 32 > header_len_) break;
    if (fields_.size() >= 255) Damaged(p, "too many fields");
    DbfField f;
    std::size_t nl = 0;
    while (nl < 11 && h[off + nl] != 0) ++nl;
    f.name.assign(reinterpret_cast<const char*>(h + off), nl);
    while (!f.name.empty() && f.name.back() == ' ') f.name.pop_back();
    for (char& c : f.name) c = AsciiUpper(c);
    f.type = AsciiUpper(static_cast<char>(h[off + 11]));
    std::uint32_t stored_offset = Le32(h + off + 12);
    f.len = h[off + 16];
    f.dec = h[off + 17];
    f.flags = is_vfp() ? h[off + 18] : 0;
    if (f.name.empty()) Damaged(p, "field without a name");
    for (char c : f.name) {
      auto u = static_cast<unsigned char>(c);
      if (u <= ' ' || u >= 0x7F) Damaged(p, "field name with a control character");
    }
    // Only numbers carry decimals (B keeps its display decimals); others ignore the byte.
    if (f.type != 'N' && f.type != 'F' && f.type != 'B') f.dec = 0;
    if (!LengthFits(f.type, f.len, f.dec, is_vfp())) {
      Damaged(p, "field " + f.name + " has an impossible type or length");
    }
    f.offset = next_offset;
    if (stored_offset != 0 && stored_offset != f.offset) {
      Damaged(p, "field " + f.name + " offset disagrees with the field lengths");
    }
    next_offset += static_cast<std::uint32_t>(f.len);
    fields_.push_back(std::move(f));
    off += 32;
  }
  if (!terminated) Damaged(p, "field list has no terminator");
  if (fields_.empty()) Damaged(p, "no fields");
  if (record_len_ != next_offset) {
    Damaged(p, "record length " + std::to_string(record_len_) +
                   " is not the sum of the field lengths " + std::to_string(next_offset));
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (fields_[i].name == fields_[j].name) Damaged(p, "field " + fields_[i].name + " twice");
    }
  }
}

bool DbfFile::has_memo_fields() const {
  for (const auto& f : fields_) {
    if (f.IsMemo()) return true;
  }
  return false;
}

int DbfFile::FindField(std::string_view name) const {
  // Stored names are upper case (ParseHeader) and at most 11 characters long.
  char upper[11];
  if (name.size() <= sizeof upper) {
    for (std::size_t i = 0; i < name.size(); ++i) upper[i] = AsciiUpper(name[i]);
    const std::string_view want(upper, name.size());
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == want) return static_cast<int>(i);
    }
  }
  // A table stores at most ten characters of a name; longer names (a database
  // container's long names, old code) mean the field stored under their first ten.
  if (name.size() > 10) return FindField(name.substr(0, 10));
  return -1;
}

std::uint32_t DbfFile::RefreshCount(int attempts, int delay_ms) {
  // The header lock keeps an appender from being half way through; readers share it.
  const std::uint64_t hl = HeaderLockOffset();
  bool locked = TryLockWithRetry(file_, hl, 1, /*shared=*/true, attempts, delay_ms);
  long long size = file_.Size();
  if (locked) file_.Unlock(hl, 1);
  if (size < 0) throw Error(kErrRead, "Cannot read table file: " + file_.path());
  std::uint64_t body = size > header_len_ ? static_cast<std::uint64_t>(size) - header_len_ : 0;
  std::uint64_t n = body / record_len_;
  count_ = n > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<std::uint32_t>(n);
  return count_;
}

bool DbfFile::ReadRecord(std::uint32_t n, std::string* rec) const {
  if (n == 0) return false;
  rec->resize(record_len_);
  std::uint64_t pos = header_len_ + std::uint64_t{n - 1} * record_len_;
  long r = file_.ReadAt(pos, rec->data(), record_len_);
  if (r < 0) throw Error(kErrRead, "Cannot read table file: " + file_.path());
  return r == static_cast<long>(record_len_);
}

std::uint32_t DbfFile::ReadRecords(std::uint32_t n, std::uint32_t max, std::string* buf) const {
  if (n == 0 || max == 0) return 0;
  buf->resize(std::size_t{max} * record_len_);
  std::uint64_t pos = header_len_ + std::uint64_t{n - 1} * record_len_;
  long r = file_.ReadAt(pos, buf->data(), buf->size());
  if (r < 0) throw Error(kErrRead, "Cannot read table file: " + file_.path());
  return static_cast<std::uint32_t>(static_cast<std::size_t>(r) / record_len_);
}

void DbfFile::WriteRecord(std::uint32_t n, std::string_view rec) const {
  if (!writable_) throw Error(kErrWrite, "Table file is read only: " + file_.path());
  if (n == 0 || rec.size() != record_len_) {
    throw Error(kErrWrite, "Bad record write: " + file_.path());
  }
  std::uint64_t pos = header_len_ + std::uint64_t{n - 1} * record_len_;
  if (!file_.WriteAt(pos, rec.data(), rec.size())) {
    throw Error(kErrWrite,
                "Cannot write table file: " + file_.path() + ": " + std::strerror(errno));
  }
}

std::string DbfFile::BlankRecord() const {
  std::string rec(record_len_, ' ');
  for (const auto& f : fields_) {
    bool binary = f.type == 'I' || f.type == 'Y' || f.type == 'B' || f.type == 'T' ||
                  f.type == '0' || (is_vfp() && f.IsMemo() && f.len == 4);
    if (binary) std::memset(rec.data() + f.offset, 0, static_cast<std::size_t>(f.len));
  }
  return rec;
}

std::uint32_t DbfFile::AppendRecord(std::string_view rec, int attempts, int delay_ms) {
  if (!writable_) throw Error(kErrWrite, "Table file is read only: " + file_.path());
  if (rec.size() != record_len_) throw Error(kErrWrite, "Bad record append: " + file_.path());
  const std::uint64_t hl = HeaderLockOffset();
  if (!TryLockWithRetry(file_, hl, 1, false, attempts, delay_ms)) {
    throw Error(kErrLock, "Cannot lock the table header: " + file_.path());
  }
  struct Unlocker {
    const OsFile& f;
    std::uint64_t at;
    ~Unlocker() { f.Unlock(at, 1); }
  } unlock{file_, hl};
  long long size = file_.Size();
  if (size < 0) throw Error(kErrRead, "Cannot read table file: " + file_.path());
  std::uint64_t body = size > header_len_ ? static_cast<std::uint64_t>(size) - header_len_ : 0;
  std::uint64_t n = body / record_len_ + 1;
  if (n > 0xFFFFFFF0ull) throw Error(kErrWrite, "Table file full: " + file_.path());
  std::string buf(rec);
  buf.push_back('\x1A');
  std::uint64_t pos = header_len_ + (n - 1) * record_len_;
  if (!file_.WriteAt(pos, buf.data(), buf.size())) {
    throw Error(kErrWrite,
                "Cannot write table file: " + file_.path() + ": " + std::strerror(errno));
  }
  unsigned char h[8];
  StampDate(h + 1);
  PutLe32(h + 4, static_cast<std::uint32_t>(n));
  if (!file_.WriteAt(1, h + 1, 7)) {
    throw Error(kErrWrite,
                "Cannot write table file: " + file_.path() + ": " + std::strerror(errno));
  }
  count_ = static_cast<std::uint32_t>(n);
  return count_;
}

std::uint64_t DbfFile::RecordLockOffset(std::uint32_t n) const {
  if (has_cdx_flag() || is_vfp()) return 0x7FFFFFFEull - n;
  return 0x40000000ull + header_len_ + std::uint64_t{n - 1} * record_len_;
}

std::uint64_t DbfFile::HeaderLockOffset() const {
  return (has_cdx_flag() || is_vfp()) ? 0x7FFFFFFEull : 0x40000000ull;
}

bool DbfFile::LockRecord(std::uint32_t n, int attempts, int delay_ms) const {
  return TryLockWithRetry(file_, RecordLockOffset(n), 1, false, attempts, delay_ms);
}

void DbfFile::UnlockRecord(std::uint32_t n) const { file_.Unlock(RecordLockOffset(n), 1); }

void DbfFile::Create(const std::string& posix_path, const std::vector<DbfFieldSpec>& specs,
                     bool structural_cdx, std::uint8_t code_page) {
  if (specs.empty() || specs.size() > 255) throw Error(kErrField, "A table needs 1 to 255 fields");
  std::string fields_bytes;
  std::uint32_t reclen = 1;
  bool memo = false;
  for (const auto& s0 : specs) {
    DbfFieldSpec s = s0;
    s.type = AsciiUpper(s.type);
    for (char& c : s.name) c = AsciiUpper(c);
    switch (s.type) {
      case 'L':
        s.len = 1;
        break;
      case 'D':
        s.len = 8;
        break;
      case 'M':
        s.len = 10;
        memo = true;
        break;
      case 'I':
        s.len = 4;
        break;
      default:
        break;
    }
    if (s.type != 'N' && s.type != 'F') s.dec = 0;
    if (s.name.empty() || s.name.size() > 10) throw Error(kErrField, "Bad field name: " + s.name);
    if (s.type == 'I' || !LengthFits(s.type, s.len, s.dec, false) ||
        (s.type != 'C' && s.type != 'N' && s.type != 'F' && s.type != 'L' && s.type != 'D' &&
         s.type != 'M')) {
      throw Error(kErrField, "Bad field type or length: " + s.name);
    }
    unsigned char d[32] = {};
    std::memcpy(d, s.name.data(), s.name.size());
    d[11] = static_cast<unsigned char>(s.type);
    PutLe32(d + 12, reclen);
    d[16] = static_cast<unsigned char>(s.len);
    d[17] = static_cast<unsigned char>(s.dec);
    fields_bytes.append(reinterpret_cast<const char*>(d), 32);
    reclen += static_cast<std::uint32_t>(s.len);
  }
  if (reclen > 65535) throw Error(kErrField, "Record too long");
  std::uint32_t hlen = 32 + static_cast<std::uint32_t>(fields_bytes.size()) + 1;
  unsigned char h[32] = {};
  h[0] = memo ? 0xF5 : 0x03;
  StampDate(h + 1);
  PutLe32(h + 4, 0);
  PutLe16(h + 8, hlen);
  PutLe16(h + 10, reclen);
  h[28] = structural_cdx ? 0x01 : 0x00;
  h[29] = code_page;
  std::string all(reinterpret_cast<const char*>(h), 32);
  all += fields_bytes;
  all.push_back('\x0D');
  all.push_back('\x1A');
  int err = 0;
  OsFile f = OsFile::Create(posix_path, &err);
  if (!f.is_open() || !f.WriteAt(0, all.data(), all.size())) {
    throw Error(kErrWrite, "Cannot create table file: " + posix_path + ": " + std::strerror(err));
  }
}

}  // namespace table
