/*
 * Exercises the compound index end to end through CdxIndex. Sample files from other programs are
 * opened, walked both ways, sought and structurally checked, and files made by CdxIndex::Create
 * are filled and emptied while a std::set model holds the expected (key, record) pairs. Helpers
 * read raw file bytes to measure tree depth and to find pages to damage or rewrite: file-level
 * offsets are little-endian words, and words inside pages are big-endian. Changes go inside a
 * BeginUpdate/EndUpdate bracket. Several tests open a second or fresh handle to see what reached
 * the file rather than what one handle cached.
 */
#include "table/cdx.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "table/error.h"
#include "table/test_util.h"

namespace table {
namespace {

namespace fs = std::filesystem;
// A fresh temporary folder per test, removed afterwards.
class CdxTest : public ::testing::Test {
 protected:
  // Every file a test makes lives in the scratch folder, so it disappears with dir_ and tests
  // cannot see each other's files.
  std::string Path(const std::string& name) const { return dir_.file(name); }

  // Tests write into index files, so each fixture is copied first and the shared original is never
  // opened for writing; overwrite_existing lets a later copy of the same name replace an earlier
  // one.
  std::string CopyFixture(const std::string& rel) {
    const fs::path src = fs::path(testing::SharedFixtures()) / rel;
    const std::string dst = Path(src.filename().string());
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
    // Sets the copy to owner read/write, whatever mode the fixture had, so it can be opened for
    // writing.
    fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write);
    return dst;
  }

  // A failed open is only recorded as a test failure with the errno text; the unopened file is
  // still returned, so the CdxIndex constructor that receives it decides what happens next.
  static OsFile OpenFile(const std::string& p) {
    int err = 0;
    OsFile f = OsFile::Open(p, true, &err);
    EXPECT_TRUE(f.is_open()) << p << ": " << std::strerror(err);
    return f;
  }

