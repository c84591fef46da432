// Fuzzed bytes as an index file. The first half of the input is the file: open it,
// list the tags, walk every tag both ways with a step bound, check each tree. The
// second half is a script of inserts and removes run on the file when it opened.
// Any outcome but a table::Error (a crash, a hang, a runaway allocation) is a bug.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "table/cdx.h"
#include "table/error.h"

namespace {

std::string TempPath() {
  static std::string path = [] {
    char tmpl[] = "/tmp/cdx_fuzz_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  return path;
}

void Walk(table::CdxIndex& idx, int tag) {
  table::CdxEntry e;
  int steps = 0;
  for (bool ok = idx.First(tag, &e); ok && steps < 2000; ok = idx.Next(tag, e, &e)) ++steps;
  steps = 0;
  for (bool ok = idx.Last(tag, &e); ok && steps < 2000; ok = idx.Prev(tag, e, &e)) ++steps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 17) return 0;
  const std::size_t file_len = size / 2;
  const std::string path = TempPath();
  {
    int err = 0;
    table::OsFile f = table::OsFile::Create(path, &err);
    if (!f.is_open() || !f.WriteAt(0, data, file_len)) return 0;
  }
  int err = 0;
  table::OsFile f = table::OsFile::Open(path, true, &err);
  if (!f.is_open()) return 0;
  try {
    table::CdxIndex idx(std::move(f));
    const int ntags = static_cast<int>(idx.tags().size());
    bool all_clean = true;
    for (int t = 0; t < ntags; ++t) {
      idx.FindTag(idx.tags()[t].name);
      try {
        Walk(idx, t);
      } catch (const table::Error&) {
      }
      all_clean = idx.CheckTree(t).empty() && all_clean;
    }
    if (ntags == 0 || !idx.BeginUpdate(1, 0)) return 0;
    const std::uint8_t* s = data + file_len;
    const std::size_t slen = size - file_len;
    bool failed = false;
    std::vector<bool> written(static_cast<std::size_t>(ntags), false);
    try {
      for (std::size_t i = 0; i + 4 <= slen && i < 4 * 64; i += 4) {
        const int tag = s[i] % ntags;
        const int key_len = idx.tags()[tag].key_len;
        std::string key(static_cast<std::size_t>(key_len), ' ');
        for (int k = 0; k < key_len && k < 3; ++k)
          key[k] = static_cast<char>('A' + (s[i + 1] >> (2 * k)) % 4);
        const std::uint32_t recno = 1 + (s[i + 2] | (s[i + 3] & 0x7F) << 8);
        try {
          written[static_cast<std::size_t>(tag)] = true;
          if ((s[i + 3] & 0x80) != 0) {
            idx.Remove(tag, key, recno);
          } else {
            idx.Insert(tag, key, recno);
          }
        } catch (const table::Error& e) {
          if (e.code() != table::kErrIndexUnsupported) throw;
        }
      }
    } catch (const table::Error&) {
      failed = true;
    }
    idx.EndUpdate();
    for (int t = 0; t < ntags; ++t) {
      try {
        Walk(idx, t);
      } catch (const table::Error&) {
      }
      // Updates that raised nothing keep a sound file sound.
      if (!idx.CheckTree(t).empty() && all_clean && !failed &&
          written[static_cast<std::size_t>(t)]) {
        abort();
      }
    }
  } catch (const table::Error&) {
  }
  return 0;
}
