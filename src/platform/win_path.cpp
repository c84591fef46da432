#include "platform/win_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/strings.h"

namespace platform {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The entry of `dir` ("" for the current folder) that equals `name` without regard
// to ASCII case; the smallest in byte order when several do; empty when none.
std::string FindNoCase(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return {};
  std::string best;
  while (const dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if (!EqualsNoCase(entry, name)) continue;
    if (best.empty() || entry < best) best = entry;
  }
  ::closedir(d);
  return best;
}

// The folder part of a POSIX path, with its trailing "/" ("" for a bare name).
std::string ParentOf(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

bool IsFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.empty() ? "." : p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string ToPosixPath(const std::string& path) {
  std::string out;
  std::size_t i = 0;
  if (!path.empty() && IsSep(path[0])) {
    out.push_back('/');  // (assigning a literal trips a false -Wrestrict in g++ 12)
    while (i < path.size() && IsSep(path[i])) ++i;
  }
  bool matching = true;  // stays true while every folder so far exists
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !IsSep(path[j])) ++j;
    std::string comp = path.substr(i, j - i);
    std::string candidate = out + comp;
    if (matching && comp != "." && comp != ".." && !Exists(candidate)) {
      std::string hit = FindNoCase(out, comp);
      if (hit.empty()) {
        matching = false;
      } else {
        candidate = out + hit;
      }
    }
    out = std::move(candidate);
    bool sep_follows = j < path.size();
    while (j < path.size() && IsSep(path[j])) ++j;
    if (sep_follows) out += '/';
    i = j;
  }
  return out;
}

int WindowsErrorFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return 2;
    case ENOTDIR:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
      return 5;
    case ENOMEM:
      return 8;
    case EROFS:
      return 19;
    case EBUSY:
    case ETXTBSY:
      return 32;
    case EEXIST:
      return 80;
    case EINVAL:
      return 87;
    case ENOSPC:
    case EDQUOT:
      return 112;
    case ENAMETOOLONG:
      return 206;
    case EISDIR:
      return 267;
    case EIO:
      return 1117;
    case ELOOP:
      return 1921;
    default:
      return 31;
  }
}

int SetCurrentFolder(const std::string& folder) {
  if (folder.empty() || folder.find('\0') != std::string::npos) return 3;
  const std::string p = ToPosixPath(folder);
  if (::chdir(p.c_str()) == 0) return 0;
  const int err = errno;
  if (err == ENOENT) {
    // Windows tells a missing last folder (2) from a missing folder on the way (3).
    return IsFolder(ParentOf(p)) ? 2 : 3;
  }
  if (err == ENOTDIR) {
    std::string q = p;
    while (q.size() > 1 && q.back() == '/') q.pop_back();
    struct stat st {};
    if (::stat(q.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return 267;
    return 3;
  }
  return WindowsErrorFromErrno(err);
}

std::string IoErrorText(int code) {
  switch (code) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "File access denied";
    case 100:
      return "Read beyond end of file";
    case 101:
      return "Disk full";
    case 106:
      return "Invalid numeric input";
    default:
      return "I/O error " + std::to_string(code);
  }
}

std::string SystemErrorText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  return ::strerror_r(err, buf, sizeof buf);
}

bool FolderExists(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat st {};
  return ::stat(ToPosixPath(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FullPath(const std::string& path) {
  if (!path.empty() && IsSep(path[0])) return path;
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return path;
  std::string out = cwd;
  std::free(cwd);
  if (out.empty() || out.back() != '/') out += '/';
  return out + path;
}

}  // namespace platform
