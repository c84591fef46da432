// dbftool: create, dump, check and change FoxPro tables with the table engine.
// Used by tests, the demo script and for looking into a customer's files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/win_path.h"
#include "table/builder.h"
#include "table/components.h"
#include "table/dbf_file.h"
#include "table/error.h"
#include "table/field.h"
#include "table/index_set.h"
#include "table/journal.h"
#include "table/memo_file.h"

namespace {

// Printed as is by main for --help, -h or help; keep it in step with the option parsing in Create
// and the argument counts that main checks.
constexpr const char* kHelp = R"(usage: dbftool COMMAND ...

  create FILE.dbf --field NAME:TYPE:LEN[:DEC] ... [--tag NAME:EXPR[:FOR][:unique][:desc]] ...
                  [--row 'v1|v2|...'] ... [--deleted-row 'v1|v2|...'] ... [--rows-from FILE.tsv]
                  [--code-page MARK]
      Writes a new FoxPro 2.x table (0xF5 with an .FPT memo file, block size 64, when a
      field has type M; else 0x03) and, when tags are given, its production index
      FILE.CDX. Types: C (LEN 1-254), N and F (LEN 1-20, DEC), L, D (YYYYMMDD), M.
      A tag's FOR part may be empty (NAME:EXPR::unique). Rows give one value per
      field in field order, separated by "|" (write "\|" for a bar, "\\" for a
      backslash). --rows-from reads tab-separated rows, one per line, with \t \n \\
      escapes; a line whose first column is "*" is a deleted row. Every row is
      appended and indexed. --code-page writes the code-page mark (header byte
      29, e.g. 0x03 for Windows-1252; default 0, none), which UPPER() and LOWER()
      in the tags follow.

  dump FILE.dbf
      Prints the field names tab-separated, then one line per record with each
      field as the engine reads it (text less trailing blanks; memo text), with
      tabs, newlines, returns and backslashes written as \t \n \r \\ and other
      control bytes as \xNN. A deleted record's line starts with a "*" column.
      System columns (Visual FoxPro's _NullFlags) are left out.

  check FILE.dbf
      Compares every tag of the production index with the records: tree structure,
      order, one entry per record passing the FOR expression, each key equal to
      its expression on its record. A tag whose keys it cannot compare (keys with
      a null flag byte, another collation) gets a line "note: ..." and counts as
      no fault. So does an update journal that holds an update under way or cut
      short (the next engine that opens the table for writing repairs it; faults
      it leaves are listed). Exit 0 when all is sound; otherwise one line per
      fault and exit 1.

  reindex FILE.dbf
      Rebuilds every tag of the production index from the records, with the same
      expressions, FOR clauses and unique and descending flags. Needs the table to
      itself: it refuses (exit 2) while another program holds a lock on the table
      or is updating its index.

  delete FILE.dbf RECNO
      Marks record RECNO deleted, under its record lock.

  set FILE.dbf RECNO FIELD VALUE
      Writes VALUE into FIELD of record RECNO through the engine: record lock,
      memo and index maintenance, unlock.

Exit status: 0 success, 1 faults found by check, 2 bad usage or an error.
)";

// Exits with status 2, the help's bad-usage code, and never returns, so callers need no else
// branch; std::exit does not run destructors of the caller's local objects.
[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "dbftool: " << why << "\n(dbftool --help for usage)\n";
  std::exit(2);
}

// Always returns at least one element: "" gives {""}, and "a|" gives {"a",""}. With unescape, a
// backslash takes the next byte, turning t into tab and n into newline and keeping any other byte,
// so "a\|b|c" gives {"a|b","c"}. A backslash that ends the string is kept as is.
std::vector<std::string> Split(const std::string& s, char sep, bool unescape) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (unescape && c == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out.back().push_back(n == 't' ? '\t' : n == 'n' ? '\n' : n);
    } else if (c == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// Runs each value through this for dump output. Bytes 0x80 and above pass unchanged, because the
// unsigned cast makes them fail the control-byte test, so byte 0x01 becomes \x01 while 0xE9 stays
// as it is.
std::string Escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '\t') {
      o += "\\t";
    } else if (c == '\n') {
      o += "\\n";
    } else if (c == '\\') {
      o += "\\\\";
    } else if (c == '\r') {
      o += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      o += hex;
    } else {
      o.push_back(c);
    }
  }
  return o;
}

