// Independent readers agree with the files this engine makes and changes:
// Perl XBase (dbf_dump, index_dump), pgdbf's strict header check and python3
// dbfread read the same records and keys as we do, and `dbftool check` finds the
// index in step. Each tool that is not installed is skipped with a message.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include "table/builder.h"
#include "table/components.h"
#include "table/dbf_file.h"
#include "table/index_set.h"
#include "table/test_util.h"

namespace table {
namespace {

using testing::ScratchDir;

bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its standard output, and the exit status in *status.
std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

const std::string kTool = std::string(PALVORAN_BINARY_DIR) + "/tools/dbftool/dbftool";

class InteropTest : public ::testing::Test {
 protected:
  // A page table of `rows` rows made by `dbftool create` from a TSV file, then
  // changed through the engine's write cycle.
  void Build(int rows, bool all_tags = true) {
    if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "dbftool not built";
    {
      std::ofstream tsv(dir_.file("rows.tsv"));
      for (int i = 1; i <= rows; ++i) {
        if (i % 97 == 0) tsv << "*\t";  // some deleted rows
        tsv << "dir/page" << i << ".htm\t" << (i % 5 ? "htm" : "pdf") << "\t\t0\t" << i << "\t"
            << (i % 50 == 0 ? "note\\twith tab" : "") << "\n";
      }
    }
    int st;
    Shell(kTool + " create " + dir_.file("FILNAMES.DBF") +
              " --field FILENAME:C:120 --field FILETYPE:C:10 --field PAGETITLE:C:200"
              " --field LASTLOOKUP:N:10 --field MYINDEX:N:10 --field NOTES:M"
              " --tag MYINDEX:'STR(MyIndex,10)'" +
              (all_tags ? " --tag TITLE:'UPPER(PAGETITLE)' --tag LATEST:LASTLOOKUP::desc"
                          " --tag PDFS:FILENAME:'FILETYPE=\"pdf\"'"
                        : "") +
              " --rows-from " + dir_.file("rows.tsv") + " 2>&1",
          &st);
    ASSERT_EQ(st, 0);
    testing::Db db(dir_.path());
    TCBTable t(&db.db, "FilNames");
    t.Open();
    t.SetTag("MyIndex");
    for (int i = 1; i <= rows; i += rows / 40 + 1) {
      char key[16];
      std::snprintf(key, sizeof key, "%10d", i);
      if (!t.Seek(key)) continue;  // a deleted row
      ASSERT_TRUE(t.RecordLock());
      t.ReplaceString("PageTitle", "Title " + std::to_string(rows - i));
      t.ReplaceInteger("LastLookup", 45000 + i % 300);
      if (i % 3 == 0) t.ReplaceString("Notes", std::string(i % 700, 'n'));
      if (i % 7 == 0) t.ReplaceString("FileType", "pdf");
      t.Unlock();
    }
    t.Close();
  }

  // Our own reading, one line per visible record: NAME:VALUE... as dbf_dump prints.
  std::vector<std::string> OurRecords() {
    int st;
    auto lines = Lines(Shell(kTool + " dump " + dir_.file("FILNAMES.DBF"), &st));
    EXPECT_EQ(st, 0);
    std::vector<std::string> out;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].rfind("*\t", 0) == 0) continue;
      out.push_back(lines[i]);
    }
    return out;
  }

  ScratchDir dir_;
};

