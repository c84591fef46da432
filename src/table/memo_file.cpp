/*
 * Reads and writes memos in a block-numbered file. The first four header bytes hold the next free
 * block, bytes 6 and 7 hold the block size, and each memo starts on a block with an 8-byte head of
 * type and length. Open takes the block size that Read and Write multiply by, and Create writes a
 * fresh 512-byte header. Write holds a one-byte lock while it either rewrites the old memo's
 * blocks in place or appends at the next free block and advances that number.
 */
#include "table/memo_file.h"

#include <cerrno>
#include <cstring>

#include "table/coding.h"
#include "table/dbf_file.h"
#include "table/error.h"

namespace table {
namespace {

// Longest memo we accept; anything longer is taken for damage, not data.
constexpr std::uint32_t kMaxMemo = 64u << 20;

}  // namespace

std::unique_ptr<MemoFile> MemoFile::Open(const std::string& posix_path, bool writable) {
  std::unique_ptr<MemoFile> m(new MemoFile());
  int err = 0;
  m->file_ = OsFile::Open(posix_path, writable, &err);
  if (!m->file_.is_open()) {
    throw Error(kErrOpen, "Cannot open memo file: " + posix_path + ": " + std::strerror(err));
  }
  m->writable_ = writable;
  unsigned char h[8];
  if (m->file_.ReadAt(0, h, 8) != 8) {
    throw Error(kErrMemoDamaged, "Memo file damaged: " + posix_path + ": short header");
  }
  std::uint32_t bs = std::uint32_t{h[6]} << 8 | h[7];
  // Zero is refused because Read and Write multiply and divide by the block size.
  if (bs == 0) throw Error(kErrMemoDamaged, "Memo file damaged: " + posix_path + ": block size 0");
  m->block_size_ = bs;
  return m;
}

void MemoFile::Create(const std::string& posix_path, std::uint32_t block_size) {
  unsigned char h[512] = {};
  // The first block after the 512-byte header: block size 64 gives 8, and 512 or more gives 1.
  std::uint32_t first = (512 + block_size - 1) / block_size;
  PutBe32(h, first);
  h[6] = static_cast<unsigned char>(block_size >> 8);
  h[7] = static_cast<unsigned char>(block_size);
  int err = 0;
  OsFile f = OsFile::Create(posix_path, &err);
  if (!f.is_open() || !f.WriteAt(0, h, sizeof h)) {
    throw Error(kErrWrite, "Cannot create memo file: " + posix_path + ": " + std::strerror(err));
  }
}

std::string MemoFile::Read(std::uint32_t block, std::uint32_t* type) const {
  if (type) *type = 1;
  // Block 0 means no memo; type is set to 1 on this path as well.
  if (block == 0) return {};
  const std::string& p = file_.path();
  std::uint64_t pos = std::uint64_t{block} * block_size_;
  long long size = file_.Size();
  // A block inside the header, or one without room for a head, is damage.
  if (pos < 512 || size < 0 || pos + 8 > static_cast<std::uint64_t>(size)) {
    throw Error(kErrMemoDamaged,
                "Memo file damaged: " + p + ": block " + std::to_string(block) + " out of range");
  }
  unsigned char bh[8];
  if (file_.ReadAt(pos, bh, 8) != 8) throw Error(kErrRead, "Cannot read memo file: " + p);
  std::uint32_t len = Be32(bh + 4);
  if (type) *type = Be32(bh);
  if (len > kMaxMemo || pos + 8 + len > static_cast<std::uint64_t>(size)) {
    throw Error(kErrMemoDamaged, "Memo file damaged: " + p + ": memo at block " +
                                     std::to_string(block) + " runs past the end of the file");
  }
  std::string data(len, '\0');
  if (len > 0 && file_.ReadAt(pos + 8, data.data(), len) != static_cast<long>(len)) {
    throw Error(kErrRead, "Cannot read memo file: " + p);
  }
  return data;
}

std::uint32_t MemoFile::ReadNextFree() const {
  unsigned char h[4];
  if (file_.ReadAt(0, h, 4) != 4) throw Error(kErrRead, "Cannot read memo file: " + file_.path());
  return Be32(h);
}

std::uint32_t MemoFile::Write(std::uint32_t old_block, std::string_view data, std::uint32_t type,
                              int attempts, int delay_ms) {
  const std::string& p = file_.path();
  if (!writable_) throw Error(kErrWrite, "Memo file is read only: " + p);
  // An empty text stores no memo and leaves the old blocks as they were.
  if (data.empty()) return 0;
  if (data.size() > kMaxMemo) throw Error(kErrWrite, "Memo text too long for " + p);
  if (!TryLockWithRetry(file_, kLockOffset, 1, false, attempts, delay_ms)) {
    throw Error(kErrLock, "Cannot lock the memo file: " + p);
  }
  // Releases the lock on every return and throw below.
  struct Unlocker {
    const OsFile& f;
    ~Unlocker() { f.Unlock(kLockOffset, 1); }
  } unlock{file_};

  const std::uint64_t bs = block_size_;
  // Blocks for head plus text: with 64-byte blocks, 100 bytes need 2.
  const std::uint64_t need = (8 + data.size() + bs - 1) / bs;
  std::uint32_t next_free = ReadNextFree();
  const std::uint32_t first_usable = static_cast<std::uint32_t>((512 + bs - 1) / bs);
  if (next_free < first_usable) {
    throw Error(kErrMemoDamaged, "Memo file damaged: " + p + ": next free block out of range");
  }

  std::uint32_t at = 0;
  if (old_block >= first_usable && old_block < next_free) {
    // The blocks the old memo owns: reuse them when the new text fits.
    unsigned char bh[8];
    if (file_.ReadAt(std::uint64_t{old_block} * bs, bh, 8) == 8) {
      std::uint64_t owned = (8 + std::uint64_t{Be32(bh + 4)} + bs - 1) / bs;
      // Reused only when the old memo's blocks hold the new one and lie below next_free. An old
      // 120-byte memo owns 2 blocks of 64, so a 100-byte text stays in place.
      if (Be32(bh + 4) <= kMaxMemo && owned >= need && old_block + owned <= next_free) {
        at = old_block;
      }
    }
  }
  bool append = at == 0;
  if (append) {
    at = next_free;
    // Keeps the byte offset of the memo's end within 32 bits.
    if (std::uint64_t{at} + need > 0xFFFFFFFFull / bs) {
      throw Error(kErrWrite, "Memo file full: " + p);
    }
  }
  std::string buf(8, '\0');
  auto* bh = reinterpret_cast<unsigned char*>(buf.data());
  PutBe32(bh, type);
  PutBe32(bh + 4, static_cast<std::uint32_t>(data.size()));
  buf.append(data);
  if (append) buf.resize(need * bs, '\0');  // the next appender starts on a block boundary
  if (!file_.WriteAt(std::uint64_t{at} * bs, buf.data(), buf.size())) {
    throw Error(kErrWrite, "Cannot write memo file: " + p + ": " + std::strerror(errno));
  }
  // The counter moves only after the text is written, so a failed write leaves those blocks to the
  // next appender.
  if (append) {
    unsigned char h[4];
    PutBe32(h, static_cast<std::uint32_t>(at + need));
    if (!file_.WriteAt(0, h, 4)) {
      throw Error(kErrWrite, "Cannot write memo file: " + p + ": " + std::strerror(errno));
    }
  }
  return at;
}

}  // namespace table