// Rejects empty text, trailing characters ("12x"), negatives and anything above 1000000000, so the
// cast to int cannot overflow. strtol still accepts leading blanks and a plus sign.
int ParseInt(const std::string& s, const std::string& what) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0 || v > 1000000000) Usage("bad " + what + ": " + s);
  return static_cast<int>(v);
}

// The file beside `dbf` with extension `ext`, found without regard to case.
std::string Beside(const std::string& dbf, const char* ext) {
  // Strips the extension only when the last dot follows the last slash, so "dir.v2/table" becomes
  // "dir.v2/table.CDX" rather than "dir.CDX".
  std::string base = dbf;
  std::size_t dot = base.rfind('.'), slash = base.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  return platform::ToPosixPath(base + ext);
}

// A file that exists but cannot be opened for reading counts as missing here.
bool Exists(const std::string& p) { return std::ifstream(p).good(); }

int Create(int argc, char** argv) {
  if (argc < 3) Usage("create needs a file name");
  std::string file = argv[2];
  std::vector<table::DbfFieldSpec> fields;
  std::vector<table::TagSpec> tags;
  std::vector<table::RowSpec> rows;
  std::uint8_t code_page = 0;
  // Every option takes exactly one value, and i is advanced past it. --field options must come
  // before --rows-from, because its deleted-row test counts the fields parsed so far.
  for (int i = 3; i < argc; ++i) {
    std::string opt = argv[i];
    if (i + 1 >= argc) Usage(opt + " needs a value");
    std::string v = argv[++i];
    if (opt == "--field") {
      auto p = Split(v, ':', false);
      // The type must be a single letter. len and dec keep DbfFieldSpec's defaults when omitted,
      // and ParseInt rejects negatives.
      if (p.size() < 2 || p.size() > 4 || p[1].size() != 1) Usage("bad --field " + v);
      table::DbfFieldSpec f;
      f.name = p[0];
      f.type = p[1][0];
      if (p.size() > 2) f.len = ParseInt(p[2], "length");
      if (p.size() > 3) f.dec = ParseInt(p[3], "decimals");
      fields.push_back(f);
    } else if (opt == "--tag") {
      // Split runs without unescaping, so a key or FOR expression cannot contain ':'.
      // "NAME:EXPR::unique" gives an empty for_expr and sets unique.
      auto p = Split(v, ':', false);
      if (p.size() < 2) Usage("bad --tag " + v);
      table::TagSpec t;
      t.name = p[0];
      t.key_expr = p[1];
      if (p.size() > 2) t.for_expr = p[2];
      for (std::size_t k = 3; k < p.size(); ++k) {
        if (p[k] == "unique") {
          t.unique = true;
        } else if (p[k] == "desc") {
          t.descending = true;
        } else {
          Usage("bad tag option " + p[k]);
        }
      }
      if (t.name.empty() || t.name.size() > 10) Usage("tag names have 1 to 10 characters");
      tags.push_back(t);
    } else if (opt == "--row" || opt == "--deleted-row") {
      // The value count is not checked against the fields here; each row goes to CreateTable as
      // given.
      rows.push_back({Split(v, '|', true), opt == "--deleted-row"});
    } else if (opt == "--rows-from") {
      std::ifstream in(v, std::ios::binary);
      if (!in) Usage("cannot read " + v);
      std::string line;
      while (std::getline(in, line)) {
        // Dropping the '\r' lets CRLF files work. Blank lines are skipped, so a row whose only
        // value is empty cannot be given in a file.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        table::RowSpec r;
        r.values = Split(line, '\t', true);
        // With fields a and b, "*\tx\ty" gives the deleted row {x,y}, while "*\tx" gives the
        // normal row {"*","x"}, since it has no extra column.
        if (r.values.size() > 1 && r.values[0] == "*" && r.values.size() == fields.size() + 1) {
          r.deleted = true;
          r.values.erase(r.values.begin());
        }
        rows.push_back(std::move(r));
      }
    } else if (opt == "--code-page") {
      char* end = nullptr;
      // Base 0 accepts 3, 03 and 0x03 alike. Values above 0xFF are refused because the mark is one
      // byte.
      unsigned long m = std::strtoul(v.c_str(), &end, 0);
      if (v.empty() || *end != '\0' || m > 0xFF) Usage("bad --code-page " + v);
      code_page = static_cast<std::uint8_t>(m);
    } else {
      Usage("unknown option " + opt);
    }
  }
  if (fields.empty()) Usage("create needs at least one --field");
  table::CreateTable(file, fields, tags, rows, code_page);
  return 0;
}

