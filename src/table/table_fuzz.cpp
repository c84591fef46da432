// Fuzz target: one input is split into a table, a memo and an index file
// (two little-endian 16-bit lengths, then the three files' bytes); the engine
// opens them, walks the record order and every tag, reading every field, seeks
// and locates, and writes one record: text, numbers and memos.
// Bad bytes must give a table::Error, never a crash, a hang or runaway memory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "table/components.h"
#include "table/dbf_file.h"
#include "table/error.h"
#include "table/index_set.h"

namespace {

std::string Folder() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/tablefuzzXXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

void Put(const std::string& path, const std::uint8_t* p, std::size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

void Walk(table::TCBTable& t, const std::vector<std::string>& fields) {
  int steps = 0;
  for (t.GoTop(); !t.Eof() && steps < 2000; t.Skip(), ++steps) {
    for (const auto& f : fields) {
      (void)t.FieldAsString(f);
      (void)t.FieldAsInteger(f);
      (void)t.FieldAsBoolean(f);
    }
  }
  t.GoBottom();
  for (int i = 0; i < 50 && !t.Eof(); ++i) t.Skip(-1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::size_t dbf_len = data[0] | data[1] << 8;
  std::size_t fpt_len = data[2] | data[3] << 8;
  data += 4;
  size -= 4;
  dbf_len = std::min(dbf_len, size);
  fpt_len = std::min(fpt_len, size - dbf_len);
  const std::string dir = Folder();
  Put(dir + "/FUZZ.DBF", data, dbf_len);
  Put(dir + "/FUZZ.FPT", data + dbf_len, fpt_len);
  Put(dir + "/FUZZ.CDX", data + dbf_len + fpt_len, size - dbf_len - fpt_len);

  table::TCBGlobals globals;
  table::TCBEngine engine(&globals);
  engine.LockDelay = 0;
  engine.LockAttempts = 1;
  table::TCBDataBase db(&engine);
  db.SetDataPath(dir);
  db.SetIndexPath(dir);
  table::TCBTable t(&db, "FUZZ");
  try {
    t.Open();
  } catch (const table::Error&) {
    // Refused with an index: try the table alone.
    t.AutoOpenIndex = false;
    try {
      t.Open();
    } catch (const table::Error&) {
      return 0;
    }
  }
  std::vector<std::string> fields;
  std::vector<std::string> tags;
  try {
    auto dbf = table::DbfFile::Open(dir + "/FUZZ.DBF", false);
    for (const auto& f : dbf->fields()) fields.push_back(f.name);
  } catch (const table::Error&) {
    return 0;
  }
  try {
    Walk(t, fields);
  } catch (const table::Error&) {
  }
  try {
    auto dbf = table::DbfFile::Open(dir + "/FUZZ.DBF", false);
    auto ix = table::IndexSet::Open(dir + "/FUZZ.CDX", *dbf, false);
    for (int i = 0; ix && i < ix->tag_count(); ++i) tags.push_back(ix->tag(i).info.name);
  } catch (const table::Error&) {
  }
  for (const auto& name : tags) {
    try {
      t.SetTag(name);
      Walk(t, fields);
      (void)t.Seek("A");
      (void)t.Seek("");
      if (!fields.empty()) (void)t.Locate(fields[0], "A");
    } catch (const table::Error&) {
    }
  }
  // Writes through whatever opened: a number seek, then every field of the
  // record it finds (or the first) rewritten, memos and numbers included.
  try {
    if (!tags.empty()) {
      t.SetTag(tags[0]);
      if (!t.Seek("42")) t.GoTop();
    }
    if (t.RecordLock()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        try {
          if (i % 2 == 0) {
            t.ReplaceString(fields[i], i == 0 ? "fuzz" : std::string(70 * i, 'm'));
          } else {
            t.ReplaceInteger(fields[i], static_cast<std::int32_t>(i * 1000003));
          }
        } catch (const table::Error&) {
        }
      }
      t.Unlock();
    }
  } catch (const table::Error&) {
  }
  return 0;
}