  testing::ScratchDir dir_;
};

// Reads the whole file into memory; a file that cannot be opened gives an empty vector, because
// both stream iterators are then at end.
std::vector<unsigned char> ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates first, so a shorter vector shrinks the file; the damage tests rely on this to cut
// files to 700 or 2000 bytes.
void WriteAll(const std::string& p, const std::vector<unsigned char>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Reads a little-endian word, as the file header and tag headers store offsets. The top byte is
// widened to 32 bits before shifting, because a byte of 0x80 or more shifted 24 places as an int
// would land in the sign bit; bytes 00 06 00 00 give 0x600 = 1536.
std::uint32_t Le32(const std::vector<unsigned char>& b, std::size_t o) {
  return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | static_cast<std::uint32_t>(b[o + 3]) << 24;
}
// Reads a big-endian word, the order used for record numbers and child offsets inside interior
// pages; bytes 00 00 06 00 give 1536.
std::uint32_t Be32(const std::vector<unsigned char>& b, std::size_t o) {
  return b[o + 3] | b[o + 2] << 8 | b[o + 1] << 16 | static_cast<std::uint32_t>(b[o]) << 24;
}
// Inverse of Le32, writing the least significant byte first.
void PutLe32(std::vector<unsigned char>& b, std::size_t o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = static_cast<unsigned char>(v >> (8 * i));
}
// Inverse of Be32, writing the most significant byte at the highest offset of the four.
void PutBe32(std::vector<unsigned char>& b, std::size_t o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + 3 - i] = static_cast<unsigned char>(v >> (8 * i));
}

// Levels of a tag's tree, read straight from the bytes (leftmost path).
int Depth(const std::vector<unsigned char>& b, std::uint32_t tag_header, int key_len) {
  // The first word of the tag header is the root page offset.
  std::uint32_t off = Le32(b, tag_header);
  int depth = 1;
  // Attribute bit 0x02 marks a leaf. The cap of 64 ends the walk when damaged child pointers form
  // a cycle.
  while ((b[off] & 0x02) == 0 && depth < 64) {
    // An interior page has a 12-byte header followed by entries of key, 4-byte record and 4-byte
    // child. The first child therefore sits at 12 + key_len + 4; with key_len 10 that is off + 26.
    off = Be32(b, off + 12 + key_len + 4);
    ++depth;
  }
  return depth;
}

// The leftmost page of the given level (1 = root).
std::uint32_t LeftmostAt(const std::vector<unsigned char>& b, std::uint32_t tag_header, int key_len,
                         int level) {
  // Unlike Depth, this does not look at leaf bits, so callers pass only levels the tree is known
  // to have; in this file that is 1 or 2 of a two-level tree.
  std::uint32_t off = Le32(b, tag_header);
  for (int i = 1; i < level; ++i) off = Be32(b, off + 12 + key_len + 4);
  return off;
}

// Each step passes the entry just returned as the position to continue from. The bound stops a
// looping sibling chain after bound + 1 entries, and the result then fails the caller's size check
// instead of hanging.
std::vector<CdxEntry> WalkForward(CdxIndex& idx, int tag, std::size_t bound) {
  std::vector<CdxEntry> out;
  CdxEntry e;
  for (bool ok = idx.First(tag, &e); ok && out.size() <= bound; ok = idx.Next(tag, e, &e)) {
    out.push_back(e);
  }
  return out;
}

// Collects from Last through Prev under the same bound, then reverses, so the result can be
// compared index by index with a forward walk.
std::vector<CdxEntry> WalkBackward(CdxIndex& idx, int tag, std::size_t bound) {
  std::vector<CdxEntry> out;
  CdxEntry e;
  for (bool ok = idx.Last(tag, &e); ok && out.size() <= bound; ok = idx.Prev(tag, e, &e)) {
    out.push_back(e);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Orders by key, then by record number, the same order as the pairs in Model. std::string compares
// chars as unsigned bytes, so keys with bytes of 0x80 or more sort after lower bytes.
bool Less(const CdxEntry& a, const CdxEntry& b) {
  return a.key != b.key ? a.key < b.key : a.recno < b.recno;
}

// --- real sample files ------------------------------------------------------

struct SampleTag {
  const char* name;
  const char* key_expr;
  const char* for_expr;
  int key_len;
  // Number of entries a full forward walk must return.
  std::size_t count;
  // Byte given to SetFill before walking; the returned keys are expected to be padded with it.
  char fill;
};

struct Sample {
  const char* file;
  std::vector<SampleTag> tags;
};

TEST_F(CdxTest, SamplesOpenWalkAndCheckClean) {
  // The sample files come from a shared fixture folder; without it the test is skipped rather than
  // failed.
  if (testing::SharedFixtures().empty()) GTEST_SKIP() << "shared fixtures absent";
  const std::vector<Sample> samples = {
      {"dbd-xbase/rooms.cdx",
       {{"AUDIO", "roomname", "TRIM(UPPER(facility))==\"AUDIO\"", 10, 13, ' '},
        {"FACILITY", "facility", "", 10, 42, ' '},
        {"FILM", "roomname", "TRIM(UPPER(facility))==\"FILM\"", 10, 6, ' '},
        {"MAIN", "roomname", "TRIM(UPPER(facility))==\"MAIN\"", 10, 21, ' '},
        {"ROOMNAME", "roomname", "", 10, 42, ' '}}},
      {"infused-dbf/calls.CDX",
       {{"CALL_ID", "call_id", "", 4, 16, 0}, {"CONTACT_ID", "contact_id", "", 4, 16, 0}}},
      {"infused-dbf/contacts.CDX",
       {{"CONTACT_ID", "contact_id", "", 4, 5, 0}, {"TYPE_ID", "contact_type_id", "", 4, 5, 0}}},
      {"infused-dbf/setup.CDX", {{"KEY_NAME", "key_name", "", 50, 3, ' '}}},
      {"infused-dbf/types.CDX", {{"TYPE_ID", "contact_type_id", "", 4, 2, 0}}},
      {"php-xbase/issue115.cdx",
       {{"COD", "cod", ".NOT.DELETED()", 4, 1, ' '}, {"DENUMIRE", "denumire", "", 36, 1, ' '}}},
  };
  for (const auto& s : samples) {
    SCOPED_TRACE(s.file);
    const std::string p = CopyFixture(s.file);
    // Each sample is opened from its scratch copy, not from the shared folder.
    CdxIndex idx(OpenFile(p));
    ASSERT_EQ(idx.tags().size(), s.tags.size());
    for (std::size_t i = 0; i < s.tags.size(); ++i) {
      const SampleTag& want = s.tags[i];
      SCOPED_TRACE(want.name);
      const CdxTagInfo& got = idx.tags()[i];
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.key_expr, want.key_expr);
      EXPECT_EQ(got.for_expr, want.for_expr);
      EXPECT_EQ(got.key_len, want.key_len);
      // None of the samples marks a tag as nullable.
      EXPECT_FALSE(got.nullable);
      // Asking for "RoomName" where the stored name is ROOMNAME checks that FindTag ignores case.
      const int tag = idx.FindTag(std::string(want.name) == "ROOMNAME" ? "RoomName" : want.name);
      ASSERT_EQ(tag, static_cast<int>(i));
      idx.SetFill(tag, want.fill);
      // The bound of 100000 is far above any sample count, so it only matters if the tree loops.
      const auto fwd = WalkForward(idx, tag, 100000);
      EXPECT_EQ(fwd.size(), want.count);
      EXPECT_TRUE(std::is_sorted(fwd.begin(), fwd.end(), Less));
      const auto bwd = WalkBackward(idx, tag, 100000);
      ASSERT_EQ(bwd.size(), fwd.size());
      for (std::size_t k = 0; k < fwd.size(); ++k) {
        EXPECT_EQ(bwd[k].key, fwd[k].key);
        EXPECT_EQ(bwd[k].recno, fwd[k].recno);
      }
      // CheckTree returns one text per fault it finds; an empty list means the tree passed every
      // check.
      EXPECT_EQ(idx.CheckTree(tag), std::vector<std::string>{});
    }
  }
  // Relies on the loop above having copied types.CDX into the scratch folder; an unknown tag name
  // gives -1.
  EXPECT_EQ(CdxIndex(OpenFile(Path("types.CDX"))).FindTag("nosuch"), -1);
}

TEST_F(CdxTest, RoomsSeekIsPartialAndOrdered) {
  if (testing::SharedFixtures().empty()) GTEST_SKIP() << "shared fixtures absent";
  CdxIndex idx(OpenFile(CopyFixture("dbd-xbase/rooms.cdx")));
  // The lower-case name again exercises case-insensitive lookup.
  const int tag = idx.FindTag("roomname");
  CdxEntry e;
  // A partial key with record 0 finds the first entry at or after it. "AV" is shorter than the
  // 10-byte keys, yet it lands on "AVID      ", record 40.
  ASSERT_TRUE(idx.SeekGE(tag, "AV", 0, &e));
  EXPECT_EQ(e.key, "AVID      ");
  EXPECT_EQ(e.recno, 40u);
  // Seeking a full key with a record one past an existing one steps over that entry; the next
  // entry in the file is again AVID.
  ASSERT_TRUE(idx.SeekGE(tag, "ADR-Foley ", 24, &e));  // past (ADR-Foley, 23)
  EXPECT_EQ(e.key, "AVID      ");
  // A single 0xFF byte sorts above every stored key, so no entry follows it.
  EXPECT_FALSE(idx.SeekGE(tag, "\xFF", 0, &e));
}

// --- model test -------------------------------------------------------------

struct KeyKind {
  const char* name;
  int key_len;
  char fill;
};

// Builds keys that share long prefixes and often repeat. Blank-filled keys take one of six
// prefixes plus up to key_len/2 letters from A to D. For char10 that is up to 5 letters, and
// "ABCDEFG" plus 5 letters gives 12 characters, which the resize cuts to 10.
std::string RandomKey(std::mt19937& rng, const KeyKind& kind) {
  std::string k;
  if (kind.fill == ' ') {
    static const char* kPrefixes[] = {"", "A", "AB", "ABC", "ABCDEFG", "ZZ"};
    k = kPrefixes[rng() % 6];
    const int extra = static_cast<int>(rng() % (kind.key_len / 2 + 1));
    for (int i = 0; i < extra; ++i) k.push_back(static_cast<char>('A' + rng() % 4));
  } else {
    const int len = static_cast<int>(rng() % (kind.key_len + 1));
    // Binary keys contain zero bytes about a third of the time, so embedded zeros meet the zero
    // fill that pads them.
    for (int i = 0; i < len; ++i) k.push_back(static_cast<char>(rng() % 3 == 0 ? 0 : rng() % 256));
  }
  // Pads short keys with the fill byte and cuts long ones, so every key is exactly key_len bytes.
  k.resize(kind.key_len, kind.fill);
  return k;
}

using Model = std::set<std::pair<std::string, std::uint32_t>>;

// Compares the index with the model in four ways: the structural check, a full forward walk, Last,
// and 50 random seeks each followed by a step back.
void ExpectMatchesModel(CdxIndex& idx, int tag, const Model& model, std::mt19937& rng) {
  ASSERT_EQ(idx.CheckTree(tag), std::vector<std::string>{});
  // The bound of size + 10 lets surplus entries show up as a size mismatch instead of an endless
  // walk.
  const auto fwd = WalkForward(idx, tag, model.size() + 10);
  ASSERT_EQ(fwd.size(), model.size());
  auto it = model.begin();
  for (const auto& e : fwd) {
    ASSERT_EQ(e.key, it->first);
    ASSERT_EQ(e.recno, it->second);
    ++it;
  }
  CdxEntry e;
  EXPECT_EQ(idx.Last(tag, &e), !model.empty());
  if (!model.empty()) {
    EXPECT_EQ(e.recno, model.rbegin()->second);
  }
  for (int i = 0; i < 50 && !model.empty(); ++i) {
    // Seek an existing entry, a point between entries, and step back from it.
    auto pick = std::next(model.begin(), static_cast<long>(rng() % model.size()));
    // Even rounds seek an existing entry; odd rounds seek one record past it, a point between
    // entries. If the model holds (A,5) and (A,9) and (A,5) is picked on an odd round, the seek is
    // from (A,6): SeekGE must give (A,9) and Prev must give (A,5).
    const std::uint32_t r = pick->second + (i % 2);
    auto want = model.lower_bound({pick->first, r});
    const bool found = idx.SeekGE(tag, pick->first, r, &e);
    ASSERT_EQ(found, want != model.end());
    if (found) {
      EXPECT_EQ(e.key, want->first);
      EXPECT_EQ(e.recno, want->second);
    }
    // Prev starts from a position that need not be in the index and must return the entry just
    // before the lower bound. When the lower bound is the first entry, there is none.
    const bool before = idx.Prev(tag, CdxEntry{pick->first, r}, &e);
    ASSERT_EQ(before, want != model.begin());
    if (before) {
      EXPECT_EQ(e.recno, std::prev(want)->second);
    }
  }
}

TEST_F(CdxTest, RandomInsertRemoveMatchesModel) {
  const KeyKind kinds[] = {{"char10", 10, ' '}, {"char50", 50, ' '}, {"binary8", 8, '\0'}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string p = Path(std::string(kind.name) + ".cdx");
    // CdxNewTag is given name, key expression, filter expression, key length, unique, descending
    // and fill, in that order (the unique and descending tests below bear this out). A second,
    // untouched tag makes the tested tag index 1.
    CdxIndex::Create(p, {{"OTHER", "x", "", 4, false, false, '\0'},
                         {"T", "expr", "", kind.key_len, false, false, kind.fill}});
    CdxIndex idx(OpenFile(p));
    const int tag = idx.FindTag("t");
    ASSERT_EQ(tag, 1);
    idx.SetFill(tag, kind.fill);
    std::mt19937 rng(42);
    Model model;
    for (int batch = 0; batch < 12; ++batch) {
      ASSERT_TRUE(idx.BeginUpdate(1, 0));
      // The first eight batches insert about three steps in four, and the last four remove about
      // three in four. The tree first grows through splits, then shrinks.
      const bool grow = batch < 8;
      for (int i = 0; i < 400; ++i) {
        if (grow ? rng() % 4 != 0 : rng() % 4 == 0) {
          std::string k = RandomKey(rng, kind);
          const std::uint32_t r = 1 + rng() % 300000;
          idx.Insert(tag, k, r);
          model.insert({k, r});
        } else if (!model.empty()) {
          // Removes a random existing pair, so removals hit every part of the tree, not just its
          // ends.
          auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
          EXPECT_TRUE(idx.Remove(tag, it->first, it->second));
          model.erase(it);
        }
      }
      // Removing a key that is not there reports false rather than throwing.
      EXPECT_FALSE(idx.Remove(tag, std::string(kind.key_len, '\x7F'), 1));
      idx.EndUpdate();
      // The full comparison runs after every batch, so a fault is caught near the batch that made
      // it.
      ExpectMatchesModel(idx, tag, model, rng);
    }
    // Updates to tag 1 must not disturb the other tag in the same file.
    EXPECT_EQ(idx.CheckTree(0), std::vector<std::string>{});
  }
}

// 100k keys: a tree of at least three levels; emptied, it is one empty root leaf,
// its pages are on the free list and the next inserts take them back.
TEST_F(CdxTest, LargeTreeGrowsEmptiesAndReusesPages) {
  const std::string p = Path("big.cdx");
  CdxIndex::Create(p, {{"MYINDEX", "STR(MyIndex,10)", "", 10, false, false, ' '}});
  CdxIndex idx(OpenFile(p));
  // The root offset is read from the raw tag header before any insert, so it can be checked again
  // after the tree has grown.
  const std::uint32_t root_at_create = Le32(ReadAll(p), idx.tags()[0].header_offset);
  std::mt19937 rng(7);
  Model model;
  ASSERT_TRUE(idx.BeginUpdate(1, 0));
  while (model.size() < 100000) {
    char buf[16];
    // Right-aligned decimal in 10 characters makes string order equal numeric order. Values below
    // 10^7 always fit, and repeated values give equal keys with different records.
    std::snprintf(buf, sizeof buf, "%10u", static_cast<unsigned>(rng() % 10000000));
    // Records are numbered by model size, so every insert adds a new pair and the loop runs
    // exactly 100000 times.
    const std::uint32_t r = static_cast<std::uint32_t>(model.size() + 1);
    idx.Insert(0, buf, r);
    model.insert({buf, r});
  }
  idx.EndUpdate();
  ExpectMatchesModel(idx, 0, model, rng);
  const std::uint32_t header = idx.tags()[0].header_offset;
  EXPECT_GE(Depth(ReadAll(p), header, 10), 3);
  // Splits of the root must leave the root at the offset the tag header already names.
  EXPECT_EQ(Le32(ReadAll(p), header), root_at_create) << "the root page moved";

  // Perl XBase reads the same order.
  if (access("/usr/bin/index_dump", X_OK) != 0) {
    // The cross-check is optional; the rest of the test runs without the tool.
    std::cout << "index_dump (libdbd-xbase-perl) missing: cross-check skipped\n";
  } else {
    const std::string out = Path("dump.txt");
    ASSERT_EQ(std::system(("/usr/bin/index_dump -type=char " + p + " MYINDEX > " + out).c_str()),
              0);
    std::ifstream in(out);
    std::string line;
    auto it = model.begin();
    std::size_t n = 0;
    while (std::getline(in, line) && it != model.end()) {
      // Each dump line ends in a space and the record number, so the last space separates key from
      // record.
      const auto sp = line.rfind(' ');
      ASSERT_NE(sp, std::string::npos);
      std::string want = it->first;
      want.erase(want.find_last_not_of(' ') + 1);  // printed without trailing blanks
      ASSERT_EQ(line.substr(0, sp), want) << "line " << n;
      ASSERT_EQ(std::stoul(line.substr(sp + 1)), it->second) << "line " << n;
      ++it;
      ++n;
    }
    EXPECT_EQ(n, model.size());
  }

  // The file size at its fullest is the reference for page reuse below.
  const auto size_full = fs::file_size(p);
  ASSERT_TRUE(idx.BeginUpdate(1, 0));
  for (const auto& [k, r] : model) ASSERT_TRUE(idx.Remove(0, k, r));
  idx.EndUpdate();
  model.clear();
  ExpectMatchesModel(idx, 0, model, rng);
  auto bytes = ReadAll(p);
  EXPECT_EQ(Depth(bytes, header, 10), 1);
  // The word at file offset 4 is taken as the head of the free page list; emptying the tree must
  // put pages there.
  EXPECT_NE(Le32(bytes, 4), 0u) << "free list empty";

  ASSERT_TRUE(idx.BeginUpdate(1, 0));
  // 5000 keys need fewer pages than the 100000 just removed, so every page can come from the free
  // list and the file must not grow.
  for (std::uint32_t r = 1; r <= 5000; ++r) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%10u", r * 7);
    idx.Insert(0, buf, r);
    model.insert({buf, r});
  }
  idx.EndUpdate();
  ExpectMatchesModel(idx, 0, model, rng);
  EXPECT_EQ(fs::file_size(p), size_full) << "pages were appended instead of reused";
}

TEST_F(CdxTest, UniqueTagKeepsFirstRecordOfAKey) {
  const std::string p = Path("u.cdx");
  CdxIndex::Create(p, {{"U", "code", "", 4, true, false, ' '}});
  CdxIndex idx(OpenFile(p));
  ASSERT_TRUE(idx.tags()[0].unique);
  ASSERT_TRUE(idx.BeginUpdate(1, 0));
  // On a unique tag, the first record inserted for a key stays. Record 5 is kept even though
  // record 2, inserted next, would sort before it, and the second insert does not throw.
  idx.Insert(0, "AAAA", 5);
  idx.Insert(0, "AAAA", 2);
  idx.Insert(0, "BBBB", 2);
  idx.EndUpdate();
  const auto all = WalkForward(idx, 0, 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].recno, 5u);
  EXPECT_EQ(idx.CheckTree(0), std::vector<std::string>{});
}

