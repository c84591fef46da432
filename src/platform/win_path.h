// Windows-style paths on POSIX. The suite's files come from Windows: paths use "\"
// as the separator and file names are matched without regard to case. Every file
// access of the system goes through ToPosixPath().
//
// Thread rules: pure functions, safe from any thread.
#ifndef PLATFORM_WIN_PATH_H_
#define PLATFORM_WIN_PATH_H_

#include <string>

namespace platform {

// Maps a path as the system forms it ("\" or "/" between names) to a POSIX path:
// each component that does not exist as spelled is replaced by the one entry of its
// folder whose name equals it without regard to case (the first in name order when
// several do); components that match nothing are kept as spelled. A relative path
// stays relative to the current folder. A trailing separator is kept.
std::string ToPosixPath(const std::string& path);

// Makes `folder` the process's current folder. Returns 0, or the Windows-style error
// code of the failure (2 file not found, 3 path not found, 5 access denied, ...);
// an empty folder text fails with 3.
int SetCurrentFolder(const std::string& folder);

// Maps an errno value to the nearest Windows system error code.
int WindowsErrorFromErrno(int err);

// The platform's input/output error text for a Windows error code: "File not found"
// (2), "Invalid filename" (3), "Too many open files" (4), "File access denied" (5),
// "Read beyond end of file" (100), "Disk full" (101), "Invalid numeric input" (106),
// otherwise "I/O error %d".
std::string IoErrorText(int windows_code);

// The operating system's text for an errno value (strerror), as shown in
// "Cannot open file" messages.
std::string SystemErrorText(int err);

// The absolute form of a path as the system formed it: a relative path is joined
// to the current folder. Separators are left as they are.
std::string FullPath(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_WIN_PATH_H_