// Columns that hold the program's own bookkeeping, not data (Visual FoxPro's
// _NullFlags): binary, and hidden from its users.
bool IsSystemColumn(const table::DbfField& f) { return f.type == '0' || (f.flags & 0x01) != 0; }

int Dump(const std::string& file) {
  auto dbf = table::DbfFile::Open(file, false);
  std::unique_ptr<table::MemoFile> memo;
  // The memo file is opened only when the table has memo fields; otherwise memo stays null and
  // memo columns print empty (see the block test below).
  if (dbf->has_memo_fields()) memo = table::MemoFile::Open(Beside(file, ".FPT"), false);
  std::string line;
  for (const auto& f : dbf->fields()) {
    if (IsSystemColumn(f)) continue;
    if (!line.empty()) line.push_back('\t');
    line += f.name;
  }
  std::cout << line << '\n';
  // The count is taken once, so records appended during the dump are not printed. The loop also
  // stops at the first record that ReadRecord cannot read.
  const std::uint32_t count = dbf->RefreshCount(5, 100);
  std::string rec;
  for (std::uint32_t n = 1; n <= count && dbf->ReadRecord(n, &rec); ++n) {
    // Byte 0 of a record is its deletion flag; '*' marks it deleted.
    line = rec[0] == '*' ? "*\t" : "";
    bool first = true;
    for (const auto& f : dbf->fields()) {
      if (IsSystemColumn(f)) continue;
      if (!first) line.push_back('\t');
      first = false;
      std::string v;
      if (f.IsMemo()) {
        std::uint32_t block = 0;
        // Throwing here ends the dump through main's catch with exit 2, after the earlier lines
        // have already gone to standard output.
        if (!table::MemoBlock(f, rec, dbf->is_vfp(), &block)) {
          throw table::Error(table::kErrDataDamaged,
                             "record " + std::to_string(n) + ": bad memo pointer");
        }
        // A block of 0 means the field has no memo, which leaves v empty.
        if (block && memo) v = memo->Read(block);
        // Only type M text loses trailing blanks; other memo types are printed whole.
        if (f.type == 'M') {
          while (!v.empty() && v.back() == ' ') v.pop_back();
        }
      } else {
        v = table::FieldText(f, rec);
      }
      line += Escape(v);
    }
    std::cout << line << '\n';
  }
  return 0;
}

int Check(const std::string& file) {
  auto dbf = table::DbfFile::Open(file, false);
  std::string cdx = Beside(file, ".CDX");
  // A missing index is a fault only when the header says there should be one; otherwise check
  // prints nothing and exits 0.
  if (!Exists(cdx)) {
    if (dbf->has_cdx_flag()) {
      std::cout << "table is marked as having a production index, but " << cdx << " is missing\n";
      return 1;
    }
    return 0;
  }
  std::unique_ptr<table::IndexSet> ix;
  try {
    // An index that cannot be opened is reported on standard output as a fault (exit 1), not as an
    // error (exit 2).
    ix = table::IndexSet::Open(cdx, *dbf, false);
  } catch (const table::Error& e) {
    std::cout << e.what() << '\n';
    return 1;
  }
  std::vector<std::string> notes;
  auto faults = table::CheckIndex(*dbf, *ix, &notes);
  // check only reads: an update cut short is repaired by the next engine that
  // opens the table for writing (docs/journal.md).
  const std::string journal = table::UpdateJournal::PathFor(cdx);
  // A pending journal only adds a note and never changes the exit status.
  if (table::UpdateJournal(journal).Pending()) {
    notes.push_back(journal +
                    " holds an update under way or cut short; the next engine that "
                    "opens the table for writing repairs it");
  }
  for (const auto& n : notes) std::cout << "note: " << n << '\n';
  for (const auto& f : faults) std::cout << f << '\n';
  return faults.empty() ? 0 : 1;
}

