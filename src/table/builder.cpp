/*
 * Creates tables with their memo file and compound index, rebuilds an index from a table, and
 * checks an index against its table. CreateTable makes the files and passes each row to AppendRow,
 * which fills a blank record, stores memo text, appends the record and then enters it in the
 * index. RebuildIndex takes the whole-table lock and the index update lock, builds a fresh index
 * in a scratch file from the old tags' definitions, and copies its bytes over the old index in
 * place with the change counter advanced. CheckIndex walks every tag, comparing its entries with
 * the keys the records yield, and returns the faults as text.
 */
#include "table/builder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "table/cdx.h"
#include "table/error.h"
#include "table/expr.h"
#include "table/field.h"
#include "table/index_set.h"
#include "table/journal.h"
#include "table/memo_file.h"

namespace table {

// Values fill fields in order; when there are fewer values than fields, the remaining fields keep
// what BlankRecord gave them. The function returns the record number that AppendRecord assigns.
std::uint32_t AppendRow(DbfFile& dbf, MemoFile* memo, IndexSet* index, const RowSpec& row) {
  const auto& fields = dbf.fields();
  if (row.values.size() > fields.size()) {
    throw Error(kErrField, "Row has more values than the table has fields");
  }
  std::string rec = dbf.BlankRecord();
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    const DbfField& f = fields[i];
    const std::string& v = row.values[i];
    if (f.IsMemo()) {
      if (!memo) throw Error(kErrField, "No memo file for field " + f.name);
      PutMemoBlock(f, memo->Write(0, v, 1, 5, 100), &rec);
    } else if (!PutText(f, v, &rec)) {
      throw Error(kErrField, "Value does not fit field: " + f.name + ": " + v);
    }
  }
  // A row marked deleted is still appended and indexed; only its first byte differs.
  if (row.deleted) rec[0] = '*';
  std::uint32_t n = 0;
  auto write = [&]() { n = dbf.AppendRecord(rec, 5, 100); };
  if (index) {
    // The record number is known only once appended; the index takes it after.
    write();
    index->Update(n, {}, rec, false, 5, 100, [] {});
  } else {
    write();
  }
  return n;
}

void CreateTable(const std::string& posix_dbf, const std::vector<DbfFieldSpec>& fields,
                 const std::vector<TagSpec>& tags, const std::vector<RowSpec>& rows,
                 std::uint8_t code_page) {
  DbfFile::Create(posix_dbf, fields, !tags.empty(), code_page);
  std::string base = posix_dbf;
  std::size_t dot = base.rfind('.');
  std::size_t slash = base.rfind('/');
  // The extension is stripped only when the dot falls after the last slash. "/d/t.dbf" gives
  // "/d/t", while "/d/a.b/t" stays whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  auto dbf = DbfFile::Open(posix_dbf, true);
  std::unique_ptr<MemoFile> memo;
  if (dbf->has_memo_fields()) {
    MemoFile::Create(base + ".FPT", 64);
    memo = MemoFile::Open(base + ".FPT", true);
  }
  std::unique_ptr<IndexSet> index;
  if (!tags.empty()) {
    std::vector<CdxNewTag> nt;
    for (const auto& t : tags) {
      auto e = Expr::Parse(t.key_expr, *dbf);
      // The FOR expression is parsed only to check that it is logical; the tag keeps its text.
      if (!t.for_expr.empty()) {
        auto fe = Expr::Parse(t.for_expr, *dbf);
        if (fe->result_type() != 'L') {
          throw Error(kErrExpression, "FOR expression is not logical: " + t.for_expr);
        }
      }
      CdxNewTag n;
      n.name = t.name;
      n.key_expr = t.key_expr;
      n.for_expr = t.for_expr;
      n.key_len = e->key_len();
      n.unique = t.unique;
      n.descending = t.descending;
      // Character keys are padded with blanks, and every other key type is padded with NUL bytes.
      n.fill = e->key_type() == KeyType::kChar ? ' ' : '\0';
      nt.push_back(n);
    }
    CdxIndex::Create(base + ".CDX", nt);
    index = IndexSet::Open(base + ".CDX", *dbf, true);
    if (!index) throw Error(kErrIndexDamaged, "Index support unavailable");
  }
  // Rows are appended only after the index exists, so AppendRow enters each of them.
  for (const auto& r : rows) AppendRow(*dbf, memo.get(), index.get(), r);
}

