// Reading a whole small file into memory without the ways that can hang or flood
// a process: only regular files are read (a FIFO or device would block or never
// end), and a file larger than the caller's limit is refused.
//
// Thread rules: safe from any thread.
#ifndef PLATFORM_FILE_READ_H_
#define PLATFORM_FILE_READ_H_

#include <cstddef>
#include <string>

namespace platform {

// Reads the file at the POSIX path `posix_path` into *out (replacing its content).
// Returns 0 on success, else an errno value: the one of open() or read(), EISDIR for
// a folder, EINVAL for anything else that is not a regular file, EFBIG for a file of
// more than `max_bytes` bytes. On failure *out is left empty.
int ReadWholeFile(const std::string& posix_path, std::size_t max_bytes, std::string* out);

}  // namespace platform

#endif  // PLATFORM_FILE_READ_H_