// A cursor on the table named by a file path, on record `recno`.
struct Cursor {
  // Members are built in declaration order: engine takes globals and db takes engine, so this
  // order must be kept.
  table::TCBGlobals globals;
  table::TCBEngine engine{&globals};
  table::TCBDataBase db{&engine};
  std::unique_ptr<table::TCBTable> t;

  // "data/Cust.DBF" gives folder "data" and table name "Cust"; a bare "cust.dbf" gives folder "."
  // and name "cust".
  Cursor(const std::string& file, std::uint32_t recno) {
    std::string posix = platform::ToPosixPath(file);
    std::size_t slash = posix.rfind('/');
    std::string folder = slash == std::string::npos ? "." : posix.substr(0, slash);
    std::string name = slash == std::string::npos ? posix : posix.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    globals.DefaultDeleted = false;  // a deleted record can be changed too
    db.SetDataPath(folder);
    db.SetIndexPath(folder);
    t = std::make_unique<table::TCBTable>(&db, name);
    t->Open();
    while (!t->Eof() && t->RecNo() < recno) t->Skip();
    if (t->Eof() || t->RecNo() != recno) Usage("no record " + std::to_string(recno));
  }
};

// Without an existing index there is nothing to rebuild from, so this is an error rather than a
// new index.
int Reindex(const std::string& file) {
  std::string cdx = Beside(file, ".CDX");
  if (!Exists(cdx)) {
    std::cerr << "dbftool: " << file << " has no production index (" << cdx << ")\n";
    return 2;
  }
  table::RebuildIndex(platform::ToPosixPath(file), cdx);
  return 0;
}

int Set(const std::string& file, const std::string& recno, const std::string& field,
        const std::string& value) {
  // ParseInt allows 0, which the Cursor walk never matches, so record 0 ends in "no record 0".
  Cursor c(file, static_cast<std::uint32_t>(ParseInt(recno, "record number")));
  // No retry here; a record held elsewhere fails at once with exit 2.
  if (!c.t->RecordLock()) {
    std::cerr << "dbftool: record " << recno << " is locked by another program\n";
    return 2;
  }
  // The value is written under the lock, then the lock is released before the table is closed.
  c.t->ReplaceString(field, value);
  c.t->Unlock();
  c.t->Close();
  return 0;
}

int Delete(const std::string& file, const std::string& recno_text) {
  auto n = static_cast<std::uint32_t>(ParseInt(recno_text, "record number"));
  auto dbf = table::DbfFile::Open(file, true);
  // The record number is checked against the current count before any lock is taken.
  if (n < 1 || n > dbf->RefreshCount(5, 100)) Usage("no record " + recno_text);
  if (!dbf->LockRecord(n, 5, 100)) {
    std::cerr << "dbftool: record " << n << " is locked by another program\n";
    return 2;
  }
  std::string rec;
  bool ok = dbf->ReadRecord(n, &rec);
  if (ok) {
    rec[0] = '*';  // index keys of deleted records stay in the index
    dbf->WriteRecord(n, rec);
  }
  dbf->UnlockRecord(n);
  // The lock is released even when the read failed, which then gives exit 2.
  return ok ? 0 : 2;
}

}  // namespace

// Help is answered before the try block. Each command needs its exact argument count, and only
// table::Error is turned into exit 2.
int main(int argc, char** argv) {
  if (argc < 2) Usage("no command");
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::cout << kHelp;
    return 0;
  }
  try {
    if (cmd == "create") return Create(argc, argv);
    if (cmd == "dump" && argc == 3) return Dump(argv[2]);
    if (cmd == "check" && argc == 3) return Check(argv[2]);
    if (cmd == "reindex" && argc == 3) return Reindex(argv[2]);
    if (cmd == "delete" && argc == 4) return Delete(argv[2], argv[3]);
    if (cmd == "set" && argc == 6) return Set(argv[2], argv[3], argv[4], argv[5]);
  } catch (const table::Error& e) {
    std::cerr << "dbftool: " << e.what() << '\n';
    return 2;
  }
  // Also reached by a known command given the wrong number of arguments.
  Usage("unknown command or wrong arguments: " + cmd);
}