TEST_F(InteropTest, ReadersAgreeOnRecordsAndKeys) {
  Build(3000);
  if (HasFatalFailure() || IsSkipped()) return;
  int st;
  std::string check = Shell(kTool + " check " + dir_.file("FILNAMES.DBF"), &st);
  EXPECT_EQ(st, 0) << check;

  auto ours = OurRecords();
  ASSERT_EQ(ours.size(), 3000u - 3000 / 97);
  // Numbers: dbf_dump prints them without padding; compare field by field.
  auto norm = [](std::string line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string x; std::getline(in, x, '\t');) {
      x.erase(0, x.find_first_not_of(' '));
      f.push_back(x);
    }
    while (f.size() < 6) f.emplace_back();
    return f;
  };
  // Another reader's lines agree with ours on the five fixed fields (memos hold
  // tabs, which some readers print bare).
  auto expect_same_records = [&](const std::vector<std::string>& theirs) {
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      auto a = norm(ours[i]), b = norm(theirs[i]);
      EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 5),
                std::vector<std::string>(b.begin(), b.begin() + 5))
          << "record line " << i;
    }
  };
  if (HaveTool("dbf_dump")) {
    auto theirs = Lines(Shell("dbf_dump --fs '\t' " + dir_.file("FILNAMES.DBF"), &st));
    ASSERT_EQ(st, 0);
    expect_same_records(theirs);
  } else {
    std::cout << "[ SKIPPED  ] dbf_dump not installed (libdbd-xbase-perl)\n";
  }

  if (HaveTool("index_dump")) {
    // index_dump lists "key recno" in ascending order; compare with the tag.
    auto lines =
        Lines(Shell("cd " + dir_.path() + " && index_dump -type=char FILNAMES.CDX MYINDEX", &st));
    ASSERT_EQ(st, 0);
    ASSERT_EQ(lines.size(), 3000u);  // deleted records keep their keys
    for (std::size_t i = 0; i < lines.size(); ++i) {
      char want[64];
      std::snprintf(want, sizeof want, "%10zu %zu", i + 1, i + 1);
      ASSERT_EQ(lines[i], want);
    }
    auto titles =
        Lines(Shell("cd " + dir_.path() + " && index_dump -type=char FILNAMES.CDX TITLE", &st));
    ASSERT_EQ(titles.size(), 3000u);
    // Ascending by key, then by record number.
    auto split = [](const std::string& l) {
      std::size_t sp = l.rfind(' ');
      return std::make_pair(l.substr(0, sp), std::stoul(l.substr(sp + 1)));
    };
    for (std::size_t i = 1; i < titles.size(); ++i) {
      EXPECT_LT(split(titles[i - 1]), split(titles[i])) << titles[i];
    }
  } else {
    std::cout << "[ SKIPPED  ] index_dump not installed (libdbd-xbase-perl)\n";
  }

  if (HaveTool("pgdbf")) {
    std::string sql = Shell(
        "pgdbf -m " + dir_.file("FILNAMES.FPT") + " " + dir_.file("FILNAMES.DBF") + " 2>&1", &st);
    EXPECT_EQ(st, 0) << sql.substr(0, 500);
    auto l = Lines(sql);
    auto begin = std::find(l.begin(), l.end(), "\\COPY filnames FROM STDIN");
    auto end = std::find(l.begin(), l.end(), "\\.");
    ASSERT_NE(begin, l.end());
    EXPECT_EQ(static_cast<std::size_t>(end - begin - 1), ours.size());
  } else {
    std::cout << "[ SKIPPED  ] pgdbf not installed\n";
  }

  // Debian's dbfread belongs to the system interpreter, whatever python3 is first
  // on the PATH.
  if (std::system("/usr/bin/python3 -c 'import dbfread' >/dev/null 2>&1") == 0) {
    auto theirs =
        Lines(Shell("/usr/bin/python3 -c \"import dbfread,sys; t=dbfread.DBF(sys.argv[1]); "
                    "[print('\\t'.join('' if v is None else str(v) for v in list(r.values())[:5])) "
                    "for r in t]\" " +
                        dir_.file("FILNAMES.DBF") + " 2>&1",
                    &st));
    EXPECT_EQ(st, 0);
    expect_same_records(theirs);
  } else {
    std::cout << "[ SKIPPED  ] python3 dbfread not installed\n";
  }
}