TEST_F(CdxTest, CreateStoresTagsSortedWithExpressions) {
  const std::string p = Path("c.cdx");
  std::vector<CdxNewTag> tags;
  // Names are given in descending order so Create must sort them. Names above 9 are a letter, the
  // number and "_456789": 10 gives "K10_456789", exactly 10 characters.
  for (int i = 60; i > 0; --i) {  // more names than one tag-list leaf holds
    const std::string name =
        i <= 9 ? "tag" + std::to_string(i)
               : std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i) + "_456789";
    tags.push_back({name, "f" + std::to_string(i), i % 2 ? "x>1" : "", 10, false, i == 3, ' '});
  }
  CdxIndex::Create(p, tags);
  // The tag list is itself a tree whose header is at file offset 0 with 10-byte keys; 60 names
  // make it two levels deep.
  EXPECT_EQ(Depth(ReadAll(p), 0, 10), 2);
  CdxIndex idx(OpenFile(p));
  ASSERT_EQ(idx.tags().size(), 60u);
  EXPECT_TRUE(
      std::is_sorted(idx.tags().begin(), idx.tags().end(),
                     [](const CdxTagInfo& a, const CdxTagInfo& b) { return a.name < b.name; }));
  // Looking up "TAG3" finds the tag created as "tag3".
  const int t3 = idx.FindTag("TAG3");
  ASSERT_GE(t3, 0);
  EXPECT_EQ(idx.tags()[t3].key_expr, "f3");
  EXPECT_EQ(idx.tags()[t3].for_expr, "x>1");
  EXPECT_TRUE(idx.tags()[t3].descending);
  // Even-numbered tags were given no filter, so their filter expression reads back empty.
  EXPECT_EQ(idx.tags()[idx.FindTag("tag4")].for_expr, "");

  const struct {
    const char* name;
    std::vector<CdxNewTag> tags;
  } rejected[] = {
      {"long name", {{"ABCDEFGHIJK", "x", "", 10, false, false, ' '}}},
      {"twice", {{"A", "x", "", 10, false, false, ' '}, {"a", "y", "", 10, false, false, ' '}}},
      {"key too long", {{"A", "x", "", 241, false, false, ' '}}},
      {"no expression", {{"A", "", "", 10, false, false, ' '}}},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.name);
    // Each case is refused with Error: an 11-character name, two names that differ only in case, a
    // key length of 241, and an empty key expression.
    EXPECT_THROW(CdxIndex::Create(Path("bad.cdx"), c.tags), Error);
  }
}

