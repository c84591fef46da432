#include "table/builder.h"

#include <set>

#include "table/cdx.h"
#include "table/error.h"
#include "table/expr.h"
#include "table/field.h"
#include "table/index_set.h"
#include "table/memo_file.h"

namespace table {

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
      n.fill = e->key_type() == KeyType::kChar ? ' ' : '\0';
      nt.push_back(n);
    }
    CdxIndex::Create(base + ".CDX", nt);
    index = IndexSet::Open(base + ".CDX", *dbf, true);
    if (!index) throw Error(kErrIndexDamaged, "Index support unavailable");
  }
  for (const auto& r : rows) AppendRow(*dbf, memo.get(), index.get(), r);
}

}  // namespace table

namespace table {

std::vector<std::string> CheckIndex(DbfFile& dbf, IndexSet& index,
                                    std::vector<std::string>* notes) {
  std::vector<std::string> faults;
  const std::uint32_t count = dbf.RefreshCount(5, 100);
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
        notes->push_back(tn + (td.info.nullable ? "keys with a null flag byte"
                                                : "keys in collation " + td.info.collation) +
                         ", which this engine does not build; not compared");
      }
      continue;
    }
    std::vector<std::uint8_t> seen(count + 1, 0);
    std::set<std::string> keys;
    std::string rec;
    CdxEntry e, prev;
    bool have_prev = false;
    try {
      for (bool ok = index.cdx().First(t, &e); ok; ok = index.cdx().Next(t, prev, &e)) {
        if (have_prev && !(prev.key < e.key || (prev.key == e.key && prev.recno < e.recno))) {
          fault("entries out of order at record " + std::to_string(e.recno));
          break;
        }
        prev = e;
        have_prev = true;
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
