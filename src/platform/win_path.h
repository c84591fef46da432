// Windows-style paths on POSIX, and the system's error codes and texts.
//
// The suite's files come from Windows: paths use "\" as the separator and file
// names are matched without regard to case (an index may be stored as calls.CDX and
// asked for as CALLS.cdx). Every file access of the system goes through
// ToPosixPath(); messages show the path as the system formed it, not the mapped one.
//
// Thread rules: pure functions, safe from any thread, except SetCurrentFolder(),
// which changes the process's current folder and belongs to the main thread.
#ifndef PLATFORM_WIN_PATH_H_
#define PLATFORM_WIN_PATH_H_

#include <string>

namespace platform {

// Maps a path as the system forms it ("\" or "/" between names) to a POSIX path.
// Each component that does not exist as spelled is replaced by the entry of its
// folder whose name equals it once ASCII letters are folded (the first in byte
// order when several do); a component that matches nothing is kept as spelled, and
// so is every component after it. "." and ".." are kept. Runs of separators count
// as one. A path that starts with a separator is absolute; any other stays relative
// to the current folder. A trailing separator is kept, so a folder text ending in
// "\" still names the folder. Never fails; the result may name nothing.
std::string ToPosixPath(const std::string& path);

// True when `folder` (a path as the system forms it) names an existing folder.
bool FolderExists(const std::string& folder);

// Makes `folder` (a path as the system forms it) the process's current folder.
// Returns 0 on success, else the Windows error code of the failure:
//   2  the folder does not exist (its parent does)
//   3  a folder on the way does not exist or is not a folder; also an empty text
//      and a text holding a zero byte
//   5  access denied
//   267 the path names a file, not a folder
// and the codes of WindowsErrorFromErrno() for the rarer failures.
int SetCurrentFolder(const std::string& folder);

// Maps an errno value to the nearest Windows system error code:
//   ENOENT 2, ENOTDIR 3, EACCES/EPERM 5, EMFILE/ENFILE 4, ENOMEM 8, EROFS 19,
//   EBUSY/ETXTBSY 32, EEXIST 80, EINVAL 87, ENOSPC/EDQUOT 112, ENAMETOOLONG 206,
//   EISDIR 267, EIO 1117, ELOOP 1921; any other value 31 (a general failure).
int WindowsErrorFromErrno(int err);

// The platform's input/output error text for a Windows error code: "File not found"
// (2), "Invalid filename" (3), "Too many open files" (4), "File access denied" (5),
// "Read beyond end of file" (100), "Disk full" (101), "Invalid numeric input" (106),
// otherwise "I/O error %d" with the code.
std::string IoErrorText(int windows_code);

// The operating system's text for an errno value (strerror), as shown in
// "Cannot open file" messages.
std::string SystemErrorText(int err);

// The absolute form of a path as the system formed it: a path that does not start
// with a separator is appended to the current folder (which gets a "/" between).
// Separators and "." or ".." are left as they are. When the current folder cannot
// be had, the path is returned unchanged.
std::string FullPath(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_WIN_PATH_H_