// dbftool's own changes go through the engine and keep the index in step.
TEST_F(InteropTest, DbftoolSetAndDelete) {
  Build(50);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string f = dir_.file("FILNAMES.DBF");
  int st;
  Shell(kTool + " set " + f + " 10 PageTitle 'Set by the tool'", &st);
  EXPECT_EQ(st, 0);
  Shell(kTool + " set " + f + " 11 Notes 'memo\nline two'", &st);
  EXPECT_EQ(st, 0);
  Shell(kTool + " delete " + f + " 12", &st);
  EXPECT_EQ(st, 0);
  Shell(kTool + " set " + f + " 999 PageTitle x 2>/dev/null", &st);
  EXPECT_EQ(st, 2);
  std::string check = Shell(kTool + " check " + f, &st);
  EXPECT_EQ(st, 0) << check;
  auto lines = Lines(Shell(kTool + " dump " + f, &st));
  ASSERT_GT(lines.size(), 12u);
  EXPECT_NE(lines[10].find("\tSet by the tool\t"), std::string::npos) << lines[10];
  EXPECT_NE(lines[11].find("memo\\nline two"), std::string::npos) << lines[11];
  EXPECT_EQ(lines[12].rfind("*\t", 0), 0u) << lines[12];
}

// Every entry of every tag as our engine walks it: "TAG key-in-hex recno" lines.
std::vector<std::string> AllEntries(const std::string& dbf_path, const std::string& cdx_path) {
  auto dbf = DbfFile::Open(dbf_path, false);
  auto ix = IndexSet::Open(cdx_path, *dbf, false);
  std::vector<std::string> out;
  for (int t = 0; t < ix->tag_count(); ++t) {
    CdxEntry e;
    for (bool ok = ix->cdx().First(t, &e); ok; ok = ix->cdx().Next(t, CdxEntry(e), &e)) {
      std::string hex;
      for (unsigned char c : e.key) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
      }
      out.push_back(ix->tag(t).info.name + " " + hex + " " + std::to_string(e.recno));
    }
  }
  return out;
}

