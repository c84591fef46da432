/*
 * Wraps one POSIX file descriptor. Open and Create set fd_ only on success, so a failed call
 * returns an OsFile whose fd_ is -1. Moves hand the descriptor over and leave the source at -1, so
 * only one destructor closes it. ReadAt and WriteAt loop over pread and pwrite until the count is
 * met, and all three lock calls go through one F_OFD_SETLK helper that never waits.
 */
#include "table/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace table {

OsFile::~OsFile() { Close(); }

OsFile::OsFile(OsFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OsFile& OsFile::operator=(OsFile&& other) noexcept {
  // Without the self-check, Close would shut the descriptor that is about to be kept.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OsFile OsFile::Open(const std::string& posix_path, bool writable, int* err) {
  OsFile f;
  int fd = ::open(posix_path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = errno;
    return f;
  }
  struct stat st {};
  // open succeeds on a directory read-only, so it is refused here with EISDIR; if fstat itself
  // fails, the file is let through.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    if (err) *err = EISDIR;
    return f;
  }
  f.fd_ = fd;
  f.path_ = posix_path;
  return f;
}

OsFile OsFile::Create(const std::string& posix_path, int* err) {
  OsFile f;
  int fd = ::open(posix_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (err) *err = errno;
    return f;
  }
  f.fd_ = fd;
  f.path_ = posix_path;
  return f;
}

void OsFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

long OsFile::ReadAt(std::uint64_t offset, void* buf, std::size_t n) const {
  std::size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      // An interrupted call is retried at the same position, since nothing was read.
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file stops the loop early: asking 100 bytes with 40 left returns 40.
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<long>(done);
}

bool OsFile::WriteAt(std::uint64_t offset, const void* buf, std::size_t n) const {
  std::size_t done = 0;
  const auto* p = static_cast<const char*>(buf);
  while (done < n) {
    ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

long long OsFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool OsFile::Truncate(std::uint64_t size) const {
  return ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

namespace {
bool OfdLock(int fd, short type, std::uint64_t offset, std::uint64_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(len);
  // OFD locks require l_pid to be 0, or fcntl rejects the request.
  fl.l_pid = 0;
  // A conflicting lock makes F_OFD_SETLK fail at once, which returns false; only EINTR is retried.
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}
}  // namespace

bool OsFile::TryLock(std::uint64_t offset, std::uint64_t len) const {
  return OfdLock(fd_, F_WRLCK, offset, len);
}

bool OsFile::TryLockShared(std::uint64_t offset, std::uint64_t len) const {
  return OfdLock(fd_, F_RDLCK, offset, len);
}

void OsFile::Unlock(std::uint64_t offset, std::uint64_t len) const {
  // The result is dropped, so a failed unlock goes unreported.
  OfdLock(fd_, F_UNLCK, offset, len);
}

}  // namespace table