TEST_F(CdxTest, UpdatesNeedTheBracketAndRightKeys) {
  const std::string p = Path("k.cdx");
  CdxIndex::Create(p, {{"T", "x", "", 6, false, false, ' '}});
  CdxIndex idx(OpenFile(p));
  // An insert before BeginUpdate is refused with kErrLockRequired rather than written.
  try {
    idx.Insert(0, "ABCDEF", 1);
    FAIL() << "insert outside the bracket";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kErrLockRequired);
  }
  ASSERT_TRUE(idx.BeginUpdate(1, 0));
  // Inside the bracket, a key shorter than the tag's length, record 0 and a tag index past the
  // last tag are each refused.
  EXPECT_THROW(idx.Insert(0, "ABC", 1), Error);
  EXPECT_THROW(idx.Insert(0, "ABCDEF", 0), Error);
  EXPECT_THROW(idx.Insert(5, "ABCDEF", 1), Error);
  idx.EndUpdate();
}

// Pages of other producers are rewritten in our layout when touched: VFP-made
// leaves with 2-byte entries, and a full one that no longer fits once re-encoded.
TEST_F(CdxTest, WritesIntoForeignPages) {
  {
    const std::string p = Path("dense.cdx");
    CdxIndex::Create(p, {{"T", "n", "", 4, false, false, '\0'}});
    auto bytes = ReadAll(p);
    // 1536 is the header of the only tag. A new tag's root is a leaf, and it is overwritten below
    // with a hand-built leaf.
    const std::uint32_t leaf = Le32(bytes, 1536);
    // 81 keys of 4 distinct bytes, 2-byte entries (10/3/3 bits): 486 of 488 bytes.
    const int n = 81;
    std::fill(bytes.begin() + leaf, bytes.begin() + leaf + 512, 0);
    // Attribute 3 sets both the root bit 0x01 and the leaf bit 0x02. Byte 2 is the low byte of the
    // entry count, and both siblings are 0xFFFFFFFF, meaning none.
    bytes[leaf] = 3;
    bytes[leaf + 2] = n;
    PutLe32(bytes, leaf + 4, 0xFFFFFFFF);
    PutLe32(bytes, leaf + 8, 0xFFFFFFFF);
    // Byte 12 holds the free space: 488 - 81 * 6 = 2 bytes.
    bytes[leaf + 12] = 488 - n * 6;
    // Bytes 14 to 23 describe the packed entries: record mask, duplicate and trailing masks, their
    // bit widths 10/3/3, and 2 bytes per entry.
    PutLe32(bytes, leaf + 14, 0x3FF);
    bytes[leaf + 18] = 7;
    bytes[leaf + 19] = 7;
    bytes[leaf + 20] = 10;
    bytes[leaf + 21] = 3;
    bytes[leaf + 22] = 3;
    bytes[leaf + 23] = 2;
    Model model;
    for (int i = 0; i < n; ++i) {
      // Keys differ in their first byte, so no key shares a prefix with the one before it and a
      // duplicate count of 0 is correct.
      const std::string key = {static_cast<char>(i + 1), 0x55, 0x66, 0x77};
      bytes[leaf + 24 + 2 * i] = static_cast<unsigned char>(i + 1);  // recno, dup 0, trail 0
      // Key bytes fill the page from its end downward, the first key in the last 4 bytes.
      std::memcpy(&bytes[leaf + 512 - 4 * (i + 1)], key.data(), 4);
      model.insert({key, static_cast<std::uint32_t>(i + 1)});
    }
    WriteAll(p, bytes);
    CdxIndex idx(OpenFile(p));
    idx.SetFill(0, '\0');
    std::mt19937 rng(1);
    ExpectMatchesModel(idx, 0, model, rng);
    ASSERT_TRUE(idx.BeginUpdate(1, 0));
    // Removing one entry makes the page be re-encoded in this program's layout.
    ASSERT_TRUE(idx.Remove(0, model.begin()->first, model.begin()->second));
    idx.EndUpdate();
    model.erase(model.begin());
    ExpectMatchesModel(idx, 0, model, rng);
    // Depth 2 shows that even with one entry fewer, the re-encoded page no longer fit one leaf and
    // the tree gained a level.
    EXPECT_EQ(Depth(ReadAll(p), 1536, 4), 2);
  }
  // Only this second half needs the fixture; the hand-built case above has already run.
  if (testing::SharedFixtures().empty()) GTEST_SKIP() << "shared fixtures absent";
  const std::string p = CopyFixture("infused-dbf/calls.CDX");
  CdxIndex idx(OpenFile(p));
  const int tag = idx.FindTag("CALL_ID");
  idx.SetFill(tag, '\0');
  Model model;
  for (const auto& e : WalkForward(idx, tag, 1000)) model.insert({e.key, e.recno});
  ASSERT_EQ(model.size(), 16u);
  std::mt19937 rng(3);
  ASSERT_TRUE(idx.BeginUpdate(5, 10));
  for (std::uint32_t r = 17; r <= 400; ++r) {
    // Keys begin with 0x80 and carry the record in their last two bytes, so all 384 are distinct.
    const std::string key = {'\x80', 0, static_cast<char>(r >> 8), static_cast<char>(r)};
    idx.Insert(tag, key, r);
    model.insert({key, r});
  }
  ASSERT_TRUE(idx.Remove(tag, model.begin()->first, model.begin()->second));
  model.erase(model.begin());
  idx.EndUpdate();
  ExpectMatchesModel(idx, tag, model, rng);
  // The file's other tag must stay sound after these writes.
  EXPECT_EQ(idx.CheckTree(idx.FindTag("CONTACT_ID")), std::vector<std::string>{});
}