// reindex rebuilds what FoxPro built (a sample with FOR tags) and what byte
// flips damaged, entry for entry, and refuses while another program holds
// the table or for tables it does not write.
TEST_F(InteropTest, ReindexRebuildsEveryTag) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "dbftool not built";
  int st;
  if (testing::CopyFixtures(dir_, {"dbd-xbase/rooms.dbf", "dbd-xbase/rooms.cdx",
                                   "php-xbase/issue115.dbf", "php-xbase/issue115.cdx"})) {
    const std::string rooms = dir_.file("rooms.dbf"), rooms_cdx = dir_.file("rooms.cdx");
    const auto before = AllEntries(rooms, rooms_cdx);
    ASSERT_FALSE(before.empty());
    std::string out = Shell(kTool + " reindex " + rooms + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    out = Shell(kTool + " check " + rooms + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(AllEntries(rooms, rooms_cdx), before);
    out = Shell(kTool + " reindex " + dir_.file("issue115.dbf") + " 2>&1", &st);
    EXPECT_EQ(st, 2);
    EXPECT_NE(out.find("Visual FoxPro table"), std::string::npos) << out;
  }

  Build(3000);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string f = dir_.file("FILNAMES.DBF"), cdx = dir_.file("FILNAMES.CDX");
  const auto before = AllEntries(f, cdx);
  const std::string records = Shell(kTool + " dump " + f, &st);
  auto perl_dump = [&](const char* tag) {
    return Shell("cd " + dir_.path() + " && index_dump -type=char FILNAMES.CDX " + tag, &st);
  };
  const bool perl = HaveTool("index_dump");
  const std::string perl_titles = perl ? perl_dump("TITLE") : "";
  {
    // Byte flips in the tag pages (the tag list and tag headers stay readable).
    std::string bytes = testing::ReadFile(cdx);
    std::mt19937 rng(3);
    std::uniform_int_distribution<std::size_t> at(bytes.size() / 3, bytes.size() - 1);
    for (int i = 0; i < 60; ++i) bytes[at(rng)] ^= static_cast<char>(1 << (i % 8));
    std::ofstream(cdx, std::ios::binary | std::ios::trunc) << bytes;
  }
  Shell(kTool + " check " + f, &st);
  EXPECT_EQ(st, 1) << "the flips did no harm";

  {
    // Another program holding a record lock keeps reindex out.
    testing::Db db(dir_.path());
    TCBTable t(&db.db, "FilNames");
    t.Open();
    ASSERT_TRUE(t.RecordLock());
    std::string out = Shell(kTool + " reindex " + f + " 2>&1", &st);
    EXPECT_EQ(st, 2);
    EXPECT_NE(out.find("needs the table to itself"), std::string::npos) << out;
  }
  std::string out = Shell(kTool + " reindex " + f + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  out = Shell(kTool + " check " + f, &st);
  EXPECT_EQ(st, 0) << out.substr(0, 2000);
  EXPECT_EQ(AllEntries(f, cdx), before);
  EXPECT_EQ(Shell(kTool + " dump " + f, &st), records);
  if (perl) {
    EXPECT_EQ(perl_dump("TITLE"), perl_titles);
  } else {
    std::cout << "[ SKIPPED  ] index_dump not installed (libdbd-xbase-perl)\n";
  }
  if (std::system("/usr/bin/python3 -c 'import dbfread' >/dev/null 2>&1") == 0) {
    Shell("/usr/bin/python3 -c \"import dbfread,sys; [r for r in dbfread.DBF(sys.argv[1])]\" " + f,
          &st);
    EXPECT_EQ(st, 0);
  }
}

// 100,000 keys: the trees grow to three levels and more, and stay sound through
// writes; Perl XBase reads every key in order.
TEST_F(InteropTest, LargeIndexStaysSound) {
  Build(100000, /*all_tags=*/false);
  if (HasFatalFailure() || IsSkipped()) return;
  int st;
  std::string check = Shell(kTool + " check " + dir_.file("FILNAMES.DBF"), &st);
  EXPECT_EQ(st, 0) << check.substr(0, 2000);
  {
    // Depth of the MYINDEX tree: follow the first child from the root to a leaf.
    auto dbf = DbfFile::Open(dir_.file("FILNAMES.DBF"), false);
    auto ix = IndexSet::Open(dir_.file("FILNAMES.CDX"), *dbf, false);
    const std::string cdx = testing::ReadFile(dir_.file("FILNAMES.CDX"));
    auto u8 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(cdx.at(at)));
    };
    auto le32 = [&](std::size_t at) {
      return u8(at) | u8(at + 1) << 8 | u8(at + 2) << 16 | u8(at + 3) << 24;
    };
    auto be32 = [&](std::size_t at) {
      return u8(at) << 24 | u8(at + 1) << 16 | u8(at + 2) << 8 | u8(at + 3);
    };
    const TagDef& td = ix->tag(ix->FindTag("MYINDEX"));
    std::size_t page = le32(td.info.header_offset);
    int depth = 1;
    while ((u8(page) & 0x02) == 0 && depth < 10) {
      page = be32(page + 12 + static_cast<std::size_t>(td.info.key_len) + 4);
      ++depth;
    }
    EXPECT_GE(depth, 3);
  }
  if (!HaveTool("index_dump")) GTEST_SKIP() << "index_dump not installed (libdbd-xbase-perl)";
  auto lines =
      Lines(Shell("cd " + dir_.path() + " && index_dump -type=char FILNAMES.CDX MYINDEX", &st));
  ASSERT_EQ(lines.size(), 100000u);
  for (std::size_t i = 0; i < lines.size(); i += 997) {
    char want[64];
    std::snprintf(want, sizeof want, "%10zu %zu", i + 1, i + 1);
    ASSERT_EQ(lines[i], want);
  }
}

}  // namespace
}  // namespace table
