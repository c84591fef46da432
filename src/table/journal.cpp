/*
 * Writes and reads back an update journal. An intent record sits at offset 0, holding the magic,
 * length, generation, record number and each tag's old and new keys. Numbered step records follow
 * it, saving what an index step will overwrite. Begin writes the intent and BeforeStep appends
 * steps at pos_, through a shared mapping when Map succeeds and through file writes otherwise.
 * Read keeps the intent and each following step that is sealed, of the same generation and
 * numbered next, and resumes after them. End zeroes only the magic, which is all Pending checks.
 */
#include "table/journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "table/error.h"

namespace table {
namespace {

constexpr char kMagic[8] = {'I', 'X', 'J', 'R', 'N', 'L', '0', '1'};
constexpr char kStepMagic[4] = {'S', 'T', 'E', 'P'};
// Magic 8, length 4, four zero bytes, generation 8, record number 4, tag count 2.
constexpr std::size_t kIntentHead = 30;  // up to the first tag
// Step magic 4, length 4, generation 8, step number 4, two sizes of 8 each, region count 4.
constexpr std::size_t kStepHead = 40;    // up to the first region
// Offset 4, length 4, had-before flag 1, hash of the new bytes 8; the old bytes follow only when
// the flag is set.
constexpr std::size_t kRegionHead = 17;
// Bound on what a reader accepts (an update step writes a few dozen pages).
constexpr long long kMaxJournal = 64ll << 20;

// Little-endian, low byte first; bytes above n are dropped, so Put(b, 0x1234, 1) appends only
// 0x34.
void Put(std::vector<std::uint8_t>* b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Appends n bytes. (Grown by resize and filled by copy: GCC 12 at -O3 sees
// vector::insert of a range after clear() as writing past a 4-byte block.)
void Append(std::vector<std::uint8_t>* b, const void* p, std::size_t n) {
  if (n == 0) return;
  const std::size_t at = b->size();
  b->resize(at + n);
  std::memcpy(b->data() + at, p, n);
}

// The process id, asked of the kernel once per process (again in a forked child).
pid_t OwnPid() {
  static pid_t pid = 0;
  // The atfork child handler resets pid, so a forked child asks again rather than reporting its
  // parent's id; if registering the handler failed, getpid runs on every call.
  static const bool hooked = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { pid = 0; }) == 0;
  }();
  if (pid == 0 || !hooked) pid = ::getpid();
  return pid;
}

std::uint64_t Get(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Patches the length at 8 (intent) or 4 (step) and appends the checksum.
void Seal(std::vector<std::uint8_t>* b, std::size_t len_at) {
  // The length counts the 8 checksum bytes appended below, so an intent with no tags is 30 + 8 =
  // 38.
  const auto len = static_cast<std::uint32_t>(b->size() + 8);
  for (int i = 0; i < 4; ++i) (*b)[len_at + i] = static_cast<std::uint8_t>(len >> (8 * i));
  Put(b, CdxHash(b->data(), b->size()), 8);
}

bool Sealed(const std::uint8_t* p, std::size_t len) {
  return len >= 8 && CdxHash(p, len - 8) == Get(p + len - 8, 8);
}

}  // namespace

// An extension is dropped only when the last dot follows the last slash, so "a.b/file" gives
// "a.b/file.JNL". Upper case is used unless the extension starts with a lower-case letter.
std::string UpdateJournal::PathFor(const std::string& cdx_path) {
  std::string p = cdx_path;
  const std::size_t dot = p.rfind('.'), slash = p.rfind('/');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const bool lower = has_ext && dot + 1 < p.size() && p[dot + 1] >= 'a' && p[dot + 1] <= 'z';
  if (has_ext) p.resize(dot);
  return p + (lower ? ".jnl" : ".JNL");
}

UpdateJournal::UpdateJournal(std::string path) : path_(std::move(path)) {}

UpdateJournal::~UpdateJournal() {
  if (map_ != nullptr) ::munmap(map_, map_len_);
}

bool UpdateJournal::Map(std::size_t need) {
  // Once mapping or allocation has failed it is not retried for this object, and writes go through
  // the file.
  if (map_ != nullptr && need <= map_len_) return true;
  if (map_failed_) return false;
  constexpr std::size_t kChunk = 64 * 1024;
  const long long size = file_.Size();
  // Never less than the file nor one chunk, rounded up to whole chunks: size 0 with need 70000
  // gives 131072, and size 100000 with need 500 also gives 131072.
  std::size_t len = std::max<std::size_t>(size > 0 ? static_cast<std::size_t>(size) : 0, kChunk);
  while (len < need) len += kChunk;
  len = (len + kChunk - 1) / kChunk * kChunk;
  // Blocks allocated up front: a write into the mapping can then never fail
  // (a full disk would otherwise end the process when the page is first touched).
  if (size < static_cast<long long>(len) &&
      ::posix_fallocate(file_.fd(), 0, static_cast<off_t>(len)) != 0) {
    map_failed_ = true;
    return false;
  }
  if (map_ != nullptr) ::munmap(map_, map_len_);
  // Shared, so copies into it reach the file and any process that reads it next.
  void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, file_.fd(), 0);
  if (m == MAP_FAILED) {
    map_ = nullptr;
    map_len_ = 0;
    map_failed_ = true;
    return false;
  }
  map_ = static_cast<std::uint8_t*>(m);
  map_len_ = len;
  return true;
}

void UpdateJournal::OpenFile(bool create) {
  if (file_.is_open()) return;
  int err = 0;
  file_ = OsFile::Open(path_, true, &err);
  if (file_.is_open() || !create) return;
  // Only a missing file is created; any other open error is reported.
  if (err != ENOENT) {
    throw Error(kErrWrite, path_ + ": cannot open the update journal: " + std::strerror(err));
  }
  file_ = OsFile::Create(path_, &err);
  if (!file_.is_open()) {
    throw Error(kErrWrite, path_ + ": cannot create the update journal: " + std::strerror(err));
  }
}

void UpdateJournal::WriteOrThrow(std::uint64_t off, const std::vector<std::uint8_t>& b) {
  if (Map(off + b.size())) {
    std::memcpy(map_ + off, b.data(), b.size());
    return;
  }
  if (!file_.WriteAt(off, b.data(), b.size())) {
    throw Error(kErrWrite, path_ + ": cannot write the update journal: " + std::strerror(errno));
  }
}

bool UpdateJournal::Pending() {
  OpenFile(false);
  if (!file_.is_open()) return false;
  char head[8];
  // A file shorter than 8 bytes, or one whose magic End zeroed, holds nothing pending.
  long r = file_.ReadAt(0, head, sizeof head);
  if (r < 0) throw Error(kErrRead, path_ + ": read failed: " + std::strerror(errno));
  return r == static_cast<long>(sizeof head) && std::memcmp(head, kMagic, sizeof head) == 0;
}

bool UpdateJournal::Read(Intent* out) {
  *out = Intent();
  active_ = false;
  if (!Pending()) return false;
  const long long size = file_.Size();
  if (size < 0)
    throw Error(kErrRead, path_ + ": cannot tell the file size: " + std::strerror(errno));
  // The file is often longer than its records, since Map preallocates whole chunks; at most
  // kMaxJournal bytes are read.
  std::vector<std::uint8_t> all(static_cast<std::size_t>(std::min(size, kMaxJournal)));
  long r = file_.ReadAt(0, all.data(), all.size());
  if (r < 0) throw Error(kErrRead, path_ + ": read failed: " + std::strerror(errno));
  all.resize(static_cast<std::size_t>(r));
  const std::uint8_t* p = all.data();
  const std::size_t n = all.size();
  if (n < kIntentHead + 8) return false;
  const std::size_t len = Get(p + 8, 4);
  // A length that does not fit what was read, or a wrong checksum, marks the intent torn.
  if (len < kIntentHead + 8 || len > n || !Sealed(p, len)) return false;
  generation_ = Get(p + 16, 8);
  out->recno = static_cast<std::uint32_t>(Get(p + 24, 4));
  const std::size_t tags = Get(p + 28, 2);
  std::size_t at = kIntentHead;
  const std::size_t end = len - 8;
  for (std::size_t i = 0; i < tags; ++i) {
    TagChange c;
    if (at + 3 > end) return false;
    c.tag = static_cast<int>(Get(p + at, 2));
    const std::size_t name_len = p[at + 2];
    at += 3;
    // Covers the name, the flag byte and the two-byte key length after it.
    if (at + name_len + 3 > end) return false;
    c.name.assign(reinterpret_cast<const char*>(p + at), name_len);
    at += name_len;
    c.old_in = (p[at] & 1) != 0;
    c.new_in = (p[at] & 2) != 0;
    const std::size_t key_len = Get(p + at + 1, 2);
    at += 3;
    if (at + 2 * key_len > end) return false;
    c.old_key.assign(reinterpret_cast<const char*>(p + at), key_len);
    c.new_key.assign(reinterpret_cast<const char*>(p + at + key_len), key_len);
    at += 2 * key_len;
    out->tags.push_back(std::move(c));
  }
  // Steps follow while they are whole and belong to this update.
  std::size_t pos = len;
  std::uint32_t step_no = 0;
  while (pos + kStepHead + 8 <= n && std::memcmp(p + pos, kStepMagic, 4) == 0) {
    const std::uint8_t* s = p + pos;
    const std::size_t slen = Get(s + 4, 4);
    if (slen < kStepHead + 8 || slen > n - pos || !Sealed(s, slen)) break;
    // The file is never shortened, so an earlier update's steps may follow this intent; another
    // generation or an out-of-order number ends this update's steps.
    if (Get(s + 8, 8) != generation_ || Get(s + 16, 4) != step_no) break;
    CdxSavedStep st;
    st.size_before = static_cast<long long>(Get(s + 20, 8));
    st.size_after = static_cast<long long>(Get(s + 28, 8));
    const std::size_t regions = Get(s + 36, 4);
    std::size_t q = kStepHead;
    bool sound = true;
    for (std::size_t i = 0; i < regions && sound; ++i) {
      if (q + kRegionHead > slen - 8) {
        sound = false;
        break;
      }
      CdxSavedRegion rg;
      rg.off = static_cast<std::uint32_t>(Get(s + q, 4));
      rg.len = static_cast<std::uint32_t>(Get(s + q + 4, 4));
      rg.had_before = s[q + 8] != 0;
      rg.after_hash = Get(s + q + 9, 8);
      q += kRegionHead;
      if (rg.had_before) {
        // Saved bytes running into the checksum drop this step and every step after it.
        if (rg.len > slen - 8 - q) {
          sound = false;
          break;
        }
        rg.before.assign(s + q, s + q + rg.len);
        q += rg.len;
      }
      st.regions.push_back(std::move(rg));
    }
    if (!sound) break;
    out->steps.push_back(std::move(st));
    pos += slen;
    ++step_no;
  }
  // A later BeforeStep continues at step_no, writing over whatever followed the last sound step.
  active_ = true;
  next_step_ = step_no;
  pos_ = pos;
  return true;
}

void UpdateJournal::Begin(std::uint32_t recno, const std::vector<TagChange>& tags) {
  OpenFile(true);
  static std::uint64_t seq = 0;
  // Clock ticks mixed with the process id and a per-process counter make two updates unlikely to
  // share a generation, which Read relies on to reject stale steps.
  generation_ =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(OwnPid()) << 40) ^ (++seq << 20);
  buf_.clear();
  Append(&buf_, kMagic, sizeof kMagic);
  Put(&buf_, 0, 4);  // length, patched by Seal
  Put(&buf_, 0, 4);
  Put(&buf_, generation_, 8);
  Put(&buf_, recno, 4);
  Put(&buf_, tags.size(), 2);
  for (const auto& c : tags) {
    const std::size_t name_len = std::min<std::size_t>(c.name.size(), 255);
    Put(&buf_, static_cast<std::uint64_t>(c.tag), 2);
    buf_.push_back(static_cast<std::uint8_t>(name_len));
    Append(&buf_, c.name.data(), name_len);
    buf_.push_back(static_cast<std::uint8_t>((c.old_in ? 1 : 0) | (c.new_in ? 2 : 0)));
    // Both keys share one length, the shorter padded with spaces, so keys of 3 and 5 bytes take
    // 10.
    const std::size_t key_len = std::max(c.old_key.size(), c.new_key.size());
    Put(&buf_, key_len, 2);
    for (const std::string* k : {&c.old_key, &c.new_key}) {
      Append(&buf_, k->data(), k->size());
      buf_.resize(buf_.size() + (key_len - k->size()), ' ');
    }
  }
  Seal(&buf_, 8);
  // The whole intent, magic included, goes to offset 0 in one write.
  WriteOrThrow(0, buf_);
  active_ = true;
  next_step_ = 0;
  pos_ = buf_.size();
}

