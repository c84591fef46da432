// Index keys with UPPER() and LOWER() pair the letters of the table's code page
// (header byte 29), in keys written through the engine, in the keys another
// program wrote, and in the value Locate puts in capitals.
#include "table/code_page.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <vector>

#include "table/builder.h"
#include "table/cdx.h"
#include "table/components.h"
#include "table/dbf_file.h"
#include "table/error.h"
#include "table/index_set.h"
#include "table/test_util.h"

namespace table {
namespace {

using testing::Db;
using testing::ScratchDir;

struct CodePageCase {
  std::uint8_t mark;
  const char* lower;  // bytes in that code page
  const char* upper;  // its capitals as the code page's character table pairs them
};

// Expected capitals written out from each code page's published character table.
const CodePageCase kCases[] = {
    // Windows-1252: über straße šœžÿ µ÷ -> ÜBER STRAßE ŠŒŽŸ µ÷ (ß, µ and ÷ stay)
    {0x03,
     "\xFC"
     "ber stra\xDF"
     "e \x9A\x9C\x9E\xFF \xB5\xF7",
     "\xDC"
     "BER STRA\xDF"
     "E \x8A\x8C\x8E\x9F \xB5\xF7"},
    // Windows-1252: gumbär gummibärchen -> GUMBÄR GUMMIBÄRCHEN
    {0x03, "gumb\xE4r gummib\xE4rchen", "GUMB\xC4R GUMMIB\xC4RCHEN"},
    // unmarked, taken as Windows-1252: élan à la café -> ÉLAN À LA CAFÉ
    {0x00, "\xE9lan \xE0 la caf\xE9", "\xC9LAN \xC0 LA CAF\xC9"},
    // DOS 437: gärten ñé σφ à ß -> GÄRTEN ÑÉ ΣΦ à ß (437 has no À)
    {0x01, "g\x84rten \xA4\x82 \xE5\xED \x85 \xE1", "G\x8ERTEN \xA5\x90 \xE4\xE8 \x85 \xE1"},
    // DOS 850: gärten àõ ı -> GÄRTEN ÀÕ ı (dotless i has no capital of its own)
    {0x02, "g\x84rten \x85\xE4 \xD5", "G\x8ERTEN \xB7\xE5 \xD5"},
    // Windows-1250: řeka łódź šťž -> ŘEKA ŁÓDŹ ŠŤŽ
    {0xC8,
     "\xF8"
     "eka \xB3\xF3"
     "d\x9F \x9A\x9D\x9E",
     "\xD8"
     "EKA \xA3\xD3"
     "D\x8F \x8A\x8D\x8E"},
    // DOS 852: řeka łódź šťž -> ŘEKA ŁÓDŹ ŠŤŽ
    {0x64,
     "\xFD"
     "eka \x88\xA2"
     "d\xAB \xE7\x9C\xA7",
     "\xFC"
     "EKA \x9D\xE0"
     "D\x8D \xE6\x9B\xA6"},
    // Windows-1251: москва ёж ї ў -> МОСКВА ЁЖ Ї Ў
    {0xC9, "\xEC\xEE\xF1\xEA\xE2\xE0 \xB8\xE6 \xBF \xA2",
     "\xCC\xCE\xD1\xCA\xC2\xC0 \xA8\xC6 \xAF \xA1"},
    // Macintosh: gärten œuvre -> GÄRTEN ŒUVRE
    {0x04, "g\x8Arten \xCFuvre", "G\x80RTEN \xCEUVRE"},
    // DOS 866: москва ёж -> МОСКВА ЁЖ
    {0x65, "\xAC\xAE\xE1\xAA\xA2\xA0 \xF1\xA6", "\x8C\x8E\x91\x8A\x82\x80 \xF0\x86"},
    // DOS 865: søster æble -> SØSTER ÆBLE
    {0x66,
     "s\x9Bster \x91"
     "ble",
     "S\x9DSTER \x92"
     "BLE"},
    // DOS 861: þórður ýr -> ÞÓRÐUR ÝR
    {0x67, "\x95\xA2r\x8Cur \x98r", "\x8D\xA6R\x8BUR \x97R"},
    // Windows-1254: çağ şişe ı -> ÇAĞ ŞIŞE ı (dotless ı has no capital of its own)
    {0xCA,
     "\xE7"
     "a\xF0 \xFEi\xFE"
     "e \xFD",
     "\xC7"
     "A\xD0 \xDEI\xDE"
     "E \xFD"},
    // Windows-1253: αθήνα ς -> ΑΘΉΝΑ ς (final sigma stays)
    {0xCB, "\xE1\xE8\xDE\xED\xE1 \xF2", "\xC1\xC8\xB9\xCD\xC1 \xF2"},
    // A mark without letter pairs here (DOS 737): a to z only.
    {0x6A, "g\x84rten", "G\x84RTEN"},
};

std::string Hex(const std::string& s) {
  std::string o;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    o += b;
  }
  return o;
}

// Key of each record in tag `name`, by record number.
std::map<std::uint32_t, std::string> Keys(IndexSet& ix, const char* name) {
  std::map<std::uint32_t, std::string> keys;
  const int t = ix.FindTag(name);
  EXPECT_GE(t, 0) << name;
  CdxEntry e;
  for (bool ok = ix.First(t, &e); ok; ok = ix.Next(t, e, &e)) keys[e.recno] = e.key;
  return keys;
}

std::string Pad(const std::string& s, std::size_t n) { return s + std::string(n - s.size(), ' '); }

// One table per code-page mark: a lower-case and a capital title; both rows carry
// the capitals in the UPPER() tag and the lower case in the LOWER() tag, also
// after a title is written through a cursor.
TEST(CodePageTest, CaseFunctionsInKeysFollowTheTablesCodePage) {
  ScratchDir dir;
  int n = 0;
  for (const auto& c : kCases) {
    char mark[8];
    std::snprintf(mark, sizeof mark, "0x%02X", c.mark);
    SCOPED_TRACE(std::string("code page mark ") + mark + ": " + c.lower);
    const std::string alias = "CP" + std::to_string(n++);
    const std::string path = dir.file(alias + ".DBF");
    CreateTable(path, {{"TITLE", 'C', 30, 0}, {"MYINDEX", 'N', 10, 0}},
                {{"UP", "UPPER(TITLE)", "", false, false},
                 {"LO", "LOWER(title)", "", false, false},
                 {"MYINDEX", "STR(MYINDEX,10)", "", false, false}},
                {{{c.lower, "1"}}, {{c.upper, "2"}}, {{"x", "3"}}}, c.mark);
    const std::string up = Pad(c.upper, 30), lo = Pad(c.lower, 30);
    {
      auto dbf = DbfFile::Open(path, false);
      EXPECT_EQ(dbf->code_page(), c.mark);
      auto ix = IndexSet::Open(dir.file(alias + ".CDX"), *dbf, false);
      auto ukeys = Keys(*ix, "UP");
      auto lkeys = Keys(*ix, "LO");
      EXPECT_EQ(Hex(ukeys[1]), Hex(up));
      EXPECT_EQ(Hex(ukeys[2]), Hex(up));
      EXPECT_EQ(Hex(lkeys[1]), Hex(lo));
      EXPECT_EQ(Hex(lkeys[2]), Hex(lo));
    }

    // The write cycle: the third row gets the lower-case title.
    Db d(dir.folder(), 10);
    TCBTable t(&d.db, alias);
    t.Open();
    t.SetTag("MYINDEX");
    ASSERT_TRUE(t.Seek("         3"));
    ASSERT_TRUE(t.RecordLock());
    t.ReplaceString("TITLE", c.lower);
    t.Unlock();
    t.Close();
    auto dbf = DbfFile::Open(path, false);
    auto ix = IndexSet::Open(dir.file(alias + ".CDX"), *dbf, false);
    EXPECT_EQ(Hex(Keys(*ix, "UP")[3]), Hex(up));
    EXPECT_EQ(Hex(Keys(*ix, "LO")[3]), Hex(lo));
    for (const auto& f : CheckIndex(*dbf, *ix)) ADD_FAILURE() << f;
  }
}

// The production index of a table made without one, as another program builds
// it: one tag on UPPER(field), its keys written byte for byte as given, not
// through our expressions.
void ForeignUpperTag(const std::string& cdx_path, const std::string& field, int len,
                     const std::vector<std::string>& keys) {
  CdxNewTag tag;
  tag.name = field;
  tag.key_expr = "UPPER(" + field + ")";
  tag.key_len = len;
  CdxIndex::Create(cdx_path, {tag});
  int err = 0;
  CdxIndex cdx(OsFile::Open(cdx_path, true, &err));
  ASSERT_TRUE(cdx.BeginUpdate(1, 0));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    cdx.Insert(0, Pad(keys[i], static_cast<std::size_t>(len)), static_cast<std::uint32_t>(i + 1));
  }
  cdx.EndUpdate();
}