// --- shared use -------------------------------------------------------------

TEST_F(CdxTest, SecondHandleSeesChangesAndIsLockedOut) {
  const std::string p = Path("s.cdx");
  CdxIndex::Create(p, {{"T", "x", "", 10, false, false, ' '}});
  // Two handles on one file stand in for two users; only one may update at a time.
  CdxIndex a(OpenFile(p));
  CdxIndex b(OpenFile(p));
  ASSERT_TRUE(a.BeginUpdate(1, 0));
  // Keys run from "KEY1001   " to "KEY1300   ", each 10 bytes with three trailing blanks.
  for (std::uint32_t r = 1; r <= 300; ++r) a.Insert(0, "KEY" + std::to_string(1000 + r) + "   ", r);
  a.EndUpdate();
  CdxEntry e;
  ASSERT_TRUE(b.Last(0, &e));  // b caches the pages now
  EXPECT_EQ(e.recno, 300u);

  ASSERT_TRUE(a.BeginUpdate(1, 0));
  // While a holds the update, b cannot start one and is told so by false.
  EXPECT_FALSE(b.BeginUpdate(2, 1));
  try {
    b.First(0, &e);  // a reader waits a bounded time, then gives up
    FAIL() << "read during another update";
  } catch (const Error& err) {
    EXPECT_EQ(err.code(), kErrLock);
  }
  a.Insert(0, "ZZZ       ", 301);
  ASSERT_TRUE(a.Remove(0, "KEY1001   ", 1));
  // The writer sees its own changes before EndUpdate.
  ASSERT_TRUE(a.Last(0, &e));  // the writer reads its own update
  EXPECT_EQ(e.recno, 301u);
  a.EndUpdate();

  // After a's bracket ends, b's reads show a's changes. The new last is ZZZ (record 301), and the
  // first is record 2 because KEY1001 was removed.
  ASSERT_TRUE(b.Last(0, &e));
  EXPECT_EQ(e.recno, 301u);
  ASSERT_TRUE(b.First(0, &e));
  EXPECT_EQ(e.recno, 2u);
  ASSERT_TRUE(b.BeginUpdate(1, 0));
  // "AAA" sorts before every KEY entry, so a must now see record 302 first.
  b.Insert(0, "AAA       ", 302);
  b.EndUpdate();
  ASSERT_TRUE(a.First(0, &e));
  EXPECT_EQ(e.recno, 302u);
  EXPECT_EQ(a.CheckTree(0), std::vector<std::string>{});
}