void RebuildIndex(const std::string& posix_dbf, const std::string& posix_cdx) {
  constexpr int kAttempts = 5, kDelayMs = 100;
  auto dbf = DbfFile::Open(posix_dbf, true);
  if (dbf->is_vfp()) {
    throw Error(kErrIndexUnsupported,
                posix_dbf + ": a Visual FoxPro table, which this program reads but does not write");
  }
  if (!dbf->writable()) throw Error(kErrOpen, posix_dbf + ": the table file cannot be written");
  // The whole-table range: every record lock and the header lock of either layout.
  constexpr std::uint64_t kTableFrom = 0x40000000, kTableLen = 0x3FFFFFFF;
  if (!TryLockWithRetry(dbf->file(), kTableFrom, kTableLen, false, kAttempts, kDelayMs)) {
    throw Error(kErrLock, posix_dbf +
                              ": another program holds a lock on the table; reindex needs the "
                              "table to itself");
  }
  // The guard releases the table lock on every exit, throws included. Guards are destroyed in
  // reverse order, so the scratch file is removed first, then the index lock is released, then the
  // table lock.
  struct Unlocker {
    const OsFile& f;
    ~Unlocker() { f.Unlock(kTableFrom, kTableLen); }
  } unlock_table{dbf->file()};

  int err = 0;
  OsFile old_file = OsFile::Open(posix_cdx, true, &err);
  if (!old_file.is_open()) {
    throw Error(kErrOpen, posix_cdx + ": cannot open the index: " + std::strerror(err));
  }
  std::vector<CdxTagInfo> infos;
  {
    // This second handle only reads the tag list and closes at the end of the block; old_file
    // stays open because the new bytes are written through it.
    OsFile reader = OsFile::Open(posix_cdx, false, &err);
    CdxIndex old_index(std::move(reader));
    infos = old_index.tags();
  }
  // Hold the index update lock on the handle that writes the new index.
  if (!TryLockWithRetry(old_file, 0x7FFFFFFE, 1, false, kAttempts, kDelayMs)) {
    throw Error(kErrLock, posix_cdx + ": another program is updating the index");
  }
  struct IndexUnlocker {
    const OsFile& f;
    ~IndexUnlocker() { f.Unlock(0x7FFFFFFE, 1); }
  } unlock_index{old_file};

  std::vector<CdxNewTag> nt;
  for (const auto& info : infos) {
    // Tags with a null flag byte, or with a collation other than MACHINE, are refused before
    // anything is written, so the old index stays as it was.
    if (info.nullable || !(info.collation.empty() || info.collation == "MACHINE")) {
      throw Error(kErrIndexUnsupported,
                  posix_cdx + ": tag " + info.name + " has keys this program does not form");
    }
    auto e = Expr::Parse(info.key_expr, *dbf);
    CdxNewTag n;
    n.name = info.name;
    n.key_expr = info.key_expr;
    n.for_expr = info.for_expr;
    n.key_len = e->key_len();
    n.unique = info.unique;
    n.descending = info.descending;
    n.fill = e->key_type() == KeyType::kChar ? ' ' : '\0';
    nt.push_back(n);
  }
  // For "/d/t.cdx" the scratch file is "/d/t.cdx.rebuild". It is unlinked on every exit, including
  // after a successful copy.
  const std::string scratch = posix_cdx + ".rebuild";
  struct Remover {
    const std::string& p;
    ~Remover() { ::unlink(p.c_str()); }
  } remove_scratch{scratch};
  CdxIndex::Create(scratch, nt);
  {
    auto ix = IndexSet::Open(scratch, *dbf, true);
    // Counted through a handle of its own: the header lock it tries is ours.
    auto reader = DbfFile::Open(posix_dbf, false);
    const std::uint32_t count = reader->RefreshCount(1, 0);
    std::string rec;
    for (int t = 0; t < ix->tag_count(); ++t) {
      // Entries in order, so each goes to the end of the tree and pages fill up.
      std::vector<CdxEntry> entries;
      // The walk stops at the first record that cannot be read, even if count is higher.
      for (std::uint32_t n = 1; n <= count && reader->ReadRecord(n, &rec); ++n) {
        bool inc = false;
        std::string k = ix->KeyOf(t, rec, n, &inc);
        if (inc) entries.push_back({std::move(k), n});
      }
      // Sorting by key and then by record number gives the same order that CheckIndex requires of
      // a tag's entries.
      std::sort(entries.begin(), entries.end(), [](const CdxEntry& a, const CdxEntry& b) {
        return a.key < b.key || (a.key == b.key && a.recno < b.recno);
      });
      if (!ix->cdx().BeginUpdate(1, 0)) throw Error(kErrLock, scratch + ": locked");
      try {
        for (const auto& e : entries) ix->cdx().Insert(t, e.key, e.recno);  // unique: first stays
      } catch (...) {
        // The update is closed before the error propagates, so the scratch index is not left
        // mid-update.
        ix->cdx().EndUpdate();
        throw;
      }
      ix->cdx().EndUpdate();
    }
  }
  // Over the old index in place, from the front, the change counter moved on.
  std::string bytes;
  {
    std::ifstream in(scratch, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The counter in bytes 8 to 11 is read big-endian and written back one higher; old bytes 00 00
  // 00 05 become 00 00 00 06 in the new header. If either header is shorter than 12 bytes, the
  // scratch counter is copied unchanged.
  std::uint8_t old_head[12] = {};
  if (old_file.ReadAt(0, old_head, sizeof old_head) == static_cast<long>(sizeof old_head) &&
      bytes.size() >= 12) {
    std::uint32_t c = static_cast<std::uint32_t>(old_head[8]) << 24 | old_head[9] << 16 |
                      old_head[10] << 8 | old_head[11];
    c += 1;
    for (int i = 0; i < 4; ++i)
      bytes[8 + static_cast<std::size_t>(i)] = static_cast<char>(c >> (24 - 8 * i));
  }
  // Truncating drops the tail of an old index that was longer than the new one; without it, stale
  // pages would remain after the new end.
  if (!old_file.WriteAt(0, bytes.data(), bytes.size()) || !old_file.Truncate(bytes.size())) {
    throw Error(kErrWrite, posix_cdx + ": write failed: " + std::strerror(errno));
  }
  UpdateJournal(UpdateJournal::PathFor(posix_cdx)).End();
}

}  // namespace table

namespace table {

std::vector<std::string> CheckIndex(DbfFile& dbf, IndexSet& index,
                                    std::vector<std::string>* notes) {
  std::vector<std::string> faults;
  const std::uint32_t count = dbf.RefreshCount(5, 100);
  // Each tag may report at most this many faults; before marks where this tag's faults begin.
  constexpr std::size_t kMaxFaultsPerTag = 50;
  for (int t = 0; t < index.tag_count(); ++t) {
    const TagDef& td = index.tag(t);
    const std::string tn = "tag " + td.info.name + ": ";
    std::size_t before = faults.size();
    auto fault = [&](const std::string& s) {
      if (faults.size() - before < kMaxFaultsPerTag) faults.push_back(tn + s);
    };
    for (const auto& f : index.cdx().CheckTree(t)) fault(f);
    if (faults.size() > before) continue;  // a broken tree cannot be walked safely
    if (!td.usable) {
      if (notes) {
        notes->push_back(tn +
                         (td.info.nullable ? "keys with a null flag byte"
                                           : "keys in collation " + td.info.collation) +
                         ", which this engine does not build; not compared");
      }
      continue;
    }
    // seen is indexed by record number, from 1 to count, so slot 0 is never used.
    std::vector<std::uint8_t> seen(count + 1, 0);
    std::set<std::string> keys;
    std::string rec;
    CdxEntry e, prev;
    bool have_prev = false;
    try {
      for (bool ok = index.cdx().First(t, &e); ok; ok = index.cdx().Next(t, prev, &e)) {
        // Entries must rise strictly by key and then by record number. The walk stops at the first
        // one out of order because Next continues from prev.
        if (have_prev && !(prev.key < e.key || (prev.key == e.key && prev.recno < e.recno))) {
          fault("entries out of order at record " + std::to_string(e.recno));
          break;
        }
        prev = e;
        have_prev = true;
        // Record 0, a number above count, or a record that cannot be read is reported without any
        // key check.
        if (e.recno < 1 || e.recno > count || !dbf.ReadRecord(e.recno, &rec)) {
          fault("entry for record " + std::to_string(e.recno) + " beyond the table");
          continue;
        }
        if (seen[e.recno]++) fault("record " + std::to_string(e.recno) + " entered twice");
        bool inc = false;
        std::string k = index.KeyOf(t, rec, e.recno, &inc);
        if (!inc) fault("record " + std::to_string(e.recno) + " fails the FOR expression");
        if (k != e.key) fault("record " + std::to_string(e.recno) + " has a stale key");
        if (td.info.unique && !keys.insert(e.key).second) {
          fault("unique key entered twice at record " + std::to_string(e.recno));
        }
      }
      // Records the walk never reached but that pass the FOR expression should have had an entry.
      // Under a unique tag, if records 3 and 7 both give "AB", only 3 is entered and 7 is skipped
      // here.
      for (std::uint32_t n = 1; n <= count; ++n) {
        if (seen[n] || !dbf.ReadRecord(n, &rec)) continue;
        bool inc = false;
        std::string k = index.KeyOf(t, rec, n, &inc);
        if (!inc) continue;
        if (td.info.unique && keys.count(k)) continue;  // a later duplicate stays out
        fault("record " + std::to_string(n) + " has no entry");
      }
    } catch (const Error& err) {
      fault(err.what());
    }
  }
  return faults;
}

}  // namespace table