// Locate through an UPPER() tag puts the value in capitals as the code page
// pairs its letters: "gärten" finds the site "Gärten" (key "GÄRTEN").
TEST(CodePageTest, LocateThroughUpperTagFindsAccentedNames) {
  ScratchDir dir;
  struct Site {
    std::uint8_t mark;
    const char* stored;  // Gärten
    const char* asked;   // gärten
    const char* key;     // GÄRTEN
  };
  const Site sites[] = {{0x03, "G\xE4rten", "g\xE4rten", "G\xC4RTEN"},
                        {0x00, "G\xE4rten", "g\xE4rten", "G\xC4RTEN"},
                        {0x01, "G\x84rten", "g\x84rten", "G\x8ERTEN"},
                        {0xC8, "G\xE4rten", "g\xE4rten", "G\xC4RTEN"}};
  int n = 0;
  for (const auto& s : sites) {
    SCOPED_TRACE(static_cast<int>(s.mark));
    const std::string alias = "SITE" + std::to_string(n++);
    CreateTable(dir.file(alias + ".DBF"), {{"DESCRIPT", 'C', 20, 0}}, {},
                {{{"Garten"}}, {{s.stored}}, {{"Zoo"}}}, s.mark);
    ForeignUpperTag(dir.file(alias + ".CDX"), "DESCRIPT", 20, {"GARTEN", s.key, "ZOO"});
    Db d(dir.folder(), 10);
    TCBTable t(&d.db, alias);
    t.Open();
    ASSERT_TRUE(t.Locate("Descript", s.asked));
    EXPECT_EQ(t.FieldAsString("DESCRIPT"), s.stored);
    EXPECT_EQ(t.RecNo(), 2u);
    EXPECT_FALSE(t.Locate("Descript", "g\xE4rtner"));
  }
}

// The check finds the keys another program built equal to what the engine
// computes for the records.
TEST(CodePageTest, KeysAnotherProgramBuiltCheckClean) {
  ScratchDir dir;
  const std::string path = dir.file("PRODUCTS.DBF");
  CreateTable(path, {{"PRODUCTNAM", 'C', 40, 0}}, {},
              {{{"Gumb\xE4r Gummib\xE4rchen"}},
               {{"\xDC"
                 "ber uns"}},
               {{"Chai"}}},
              0x03);
  ForeignUpperTag(dir.file("PRODUCTS.CDX"), "PRODUCTNAM", 40,
                  {"GUMB\xC4R GUMMIB\xC4RCHEN",
                   "\xDC"
                   "BER UNS",
                   "CHAI"});
  auto dbf = DbfFile::Open(path, false);
  auto ix = IndexSet::Open(dir.file("PRODUCTS.CDX"), *dbf, false);
  for (const auto& f : CheckIndex(*dbf, *ix)) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace table