// Long keys: an interior page holds two entries. Inserts that keep arriving at
// one place (blank keys in record order, as an empty title field gives) among
// others must not leave one-entry pages behind and make the tree grow a level
// every few splits.
TEST_F(CdxTest, TreeOfLongKeysStaysLow) {
  const std::string p = Path("long.cdx");
  CdxIndex::Create(p, {{"TITLE", "PAGETITLE", "", 200, false, false, ' '}});
  CdxIndex idx(OpenFile(p));
  Model model;
  ASSERT_TRUE(idx.BeginUpdate(1, 0));
  for (std::uint32_t r = 1; r <= 6000; ++r) {
    // Two records in three get an all-blank key. Blanks sort before "A title", so these inserts
    // keep landing at the end of the blank run, ahead of every title.
    std::string k = r % 3 ? "" : "A title " + std::to_string(r);
    k.resize(200, ' ');
    idx.Insert(0, k, r);
    model.insert({k, r});
  }
  idx.EndUpdate();
  std::mt19937 rng(3);
  ExpectMatchesModel(idx, 0, model, rng);
  // 11 levels; 19 when overflowing pages split without first handing entries to
  // their left sibling.
  EXPECT_LE(Depth(ReadAll(p), idx.tags()[0].header_offset, 200), 12);
}

// Another program that writes without bumping the change counter (and without
// growing the file) must not make an update of ours write from cached pages.
TEST_F(CdxTest, UpdatesNoticeWritersThatLeaveTheCounter) {
  // Pads to 10 characters with blanks; every key passed here is at most 10 long.
  auto key = [](const std::string& k) { return k + std::string(10 - k.size(), ' '); };
  // KEY1001 (record 1) to KEY1300 (record 300), inserted from the top down so
  // that the leaves keep room; `a` then holds every page in its cache.
  auto build = [&](const std::string& p, CdxIndex& a, Model& model) {
    ASSERT_TRUE(a.BeginUpdate(1, 0));
    for (std::uint32_t r = 300; r >= 1; --r) {
      a.Insert(0, key("KEY" + std::to_string(1000 + r)), r);
      model.insert({key("KEY" + std::to_string(1000 + r)), r});
    }
    a.EndUpdate();
    std::mt19937 rng(5);
    ExpectMatchesModel(a, 0, model, rng);
    const auto bytes = ReadAll(p);
    // The root must not be a leaf, so a has parent pages cached that can go stale.
    ASSERT_EQ(bytes[Le32(bytes, a.tags()[0].header_offset)] & 0x02, 0) << "one leaf only";
  };
  // Writes `image` back over the file, keeping the change counter the file has.
  auto restore_all_but_counter = [&](const std::string& p, std::vector<unsigned char> image) {
    const auto now = ReadAll(p);
    ASSERT_EQ(now.size(), image.size()) << "the change grew the file";
    // Bytes 8 to 11 are treated as the change counter. The current value is kept, so the handle
    // that wrote last sees no change.
    std::copy(now.begin() + 8, now.begin() + 12, image.begin() + 8);
    WriteAll(p, image);
  };
  struct Case {
    const char* name;
    // The other program's change, then ours; each also changes the model.
    std::function<void(CdxIndex&, Model&)> theirs, ours;
  };
  const Case cases[] = {
      {"both insert into one leaf",
       [&](CdxIndex& b, Model& m) {
         // Both inserts go into the leaf that holds KEY1100, so a must reread that leaf or it
         // would write over b's entry.
         b.Insert(0, key("KEY1100A"), 1001);
         m.insert({key("KEY1100A"), 1001});
       },
       [&](CdxIndex& a, Model& m) {
         a.Insert(0, key("KEY1100B"), 1002);
         m.insert({key("KEY1100B"), 1002});
       }},
      {"both remove one entry",
       [&](CdxIndex& b, Model& m) {
         EXPECT_TRUE(b.Remove(0, key("KEY1200"), 200));
         m.erase({key("KEY1200"), 200});
       },
       [&](CdxIndex& a, Model& m) {
         // The entry b removed must already be gone for a, so a's remove reports false; a
         // neighbour in the same leaf is then removed.
         EXPECT_FALSE(a.Remove(0, key("KEY1200"), 200));
         EXPECT_TRUE(a.Remove(0, key("KEY1201"), 201));
         m.erase({key("KEY1201"), 201});
       }},
  };
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Path("stale.cdx");
    CdxIndex::Create(p, {{"T", "x", "", 10, false, false, ' '}});
    CdxIndex a(OpenFile(p));
    Model model;
    build(p, a, model);
    const auto before = ReadAll(p);
    {
      // b lives in its own scope so its handle is closed before a resumes.
      CdxIndex b(OpenFile(p));
      ASSERT_TRUE(b.BeginUpdate(1, 0));
      c.theirs(b, model);
      b.EndUpdate();
    }
    ASSERT_EQ(ReadAll(p).size(), before.size()) << "their change grew the file";
    // Writing the old counter back directly hides b's change from any check of the counter.
    ASSERT_TRUE(OpenFile(p).WriteAt(8, &before[8], 4));  // the counter as `a` knows it
    ASSERT_TRUE(a.BeginUpdate(1, 0));
    c.ours(a, model);
    a.EndUpdate();
    ExpectMatchesModel(a, 0, model, rng);
    // A fresh handle has no cache, so it shows what actually reached the file.
    CdxIndex fresh(OpenFile(p));
    ExpectMatchesModel(fresh, 0, model, rng);
  }

  // Their change makes a leaf's greatest key larger while the leaf to its right
  // stays as it was: our cached parent still sends a key below that greatest
  // key to the right leaf. Made here by removing the greatest key of the
  // leftmost leaf through `a` and then putting the file back as it was.
  SCOPED_TRACE("a leaf grows at its end under a cached parent");
  const std::string p = Path("edge.cdx");
  CdxIndex::Create(p, {{"T", "x", "", 10, false, false, ' '}});
  CdxIndex a(OpenFile(p));
  Model model;
  build(p, a, model);
  const auto image = ReadAll(p);
  const std::uint32_t root = Le32(image, a.tags()[0].header_offset);
  // The first separator of the root holds the record of the leftmost leaf's greatest key, right
  // after its 10 key bytes.
  const std::uint32_t g1 = Be32(image, root + 12 + 10);  // record of the leftmost leaf's greatest
  ASSERT_GT(g1, 1u);
  ASSERT_TRUE(a.BeginUpdate(1, 0));
  ASSERT_TRUE(a.Remove(0, key("KEY" + std::to_string(1000 + g1)), g1));
  a.EndUpdate();
  // The file is back to the image in which that leaf still ends with g1, while the counter matches
  // a's own last update.
  restore_all_but_counter(p, image);
  // If g1 were 150, this key would be "KEY1149M  ": after KEY1149 and before KEY1150, so it
  // belongs in the leftmost leaf.
  const std::string below = key("KEY" + std::to_string(1000 + g1 - 1) + "M");
  ASSERT_TRUE(a.BeginUpdate(1, 0));
  a.Insert(0, below, 1001);
  a.EndUpdate();
  model.insert({below, 1001});
  ExpectMatchesModel(a, 0, model, rng);
  CdxIndex fresh(OpenFile(p));
  ExpectMatchesModel(fresh, 0, model, rng);
}

