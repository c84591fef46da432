/*
 * Reads a whole regular file through one descriptor. It opens without blocking, then uses fstat to
 * refuse folders, other non-regular files and files over the limit. It reads in a loop sized by
 * st_size, then runs a second loop that picks up any growth since the stat, still bounded by
 * max_bytes. Every path closes the descriptor, and any failure clears *out before the errno value
 * is returned.
 */
#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int ReadWholeFile(const std::string& posix_path, std::size_t max_bytes, std::string* out) {
  out->clear();
  // O_NONBLOCK keeps open() itself from waiting on a FIFO; such files are refused below.
  const int fd = ::open(posix_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  int result = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result = errno;
  } else if (S_ISDIR(st.st_mode)) {
    result = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    result = EINVAL;
  } else if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    result = EFBIG;
  } else {
    out->resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out->size()) {
      const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = errno;
        break;
      }
      if (n == 0) break;  // the file shrank meanwhile
      got += static_cast<std::size_t>(n);
    }
    // Shrinks to what was read, so a file that shrank after fstat yields only the bytes it still
    // had.
    out->resize(got);
    // A file that grew meanwhile: read on, within the limit.
    char buf[4096];
    while (result == 0) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = errno;
      } else if (n == 0) {
        break;
      } else if (out->size() + static_cast<std::size_t>(n) > max_bytes) {
        result = EFBIG;
      } else {
        out->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  if (result != 0) out->clear();
  return result;
}

}  // namespace platform
