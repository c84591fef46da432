// dbftool on tables it only partly understands: a Visual FoxPro table with a
// _NullFlags column, a tag with nullable keys and a tag in another collation.
// `check` notes the tags it cannot compare and still exits 0; `dump` leaves the
// binary system column out.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "table/cdx.h"
#include "table/coding.h"
#include "table/os_file.h"
#include "table/test_util.h"

namespace table {
namespace {

using testing::ScratchDir;

const std::string kTool = std::string(PALVORAN_BINARY_DIR) + "/tools/dbftool/dbftool";

std::string RunTool(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// A Visual FoxPro table (version 0x30, code page 0x03): NAME C10 nullable and the
// hidden _NullFlags column, two records; the second has NAME null.
void WriteVfpTable(const std::string& path) {
  unsigned char h[32] = {};
  h[0] = 0x30;
  PutLe32(h + 4, 2);
  PutLe16(h + 8, 32 + 2 * 32 + 1 + 263);
  PutLe16(h + 10, 1 + 10 + 1);
  h[28] = 0x01;
  h[29] = 0x03;
  std::string file(reinterpret_cast<const char*>(h), 32);
  auto field = [&](const char* name, char type, std::uint32_t offset, int len, int flags) {
    unsigned char d[32] = {};
    std::memcpy(d, name, std::strlen(name));
    d[11] = static_cast<unsigned char>(type);
    PutLe32(d + 12, offset);
    d[16] = static_cast<unsigned char>(len);
    d[18] = static_cast<unsigned char>(flags);
    file.append(reinterpret_cast<const char*>(d), 32);
  };
  field("NAME", 'C', 1, 10, 0x02);
  field("_NullFlags", '0', 11, 1, 0x05);
  file.push_back('\x0D');
  file.append(263, '\0');
  file.append(std::string(" Ann       ") + '\x00');
  file.append(std::string(" \x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 11) + '\x01');
  std::ofstream(path, std::ios::binary) << file;
}

// Its index: tag NAME with nullable keys (a null flag byte before the text) and
// tag UPNAME in the GENERAL collation, each with the two records' entries.
void WriteVfpIndex(const std::string& path) {
  CdxNewTag nulls{"NAME", "NAME", "", 11, false, false, ' '};
  CdxNewTag general{"UPNAME", "UPPER(NAME)", "", 10, false, false, ' '};
  CdxIndex::Create(path, {nulls, general});
  std::vector<std::uint32_t> headers;
  {
    int err = 0;
    CdxIndex cdx(OsFile::Open(path, true, &err));
    ASSERT_TRUE(cdx.BeginUpdate(1, 0));
    cdx.Insert(0,
               std::string("\x80"
                           "ANN       ",
                           11),
               1);
    cdx.Insert(0, std::string(11, '\0'), 2);
    cdx.Insert(1, "ANN       ", 1);
    cdx.Insert(1, std::string(10, ' '), 2);
    cdx.EndUpdate();
    for (const auto& t : cdx.tags()) headers.push_back(t.header_offset);
  }
  int err = 0;
  OsFile f = OsFile::Open(path, true, &err);
  ASSERT_EQ(headers.size(), 2u);
  unsigned char opt = 0;
  ASSERT_EQ(f.ReadAt(headers[0] + 14, &opt, 1), 1);
  opt |= 0x02;  // nullable keys
  ASSERT_TRUE(f.WriteAt(headers[0] + 14, &opt, 1));
  ASSERT_TRUE(f.WriteAt(headers[1] + 494, "GENERAL", 8));
}

TEST(DbftoolTest, TablesItOnlyPartlyUnderstands) {
  if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "dbftool not built";
  ScratchDir dir;
  WriteVfpTable(dir.file("VFP.DBF"));
  WriteVfpIndex(dir.file("VFP.CDX"));

  int st = -1;
  std::string out = RunTool(kTool + " check " + dir.file("VFP.DBF"), &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out,
            "note: tag NAME: keys with a null flag byte, which this engine does not build; "
            "not compared\n"
            "note: tag UPNAME: keys in collation GENERAL, which this engine does not build; "
            "not compared\n");

  out = RunTool(kTool + " dump " + dir.file("VFP.DBF"), &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(out, "NAME\nAnn\n\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\n");
}

}  // namespace
}  // namespace table
