// The memo file (.FPT) beside a FoxPro table: a 512-byte header (next free block
// and block size, both big-endian) and memos in whole blocks, each opening with
// an 8-byte block header (type, length; big-endian). Byte layout: docs/dbf.md.
//
// Writes happen under the memo lock (byte 0x40000000 of the .FPT, exclusive), and
// the header is re-read after the lock is had: other programs append memos to the
// same file. A rewrite reuses the blocks the memo owns when the new text fits in
// them; otherwise the text goes to the next free block and the header moves on.
//
// Thread rules: used by one thread at a time (the main thread).
#ifndef TABLE_MEMO_FILE_H_
#define TABLE_MEMO_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "table/os_file.h"

namespace table {

class MemoFile {
 public:
  static constexpr std::uint64_t kLockOffset = 0x40000000;

  // Opens and checks the header. Throws Error(kErrOpen) when the file cannot be
  // opened, Error(kErrMemoDamaged) for a header that cannot be.
  static std::unique_ptr<MemoFile> Open(const std::string& posix_path, bool writable);
  // Writes a new, empty memo file. Throws Error(kErrWrite).
  static void Create(const std::string& posix_path, std::uint32_t block_size = 64);

  std::uint32_t block_size() const { return block_size_; }

  // The data of the memo at `block` (0 = no memo: empty). *type gets the block
  // type (1 text) when given. Throws Error(kErrMemoDamaged) for a block outside the
  // file or a length that runs past its end.
  std::string Read(std::uint32_t block, std::uint32_t* type = nullptr) const;

  // Stores `data` as the memo that was at `old_block` (0 for none) and returns
  // the block it now starts at. An empty text stores nothing and gives 0. Throws
  // Error(kErrLock) when the memo lock cannot be had, Error(kErrWrite) on failure,
  // Error(kErrMemoDamaged) when the header is unsound.
  std::uint32_t Write(std::uint32_t old_block, std::string_view data, std::uint32_t type,
                      int attempts, int delay_ms);

 private:
  MemoFile() = default;
  std::uint32_t ReadNextFree() const;

  OsFile file_;
  bool writable_ = false;
  std::uint32_t block_size_ = 64;
};

}  // namespace table

#endif  // TABLE_MEMO_FILE_H_