TEST_F(CdxTest, NullableAndCollatedTagsAreReadOnly) {
  const std::string p = Path("n.cdx");
  CdxIndex::Create(p,
                   {{"N", "x", "", 5, false, false, '\0'}, {"G", "y", "", 4, false, false, ' '}});
  // Header offsets are read through a short-lived handle, closed before the raw bytes are edited.
  std::uint32_t hn, hg;
  {
    CdxIndex idx(OpenFile(p));
    hn = idx.tags()[idx.FindTag("N")].header_offset;
    hg = idx.tags()[idx.FindTag("G")].header_offset;
  }
  auto bytes = ReadAll(p);
  // Setting bit 0x02 at header byte 14 makes the tag read back as nullable.
  bytes[hn + 14] |= 0x02;
  // A collation name at header byte 494 makes the tag read back with that collation.
  std::memcpy(&bytes[hg + 494], "GENERAL", 7);
  WriteAll(p, bytes);
  CdxIndex idx(OpenFile(p));
  const int n = idx.FindTag("N"), g = idx.FindTag("G");
  EXPECT_TRUE(idx.tags()[n].nullable);
  EXPECT_EQ(idx.tags()[g].collation, "GENERAL");
  ASSERT_TRUE(idx.BeginUpdate(1, 0));
  for (const auto& [tag, key] : {std::pair{n, std::string(5, '\0')}, {g, std::string("ABCD")}}) {
    try {
      idx.Insert(tag, key, 1);
      ADD_FAILURE() << "insert into a read-only tag";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), kErrIndexUnsupported);
    }
  }
  idx.EndUpdate();
  // The file must be byte for byte as written, so neither the refused inserts nor the bracket
  // around them changed anything.
  EXPECT_EQ(ReadAll(p), bytes);
}

// --- damage -----------------------------------------------------------------

// Builds a two-level tree in `p` and returns its bytes.
std::vector<unsigned char> TwoLevelTree(const std::string& p) {
  CdxIndex::Create(p, {{"T", "x", "", 10, false, false, ' '}});
  // A free function cannot use the fixture's OpenFile, so the file is opened directly without an
  // error out-parameter.
  CdxIndex idx(OsFile::Open(p, true, nullptr));
  EXPECT_TRUE(idx.BeginUpdate(1, 0));
  for (std::uint32_t r = 1; r <= 200; ++r) {
    char buf[16];
    // "K" plus nine zero-padded digits, e.g. "K000000001", is exactly the 10-byte key length.
    std::snprintf(buf, sizeof buf, "K%09u", r);
    idx.Insert(0, buf, r);
  }
  idx.EndUpdate();
  auto b = ReadAll(p);
  EXPECT_EQ(Depth(b, idx.tags()[0].header_offset, 10), 2);
  return b;
}

TEST_F(CdxTest, DamagedFilesRaiseErrorsWithoutHangOrWrite) {
  const std::string good = Path("good.cdx");
  const auto base = TwoLevelTree(good);
  const std::uint32_t header = 1536;  // the only tag's header
  const std::uint32_t root = LeftmostAt(base, header, 10, 1);
  const std::uint32_t leaf = LeftmostAt(base, header, 10, 2);
  // The child of the root's last entry: 18-byte entries (10 key, 4 record, 4 child) with the child
  // 14 bytes in. A count of 5 gives root + 12 + 72 + 14.
  const std::uint32_t last_leaf = Be32(base, root + 12 + (base[root + 2] - 1) * 18 + 14);
  struct Case {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> damage;
  };
  const Case cases[] = {
      {"truncated", [](auto& b) { b.resize(700); }},
      {"truncated tag", [](auto& b) { b.resize(2000); }},
      {"child out of range", [&](auto& b) { PutBe32(b, root + 12 + 10 + 4, 0x7FFFFE00); }},
      {"child not aligned", [&](auto& b) { PutBe32(b, root + 12 + 10 + 4, leaf + 3); }},
      {"child is the root", [&](auto& b) { PutBe32(b, root + 12 + 10 + 4, root); }},
      {"sibling loop", [&](auto& b) { PutLe32(b, last_leaf + 8, leaf); }},
      {"leaf count too large",
       [&](auto& b) {
         b[leaf + 2] = 0xF4;
         b[leaf + 3] = 0x01;
       }},
      {"interior count too large", [&](auto& b) { b[root + 2] = 200; }},
      {"key longer than page",
       [&](auto& b) {
         // Duplicate and trailing widths of 8 bits each allow counts beyond a 10-byte key.
         b[leaf + 21] = 8;
         b[leaf + 22] = 8;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Path("bad.cdx");
    auto bytes = base;
    c.damage(bytes);
    WriteAll(p, bytes);
    bool raised = false;
    try {
      // Opening may already fail. That error is caught at the outer level and must name the file's
      // path.
      CdxIndex idx(OsFile::Open(p, true, nullptr));
      // Every damage kind must be reported by the structural check.
      EXPECT_FALSE(idx.CheckTree(0).empty());
      try {
        WalkForward(idx, 0, 1000);
        WalkBackward(idx, 0, 1000);
        CdxEntry e;
        idx.SeekGE(0, "K000000150", 0, &e);
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), kErrIndexDamaged) << e.what();
        raised = true;
      }
      // If an update can start, operations reaching the damage must throw kErrIndexDamaged, and
      // the bracket must then refuse any further insert.
      if (idx.BeginUpdate(1, 0)) {
        try {
          // Removes and inserts that reach the damage must not write.
          for (std::uint32_t r = 1; r <= 200; r += 7) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "K%09u", r);
            idx.Remove(0, buf, r);
            idx.Insert(0, "A" + std::string(buf + 1), r);
            idx.Insert(0, "Z" + std::string(buf + 1), r);
            idx.Insert(0, "Z" + std::string(buf + 1), r + 1000);
          }
        } catch (const Error& e) {
          raised = true;
          EXPECT_EQ(e.code(), kErrIndexDamaged) << e.what();
          EXPECT_THROW(idx.Insert(0, "NEXT      ", 1), Error);
        }
        idx.EndUpdate();
      }
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), kErrIndexDamaged) << e.what();
      EXPECT_NE(std::string(e.what()).find(p), std::string::npos);
      raised = true;
    }
    // Each case must raise an error somewhere: on open, while reading or while updating.
    EXPECT_TRUE(raised);
  }
}

