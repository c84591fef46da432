// Fuzzed bytes as a key or FOR expression over a table with a field of every
// kind the parser knows. The first byte picks the table's code-page mark; the
// rest is the expression. What parses is evaluated on a few records and turned
// into a key: a table::Error is fine, anything else (a crash, undefined
// behaviour, a hang, runaway memory) is a bug, and so is a key whose length
// differs from the one the expression promised.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "table/dbf_file.h"
#include "table/error.h"
#include "table/expr.h"
#include "table/field.h"

namespace {

constexpr std::uint8_t kMarks[] = {0x00, 0x03, 0x01, 0x02, 0xC8, 0x64, 0xC9, 0x65};

struct Table {
  std::unique_ptr<table::DbfFile> dbf;
  std::vector<std::string> recs;
};

// One table per code-page mark, made once: C, N with decimals, D, L and M fields.
const Table& TableFor(std::uint8_t mark) {
  static Table tables[sizeof kMarks];
  static std::string dir = [] {
    char tmpl[] = "/tmp/exprfuzzXXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  std::size_t i = 0;
  while (kMarks[i] != mark) ++i;
  Table& t = tables[i];
  if (t.dbf) return t;
  const std::string path = dir + "/E" + std::to_string(i) + ".DBF";
  table::DbfFile::Create(path,
                         {{"NAME", 'C', 12, 0},
                          {"PAGETITLE", 'C', 60, 0},
                          {"QTY", 'N', 8, 2},
                          {"MYINDEX", 'N', 10, 0},
                          {"BORN", 'D', 8, 0},
                          {"OK", 'L', 1, 0},
                          {"NOTES", 'M', 10, 0}},
                         false, mark);
  t.dbf = table::DbfFile::Open(path, false);
  const auto& f = t.dbf->fields();
  const char* rows[][6] = {
      {"", "", "", "", "", ""},
      {"  Ab cd",
       "G\xE4rten \xDC"
       "ber uns \x9A\xFF",
       "-12.5", "42", "19950612", "T"},
      {"zzzzzzzzzzzz", "\xFF\xFE\x80\x01 tab\there", "99999.99", "-2147483648", "00000000", "F"},
  };
  for (const auto& r : rows) {
    std::string rec = t.dbf->BlankRecord();
    for (std::size_t k = 0; k < 6; ++k) table::PutText(f[k], r[k], &rec);
    t.recs.push_back(rec);
  }
  t.recs.push_back("*" + t.recs[1].substr(1));  // deleted
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 2048) return 0;
  const Table& t = TableFor(kMarks[data[0] % sizeof kMarks]);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::unique_ptr<table::Expr> e;
  try {
    e = table::Expr::Parse(text, *t.dbf);
  } catch (const table::Error&) {
    return 0;
  }
  (void)e->result_type();
  (void)e->single_field();
  for (const auto& rec : t.recs) {
    try {
      (void)e->Eval(rec);
      const std::string key = e->Key(rec);
      if (key.size() != static_cast<std::size_t>(e->key_len())) abort();
    } catch (const table::Error&) {
    }
  }
  return 0;
}
