// A temporary folder for tests: created fresh under $TMPDIR (or /tmp) with mkdtemp,
// removed with everything in it when the object goes away (unless kept). Every test
// that needs a folder of its own makes it with this class.
//
// Thread rules: one test thread owns it.
#ifndef PLATFORM_TEST_TEMP_DIR_H_
#define PLATFORM_TEST_TEMP_DIR_H_

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

class TestTempDir {
 public:
  TestTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/palvoran-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl + "/";
  }
  ~TestTempDir() {
    if (keep_) return;
    // Make every folder writable again first, so tests may take rights away.
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat* st, int type, FTW*) {
          if (type == FTW_D) ::chmod(p, st->st_mode | S_IRWXU);
          return 0;
        },
        16, FTW_PHYS);
    ::nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TestTempDir(const TestTempDir&) = delete;
  TestTempDir& operator=(const TestTempDir&) = delete;

  // Leaves the folder in place, e.g. for a look at what a failed test left behind.
  void Keep() { keep_ = true; }

  // The folder's absolute POSIX path, ending with "/".
  const std::string& path() const { return path_; }

  // Writes `bytes` to the file `name` (relative to the folder, "/" separated; the
  // folders on the way must exist) and returns its full path.
  std::string Write(const std::string& name, std::string_view bytes) const {
    std::string full = path_ + name;
    std::FILE* f = std::fopen(full.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + full);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return full;
  }

  // Creates the folder `name` (relative, "/" separated) and returns its full path
  // with a trailing "/".
  std::string MakeDir(const std::string& name) const {
    std::string full = path_ + name;
    if (::mkdir(full.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + full);
    return full + "/";
  }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace platform

#endif  // PLATFORM_TEST_TEMP_DIR_H_
