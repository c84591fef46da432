// Helpers shared by the tests that use tables: a scratch folder, a database of
// components on one folder, and copies of the sample tables.
#ifndef TABLE_TEST_UTIL_H_
#define TABLE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/test_temp_dir.h"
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

// A scratch folder (a platform::TestTempDir), named as the table tests name it.
class ScratchDir {
 public:
  // Without a trailing separator.
  const std::string& path() const { return path_; }
  // The folder as the system writes folders: with a trailing "\".
  std::string folder() const { return path_ + "\\"; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  platform::TestTempDir dir_;
  std::string path_ = dir_.path().substr(0, dir_.path().size() - 1);
};

// The folder of the sample tables (fixtures/foxpro), or empty when this checkout has
// none. PALVORAN_FIXTURES, when set, names the fixtures folder and the samples must be
// there (CI sets it, so that a test fails rather than skips when they are missing);
// else the shared folder beside the checkout (or beside the worktree folder) is used
// when present.
inline std::string SharedFixtures() {
  if (const char* env = std::getenv("PALVORAN_FIXTURES"); env != nullptr && *env != '\0') {
    std::string p = std::string(env) + "/foxpro";
    if (!std::filesystem::is_directory(p)) {
      throw std::runtime_error("PALVORAN_FIXTURES is set, but " + p + " is not a folder");
    }
    return p;
  }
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
