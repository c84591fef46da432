// A file of the table engine: positioned reads and writes, and byte-range locks
// that other processes (and other handles of this process) see.
//
// Locks are Linux open-file-description locks (F_OFD_SETLK): they belong to this
// OsFile, not to the process, so two OsFile objects on one file exclude each other
// just as two programs do, and closing one never drops the other's locks. They are
// advisory and compatible with FoxPro's scheme of locking bytes beyond the data.
//
// Thread rules: an OsFile is used by one thread at a time (the main thread).
#ifndef TABLE_OS_FILE_H_
#define TABLE_OS_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace table {

class OsFile {
 public:
  OsFile() = default;
  ~OsFile();
  OsFile(OsFile&& other) noexcept;
  OsFile& operator=(OsFile&& other) noexcept;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // Opens an existing file for reading and writing (or reading only). On failure
  // returns a closed OsFile and stores errno in *err.
  static OsFile Open(const std::string& posix_path, bool writable, int* err);
  // Creates (or truncates) a file for reading and writing; errno in *err on failure.
  static OsFile Create(const std::string& posix_path, int* err);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void Close();

  // Reads up to n bytes at offset; returns the count read (short at end of file),
  // or -1 with errno set.
  long ReadAt(std::uint64_t offset, void* buf, std::size_t n) const;
  // Writes all n bytes at offset; false with errno set on failure.
  bool WriteAt(std::uint64_t offset, const void* buf, std::size_t n) const;
  // Current size in bytes, or -1 with errno set.
  long long Size() const;
  bool Truncate(std::uint64_t size) const;

  // Exclusive lock of [offset, offset+len), not waiting. True when granted
  // (also when this OsFile already holds it).
  bool TryLock(std::uint64_t offset, std::uint64_t len) const;
  // Shared (read) lock, not waiting.
  bool TryLockShared(std::uint64_t offset, std::uint64_t len) const;
  void Unlock(std::uint64_t offset, std::uint64_t len) const;

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace table

#endif  // TABLE_OS_FILE_H_