// A write that fails part way (here: the file may not grow) leaves the pages
// already written consistent, because new pages are written before the pages
// that point at them; the bracket then refuses further writes.
TEST_F(CdxTest, FailedAppendLeavesTreeSound) {
  const std::string p = Path("f.cdx");
  CdxIndex::Create(p, {{"T", "x", "", 10, false, false, ' '}});
  CdxIndex idx(OpenFile(p));
  Model model;
  ASSERT_TRUE(idx.BeginUpdate(1, 0));
  for (std::uint32_t r = 1; r <= 2000; ++r) {
    char buf[16];
    // Even numbers, zero-padded, leave a gap after each key for the odd keys inserted below.
    std::snprintf(buf, sizeof buf, "%010u", r * 2);
    idx.Insert(0, buf, r);
    model.insert({buf, r});
  }
  idx.EndUpdate();
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Ignoring SIGXFSZ turns a write past the limit into a failed write instead of ending the
  // process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit lim = old_limit;
  // The soft limit is set to the current size, so any page that must be appended fails.
  lim.rlim_cur = fs::file_size(p);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  int code = 0;
  ASSERT_TRUE(idx.BeginUpdate(1, 0));
  try {
    for (std::uint32_t r = 1; r <= 2000; ++r) {  // fills pages until one must split
      char buf[16];
      std::snprintf(buf, sizeof buf, "%010u", r * 2 + 1);
      // The model is updated only after Insert returns, so the insert that fails is not in it. The
      // reopened index must hold exactly the inserts that finished.
      idx.Insert(0, buf, 5000 + r);
      model.insert({buf, 5000 + r});
    }
  } catch (const Error& e) {
    code = e.code();
  }
  EXPECT_THROW(idx.Insert(0, "X         ", 1), Error);
  idx.EndUpdate();
  // Limits and signal handling are restored before the file is reopened and compared.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(code, kErrWrite);
  CdxIndex again(OpenFile(p));
  std::mt19937 rng(5);
  ExpectMatchesModel(again, 0, model, rng);
}

// A free list whose head is a page in use (or a loop, or another program's list)
// is left alone: the update appends pages instead of overwriting the tree.
TEST_F(CdxTest, FreeListIntoTheTreeIsNotFollowed) {
  const std::string p = Path("fl.cdx");
  auto bytes = TwoLevelTree(p);
  const std::uint32_t leaf = LeftmostAt(bytes, 1536, 10, 2);
  // Points the free-list head at the leftmost leaf, a page the tree is using.
  PutLe32(bytes, 4, leaf);
  WriteAll(p, bytes);
  CdxIndex idx(OpenFile(p));
  Model model;
  for (const auto& e : WalkForward(idx, 0, 1000)) model.insert({e.key, e.recno});
  ASSERT_TRUE(idx.BeginUpdate(1, 0));
  for (std::uint32_t r = 1; r <= 300; ++r) {
    // "A" keys sort before every "K" key, so the inserts reach the leftmost leaf, the page the
    // damaged free list names.
    const std::string key = "A" + std::to_string(100000 + r) + "   ";
    idx.Insert(0, key, r);
    model.insert({key, r});
  }
  idx.EndUpdate();
  // The file must grow, showing that new pages were appended instead of taken from the free list.
  EXPECT_GT(fs::file_size(p), bytes.size());
  // Any fault reported may only concern the free page list.
  for (const auto& f : idx.CheckTree(0))
    EXPECT_NE(f.find("free page list"), std::string::npos) << f;
  const auto all = WalkForward(idx, 0, 1000);
  ASSERT_EQ(all.size(), model.size());
  EXPECT_TRUE(std::equal(
      all.begin(), all.end(), model.begin(),
      [](const CdxEntry& a, const auto& m) { return a.key == m.first && a.recno == m.second; }));
}

// Faults that navigation passes over but the structural check names.
TEST_F(CdxTest, CheckTreeNamesEachFault) {
  const auto base = TwoLevelTree(Path("good.cdx"));
  const std::uint32_t header = 1536;
  const std::uint32_t root = LeftmostAt(base, header, 10, 1);
  const std::uint32_t leaf = LeftmostAt(base, header, 10, 2);
  struct Case {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> damage;
    const char* expected;
  };
  const Case cases[] = {
      {"separator", [&](auto& b) { PutBe32(b, root + 12 + 10, 9999); }, "parent separator"},
      {"order", [&](auto& b) { b[leaf + 502] = 'Z'; }, "out of order"},
      {"free figure", [&](auto& b) { b[leaf + 12] ^= 1; }, "free space figure"},
      {"root mark", [&](auto& b) { b[root] &= 0xFE; }, "root mark"},
      {"masks", [&](auto& b) { b[leaf + 18] = 0x3F; }, "masks"},
      {"sibling", [&](auto& b) { PutLe32(b, leaf + 4, leaf); }, "left sibling"},
      {"on free list", [&](auto& b) { PutLe32(b, 4, leaf); }, "free page list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Path("bad.cdx");
    auto bytes = base;
    c.damage(bytes);
    WriteAll(p, bytes);
    CdxIndex idx(OpenFile(p));
    const auto faults = idx.CheckTree(0);
    std::string all;
    // All faults are joined into one text so the failure message shows what was found.
    for (const auto& f : faults) all += f + "\n";
    EXPECT_NE(all.find(c.expected), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace table
