// Helpers shared by the tests that use tables: a scratch folder, a database of
// components on one folder, and copies of the sample tables.
#ifndef TABLE_TEST_UTIL_H_
#define TABLE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "table/components.h"

namespace table::testing {

// A database with its own engine, its three folders set to `folder`.
struct Db {
  TCBGlobals globals;
  TCBEngine engine{&globals};
  TCBDataBase db{&engine};
  explicit Db(const std::string& folder, int lock_delay_ms = 100) {
    engine.LockDelay = lock_delay_ms;
    db.SetDataPath(folder);
    db.SetDesignPath(folder);
    db.SetIndexPath(folder);
  }
};

// A fresh folder under the system's temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tbltestXXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // The folder as the system writes folders: with a trailing "\".
  std::string folder() const { return path_ + "\\"; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The shared sample folder, or empty when this checkout has none.
// (A git worktree sits one level deeper than the main checkout.)
inline std::string SharedFixtures() {
  for (const char* up : {"/../shared", "/../../shared"}) {
    std::string p = std::string(PALVORAN_SOURCE_DIR) + up + "/fixtures/foxpro";
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

// Copies the sample files `names` (relative to the fixtures folder) into `dir`,
// writable. False when the fixtures are absent.
inline bool CopyFixtures(const ScratchDir& dir, const std::vector<std::string>& names) {
  std::string src = SharedFixtures();
  if (src.empty()) return false;
  for (const auto& n : names) {
    std::filesystem::path from = std::filesystem::path(src) / n;
    std::filesystem::path to = std::filesystem::path(dir.path()) / from.filename();
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
  }
  return true;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace table::testing

#endif  // TABLE_TEST_UTIL_H_