void UpdateJournal::End() {
  if (!file_.is_open()) return;
  static const std::vector<std::uint8_t> zeros(8, 0);
  // Only the magic is zeroed; the rest stays until the next Begin overwrites it.
  WriteOrThrow(0, zeros);
  active_ = false;
}

void UpdateJournal::BeforeStep(long long size_before, long long size_after,
                               const std::vector<CdxRegionView>& regions) {
  // Nothing is logged outside Begin (or a Read that found an intent) and End.
  if (!active_) return;
  buf_.clear();
  Append(&buf_, kStepMagic, sizeof kStepMagic);
  Put(&buf_, 0, 4);
  Put(&buf_, generation_, 8);
  Put(&buf_, next_step_, 4);
  Put(&buf_, static_cast<std::uint64_t>(size_before), 8);
  Put(&buf_, static_cast<std::uint64_t>(size_after), 8);
  Put(&buf_, regions.size(), 4);
  for (const auto& r : regions) {
    Put(&buf_, r.off, 4);
    Put(&buf_, r.len, 4);
    buf_.push_back(r.before != nullptr ? 1 : 0);
    Put(&buf_, CdxHash(r.after, r.len), 8);
    if (r.before != nullptr) Append(&buf_, r.before, r.len);
  }
  Seal(&buf_, 4);
  WriteOrThrow(pos_, buf_);
  // pos_ and next_step_ advance only after the write succeeded.
  pos_ += buf_.size();
  ++next_step_;
}

}  // namespace table
