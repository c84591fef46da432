#include "platform/win_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The entry of `dir` that equals `name` without regard to case; empty when none.
std::string FindNoCase(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> hits;
  while (dirent* e = ::readdir(d)) {
    if (EqualNoCase(e->d_name, name)) hits.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (hits.empty()) return {};
  return *std::min_element(hits.begin(), hits.end());
}

}  // namespace

std::string ToPosixPath(const std::string& path) {
  std::string out;
  std::size_t i = 0;
  if (!path.empty() && IsSep(path[0])) {
    out = "/";
    while (i < path.size() && IsSep(path[i])) ++i;
  }
  bool trailing = false;
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !IsSep(path[j])) ++j;
    std::string comp = path.substr(i, j - i);
    std::string dir = out;
    std::string candidate = out + comp;
    if (comp != "." && comp != ".." && !Exists(candidate)) {
      std::string hit = FindNoCase(dir, comp);
      if (!hit.empty()) candidate = out + hit;
    }
    out = candidate;
    trailing = j < path.size();
    while (j < path.size() && IsSep(path[j])) ++j;
    if (j < path.size() || trailing) out += '/';
    i = j;
  }
  return out;
}

int WindowsErrorFromErrno(int err) {
  switch (err) {
    case ENOENT: return 3;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;
    case EMFILE:
    case ENFILE: return 4;
    case ENAMETOOLONG: return 206;
    case ENOSPC: return 112;
    case EIO: return 1117;
    case ELOOP: return 1921;
    default: return err;
  }
}

int SetCurrentFolder(const std::string& folder) {
  if (folder.empty()) return 3;
  std::string p = ToPosixPath(folder);
  if (::chdir(p.c_str()) != 0) return WindowsErrorFromErrno(errno);
  return 0;
}

std::string IoErrorText(int code) {
  switch (code) {
    case 2: return "File not found";
    case 3: return "Invalid filename";
    case 4: return "Too many open files";
    case 5: return "File access denied";
    case 100: return "Read beyond end of file";
    case 101: return "Disk full";
    case 106: return "Invalid numeric input";
    default: return "I/O error " + std::to_string(code);
  }
}

std::string SystemErrorText(int err) { return std::strerror(err); }

std::string FullPath(const std::string& path) {
  if (!path.empty() && IsSep(path[0])) return path;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  std::string cwd = buf;
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + path;
}

}  // namespace platform
