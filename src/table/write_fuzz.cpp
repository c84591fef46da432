// Fuzzed bytes as a script of engine writes on a sound page table. The table is
// made afresh for every input (its code-page mark and row count come from the
// first two bytes), with the tags a page table has and some more: STR() and
// plain numeric keys on MyIndex, UPPER() of a 100-character title (few keys per
// page, so trees grow three levels deep and split often), a descending tag, a
// FOR tag and a unique tag, and a memo column. The script seeks rows by number
// through both MyIndex tags and writes titles, numbers and memos with the
// cursor's write cycle; bulk steps blank many neighbouring titles (emptying
// index pages, which go on the free list) or pile titles onto one end of the tag
// (splits). At the end the index must pass the same check as `dbftool check`,
// and every record must read back as written.
//
// On a sound table nothing may fail: any table::Error, fault or difference is a
// bug and aborts.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "table/builder.h"
#include "table/code_page.h"
#include "table/components.h"
#include "table/dbf_file.h"
#include "table/error.h"
#include "table/index_set.h"

namespace {

constexpr std::uint8_t kMarks[] = {0x03, 0x00, 0x01, 0xC9};
constexpr std::size_t kTitleLen = 100;
constexpr int kMaxSteps = 48;

const std::string& Folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/writefuzzXXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

[[noreturn]] void Bug(const std::string& what) {
  std::fprintf(stderr, "write_fuzz: %s\n", what.c_str());
  std::abort();
}

struct Script {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  int Number() { return Byte() | Byte() << 8; }
};

// Text of `len` bytes repeating a pattern of up to four letters taken from the
// script: blanks, a to z, accented letters of several code pages.
std::string Text(Script& s, std::size_t len) {
  static const char kLetters[] = {'a',    'B',    ' ',    'z',    '0', '\xE4', '\xC4', '\xDF',
                                  '\x9A', '\xFF', '\x84', '\xE0', 'm', 'M',    '-',    '\xC0'};
  std::string pat;
  const int k = 1 + s.Byte() % 4;
  for (int i = 0; i < k; ++i) pat.push_back(kLetters[s.Byte() % sizeof kLetters]);
  std::string t;
  while (t.size() < len) t += pat;
  t.resize(len);
  return t;
}

std::string RTrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string InitialTitle(int i) {
  if (i % 3 == 0) return "";
  char head[16];
  std::snprintf(head, sizeof head, "%03d ", i);
  std::string t = head;
  while (t.size() < 70)
    t += "Seite \xFC"
         "ber G\xE4rten ";
  return t;
}

// The page table with `rows` rows, made through the engine's own writes.
void BuildTable(const std::string& dbf, std::uint8_t mark, int rows) {
  std::vector<table::RowSpec> specs;
  for (int i = 1; i <= rows; ++i) {
    specs.push_back({{"page" + std::to_string(i) + ".htm", i % 5 ? "htm" : "pdf", InitialTitle(i),
                      i % 4 ? "0" : std::to_string(46000 + i), std::to_string(i),
                      i % 7 ? "" : "memo " + std::to_string(i)},
                     false});
  }
  table::CreateTable(dbf,
                     {{"FILENAME", 'C', 40, 0},
                      {"FILETYPE", 'C', 10, 0},
                      {"PAGETITLE", 'C', static_cast<int>(kTitleLen), 0},
                      {"LASTLOOKUP", 'N', 10, 0},
                      {"MYINDEX", 'N', 10, 0},
                      {"NOTES", 'M', 10, 0}},
                     {{"MYINDEX", "STR(MyIndex,10)", "", false, false},
                      {"MYNUM", "MYINDEX", "", false, false},
                      {"TITLE", "UPPER(PAGETITLE)", "", false, false},
                      {"LATEST", "LASTLOOKUP", "", false, true},
                      {"UNTITLED", "FILENAME", "TRIM(PAGETITLE)==''", false, false},
                      {"TYPES", "FILETYPE", "", true, false}},
                     specs, mark);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same, from a copy kept of the files the first time (building a table row
// by row takes most of an input's time).
void MakeTable(const std::string& dir, std::uint8_t mark, int rows) {
  static std::map<int, std::vector<std::string>> made;
  static const char* const kFiles[] = {"/FILNAMES.DBF", "/FILNAMES.FPT", "/FILNAMES.CDX"};
  for (const char* f : kFiles) std::filesystem::remove(dir + f);
  auto& files = made[mark << 8 | rows];
  if (files.empty()) {
    BuildTable(dir + kFiles[0], mark, rows);
    for (const char* f : kFiles) files.push_back(ReadAll(dir + f));
    return;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ofstream(dir + kFiles[i], std::ios::binary) << files[i];
  }
}

// What `dbftool check` tests: every tag against the records.
void CheckSound(const std::string& dbf_path, const std::string& cdx_path) {
  auto dbf = table::DbfFile::Open(dbf_path, false);
  auto ix = table::IndexSet::Open(cdx_path, *dbf, false);
  auto faults = table::CheckIndex(*dbf, *ix);
  if (!faults.empty()) Bug("index check: " + faults.front());
}

class Run {
 public:
  Run(table::TCBDataBase* db, std::uint8_t mark, int rows, const std::string& dir)
      : t_(db, "FILNAMES"), cases_(table::CaseMap::ForMark(mark)), rows_(rows), dir_(dir) {
    t_.Open();
  }

  void Step(Script& s) {
    switch (s.Byte() % 8) {
      case 0:
        if (SeekRow(s)) WriteTitle(Title(s));
        break;
      case 1:
        if (SeekRow(s)) {
          const int v = s.Number() - 1000;
          Write([&] { t_.ReplaceInteger("LastLookup", v); });
        }
        break;
      case 2:
        if (SeekRow(s)) {
          std::string memo = Text(s, s.Byte() * 9u);
          Write([&] { t_.ReplaceString("Notes", memo); });
          memos_[t_.RecNo()] = RTrim(memo);
        }
        break;
      case 3: {
        std::string want = Title(s);
        if (t_.Locate("PageTitle", want)) {
          want.resize(std::min(want.size(), kTitleLen));
          if (cases_.Upper(RTrim(t_.FieldAsString("PAGETITLE"))) != cases_.Upper(RTrim(want))) {
            Bug("Locate found another title");
          }
        }
        break;
      }
      case 4:
      case 5: {
        // Neighbouring rows: blanked titles empty the title tag's pages; titles
        // from one pattern pile up at one place in it and split pages.
        const bool blank = s.Byte() % 2 == 0;
        const int first = 1 + s.Byte() % (rows_ + 1);
        const int count = 1 + s.Byte() % 40;
        std::string title = blank ? "" : "~" + Title(s);
        for (int i = first; i < first + count && i <= rows_; ++i) {
          if (!Seek(i)) continue;
          WriteTitle(title);
          if (!blank) title.back() = static_cast<char>(title.back() + 1);
        }
        break;
      }
      case 6: {
        static const char* const kTags[] = {"", "MYINDEX", "MYNUM", "TITLE", "LATEST", "UNTITLED"};
        t_.SetTag(kTags[s.Byte() % 6]);
        t_.GoTop();
        for (int i = s.Byte() % 16; i > 0; --i) t_.Skip();
        t_.GoBottom();
        t_.Skip(-1 - s.Byte() % 4);
        break;
      }
      case 7:
        // Moves both number keys; the row is sought by its new number after.
        if (SeekRow(s)) {
          const int v = 1 + s.Byte() % (rows_ + 20);
          Write([&] { t_.ReplaceInteger("MyIndex", v); });
        }
        break;
    }
  }

  // The check, and every record as written.
  void Finish() {
    t_.Close();
    Check();
    t_.Open();
    for (t_.GoTop(); !t_.Eof(); t_.Skip()) {
      auto title = titles_.find(t_.RecNo());
      if (title != titles_.end() && t_.FieldAsString("PAGETITLE") != title->second) {
        Bug("title of record " + std::to_string(t_.RecNo()) + " not as written");
      }
      auto memo = memos_.find(t_.RecNo());
      if (memo != memos_.end() && t_.FieldAsString("NOTES") != memo->second) {
        Bug("memo of record " + std::to_string(t_.RecNo()) + " not as written");
      }
    }
    t_.Close();
  }

 private:
  // A title, now and then longer than the field.
  static std::string Title(Script& s) { return Text(s, s.Byte() % (kTitleLen + 20)); }

  // A row by its number, through the STR() tag or the numeric tag.
  bool SeekRow(Script& s) {
    const int n = 1 + s.Byte() % (rows_ + 20);
    return Seek(n, s.Byte() % 2 == 0);
  }
  bool Seek(int n, bool numeric = false) {
    char key[16];
    if (numeric) {
      t_.SetTag("MYNUM");
      std::snprintf(key, sizeof key, " %d ", n);
    } else {
      t_.SetTag("MyIndex");
      std::snprintf(key, sizeof key, "%10d", n);
    }
    if (!t_.Seek(key)) return false;
    if (t_.FieldAsInteger("MYINDEX") != n) Bug("Seek found another number");
    return true;
  }

  // The write cycle on the current row.
  template <typename F>
  void Write(F replace) {
    if (!t_.RecordLock()) Bug("record lock refused");
    replace();
    t_.Unlock();
  }
  void WriteTitle(const std::string& title) {
    Write([&] { t_.ReplaceString("PageTitle", title); });
    titles_[t_.RecNo()] = RTrim(title.substr(0, std::min(title.size(), kTitleLen)));
  }

  void Check() { CheckSound(dir_ + "/FILNAMES.DBF", dir_ + "/FILNAMES.CDX"); }

  table::TCBTable t_;
  const table::CaseMap& cases_;
  const int rows_;
  const std::string dir_;
  std::map<std::uint32_t, std::string> titles_, memos_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  Script s{data, size};
  const std::uint8_t mark = kMarks[s.Byte() % sizeof kMarks];
  const int rows = s.Byte();
  const std::string& dir = Folder();
  try {
    MakeTable(dir, mark, rows);
    table::TCBGlobals globals;
    table::TCBEngine engine(&globals);
    engine.LockAttempts = 1;
    engine.LockDelay = 0;
    table::TCBDataBase db(&engine);
    db.SetDataPath(dir);
    db.SetIndexPath(dir);
    Run run(&db, mark, rows, dir);
    for (int i = 0; i < kMaxSteps && s.n > 0; ++i) run.Step(s);
    run.Finish();
  } catch (const table::Error& e) {
    Bug(std::string("table error on a sound table: ") + e.what());
  }
  return 0;
}
