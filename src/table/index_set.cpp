#include "table/index_set.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "table/code_page.h"
#include "table/error.h"
#include "table/field.h"

namespace table {
namespace {

bool EntryLess(const CdxEntry& a, const CdxEntry& b) {
  int c = a.key.compare(b.key);
  return c < 0 || (c == 0 && a.recno < b.recno);
}

}  // namespace

IndexSet::~IndexSet() = default;

std::unique_ptr<IndexSet> IndexSet::Open(const std::string& posix_path, const DbfFile& dbf,
                                         bool writable) {
  int err = 0;
  OsFile f = OsFile::Open(posix_path, writable, &err);
  if (!f.is_open() && writable) f = OsFile::Open(posix_path, false, &err);
  if (!f.is_open()) {
    throw Error(kErrOpen, "Cannot open index file: " + posix_path + ": " + std::strerror(err));
  }
  std::unique_ptr<IndexSet> ix(new IndexSet());
  ix->dbf_ = &dbf;
  ix->cdx_ = std::make_unique<CdxIndex>(std::move(f));
  const auto& infos = ix->cdx_->tags();
  for (std::size_t i = 0; i < infos.size(); ++i) {
    TagDef td;
    td.info = infos[i];
    const std::string where = posix_path + ": tag " + td.info.name + ": ";
    try {
      td.key = Expr::Parse(td.info.key_expr, dbf);
      if (!td.info.for_expr.empty()) {
        td.filter = Expr::Parse(td.info.for_expr, dbf);
        if (td.filter->result_type() != 'L') {
          throw Error(kErrExpression, "FOR expression is not logical");
        }
      }
    } catch (const Error& e) {
      throw Error(kErrExpression, where + e.what());
    }
    td.key_type = td.key->key_type();
    const int want = td.key->key_len() + (td.info.nullable ? 1 : 0);
    if (want != td.info.key_len) {
      throw Error(kErrExpression, where + "key length " + std::to_string(td.info.key_len) +
                                      " where the expression gives " + std::to_string(want));
    }
    // Keys this engine forms byte for byte: machine order, no null flag byte.
    td.usable = !td.info.nullable &&
                (td.info.collation.empty() || AsciiUpper(td.info.collation) == "MACHINE" ||
                 td.key_type != KeyType::kChar);
    ix->cdx_->SetFill(static_cast<int>(i), td.key_type == KeyType::kChar ? ' ' : '\0');
    ix->tags_.push_back(std::move(td));
  }
  ix->path_ = posix_path;
  ix->journal_ = std::make_unique<UpdateJournal>(UpdateJournal::PathFor(posix_path));
  ix->cdx_->SetStepLog(ix->journal_.get());
  // An update that another engine had under way when it was cut short is
  // repaired now, so that what this open reads agrees with the records. When
  // the index is busy, the writer holding it repairs first itself.
  if (writable && dbf.writable() && ix->journal_->Pending()) {
    if (ix->cdx_->BeginUpdate(5, 100)) {
      try {
        ix->Repair();
        ix->cdx_->EndUpdate();
        ix->clear_known_ = true;
        ix->clear_counter_ = ix->cdx_->change_counter();
      } catch (const Error& e) {
        // Reading may still work; writing stays refused (broken_ is set).
        ix->cdx_->EndUpdate();
        if (ix->broken_.empty()) ix->broken_ = e.what();
      }
    }
  }
  return ix;
}

void IndexSet::Broken(const std::string& why) {
  broken_ =
      "Index damaged: " + why + "; nothing more is written to it (dbftool reindex rebuilds it)";
  throw Error(kErrIndexDamaged, broken_);
}

void IndexSet::RepairIfPending() {
  if (clear_known_ && !journal_->active() && cdx_->change_counter() == clear_counter_) return;
  if (journal_->Pending()) Repair();
}

// Under the update lock. The table file holds the truth: the record is old or
// new there, and its entries in the tags the update touched are made to agree
// with it. The interrupted update's last index step may be torn (some of its
// pages written, some not): it is rolled back first, while its pages still hold
// what it wrote or what they held before.
void IndexSet::Repair() {
  UpdateJournal::Intent in;
  if (!journal_->Read(&in)) {
    // Torn before it was whole: nothing was written after it.
    journal_->End();
    return;
  }
  if (!in.steps.empty() && cdx_->UndoStep(in.steps.back()) == CdxUndo::kForeign) {
    Broken(path_ + ": an update cut short left pages that another program has changed since");
  }
  std::string rec;
  const bool have = in.recno != 0 && dbf_->ReadRecord(in.recno, &rec);
  try {
    for (const auto& c : in.tags) {
      const int t = FindTag(c.name);
      if (t < 0 || !tag(t).usable) continue;
      const auto key_len = static_cast<std::size_t>(tag(t).info.key_len);
      bool cur_in = false;
      std::string cur;
      if (have) cur = KeyOf(t, rec, in.recno, &cur_in);
      for (const auto& [in_tag, key] : {std::pair{c.old_in, &c.old_key}, {c.new_in, &c.new_key}}) {
        if (in_tag && key->size() == key_len && !(cur_in && *key == cur)) {
          cdx_->Remove(t, *key, in.recno);
        }
      }
      if (cur_in) cdx_->Insert(t, cur, in.recno);
    }
  } catch (const Error& e) {
    if (e.code() == kErrIndexDamaged) Broken(e.what());
    throw;
  }
  journal_->End();
}

int IndexSet::FindTag(std::string_view name) const {
  std::string want = AsciiUpper(name);
  for (std::size_t i = 0; i < tags_.size(); ++i) {
    if (AsciiUpper(tags_[i].info.name) == want) return static_cast<int>(i);
  }
  return -1;
}

std::string IndexSet::KeyOf(int t, std::string_view rec, std::uint32_t /*recno*/,
                            bool* included) const {
  const TagDef& td = tag(t);
  *included = td.filter ? td.filter->Eval(rec).b : true;
  return td.key->Key(rec);
}

bool IndexSet::SeekKey(int t, std::string_view text, std::string* key) const {
  const TagDef& td = tag(t);
  if (!td.usable) return false;
  // Numbers as text: blanks around, sign, digits, one point; nothing else.
  auto number = [&](double* v) {
    std::string num(text);
    num.erase(0, num.find_first_not_of(' '));
    num.erase(num.find_last_not_of(' ') + 1);
    if (num.empty() || num.size() > 40) return false;
    char* end = nullptr;
    *v = std::strtod(num.c_str(), &end);
    return end == num.c_str() + num.size() && std::isfinite(*v);
  };
  double v = 0;
  switch (td.key_type) {
    case KeyType::kChar:
      // A key longer than the tag's keys equals none of them.
      if (text.size() > static_cast<std::size_t>(td.info.key_len)) return false;
      *key = std::string(text);
      return true;
    case KeyType::kNumeric:
      if (!number(&v)) return false;
      *key = EncodeNumericKey(v);
      return true;
    case KeyType::kInteger:
      if (!number(&v)) return false;
      *key = EncodeIntegerKey(SaturateInt32(v));
      return true;
    case KeyType::kDate: {
      std::string_view d = text;
      while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
      long jd = d.empty() ? 0 : JulianFromDtos(d);
      if (!d.empty() && jd == 0) return false;
      *key = EncodeNumericKey(static_cast<double>(jd));
      return true;
    }
    case KeyType::kLogical: {
      char c = text.empty() ? ' ' : text[0];
      if (c == 'T' || c == 't' || c == 'Y' || c == 'y') {
        key->assign(1, 'T');
      } else if (c == 'F' || c == 'f' || c == 'N' || c == 'n') {
        key->assign(1, 'F');
      } else {
        return false;
      }
      return true;
    }
  }
  return false;
}

bool IndexSet::First(int t, CdxEntry* out) {
  return tag(t).info.descending ? cdx_->Last(t, out) : cdx_->First(t, out);
}

bool IndexSet::Last(int t, CdxEntry* out) {
  return tag(t).info.descending ? cdx_->First(t, out) : cdx_->Last(t, out);
}

bool IndexSet::Next(int t, const CdxEntry& at, CdxEntry* out) {
  const bool back = tag(t).info.descending;
  CdxEntry e;
  if (!(back ? cdx_->Prev(t, at, &e) : cdx_->Next(t, at, &e))) return false;
  // Each step must move strictly on; anything else is a damaged tree that would
  // otherwise keep a walk going for ever.
  if (back ? !EntryLess(e, at) : !EntryLess(at, e)) {
    throw Error(kErrIndexDamaged, "Index damaged: " + tag(t).info.name + ": entries out of order");
  }
  *out = std::move(e);
  return true;
}

bool IndexSet::Prev(int t, const CdxEntry& at, CdxEntry* out) {
  const bool back = !tag(t).info.descending;
  CdxEntry e;
  if (!(back ? cdx_->Prev(t, at, &e) : cdx_->Next(t, at, &e))) return false;
  if (back ? !EntryLess(e, at) : !EntryLess(at, e)) {
    throw Error(kErrIndexDamaged, "Index damaged: " + tag(t).info.name + ": entries out of order");
  }
  *out = std::move(e);
  return true;
}

bool IndexSet::SeekFirst(int t, std::string_view key, CdxEntry* out) {
  if (!tag(t).info.descending) return cdx_->SeekGE(t, key, 0, out);
  // Descending: the last entry (ascending) whose key begins with `key`.
  std::string hi(key);
  hi.resize(static_cast<std::size_t>(tag(t).info.key_len), '\xFF');
  CdxEntry e;
  if (cdx_->SeekGE(t, hi, 0xFFFFFFFFu, &e)) {
    return cdx_->Prev(t, e, out);
  }
  return cdx_->Last(t, out);
}

void IndexSet::Update(std::uint32_t recno, std::string_view old_rec, std::string_view new_rec,
                      bool unique_error, int attempts, int delay_ms,
                      const std::function<void()>& write_record) {
  struct Change {
    int tag;
    bool old_in, new_in;
    std::string old_key, new_key;
    bool skip_insert = false;
  };
  std::vector<Change> changes;
  for (int t = 0; t < tag_count(); ++t) {
    Change c{t, false, false, {}, {}};
    if (!old_rec.empty()) c.old_key = KeyOf(t, old_rec, recno, &c.old_in);
    c.new_key = KeyOf(t, new_rec, recno, &c.new_in);
    if (c.old_in == c.new_in && (!c.new_in || c.old_key == c.new_key)) continue;
    if (!tag(t).usable) {
      throw Error(kErrIndexUnsupported,
                  "Index tag " + tag(t).info.name + " cannot be kept by this engine");
    }
    changes.push_back(std::move(c));
  }
  if (changes.empty()) {
    write_record();
    return;
  }
  if (!broken_.empty()) throw Error(kErrIndexDamaged, broken_);
  if (!cdx_->BeginUpdate(attempts, delay_ms)) {
    throw Error(kErrLock, "Cannot lock the index for update");
  }
  struct Ender {
    CdxIndex& cdx;
    ~Ender() { cdx.EndUpdate(); }
  } ender{*cdx_};
  RepairIfPending();
  // Unique tags first, so that a refused key changes nothing at all.
  for (auto& c : changes) {
    if (!c.new_in || !tag(c.tag).info.unique) continue;
    CdxEntry e;
    if (cdx_->SeekGE(c.tag, c.new_key, 0, &e) && e.key == c.new_key && e.recno != recno) {
      if (unique_error) throw Error(kErrUnique, "Unique key violation.");
      c.skip_insert = true;  // the first record of a key keeps it
    }
  }
  std::vector<UpdateJournal::TagChange> intent;
  intent.reserve(changes.size());
  for (const auto& c : changes) {
    intent.push_back({c.tag, tag(c.tag).info.name, c.old_in, c.new_in, c.old_key, c.new_key});
  }
  journal_->Begin(recno, intent);
  // Other programs learn of the change before the table file changes.
  cdx_->MarkChanging();
  try {
    for (auto& c : changes) {
      if (!c.old_in || cdx_->Remove(c.tag, c.old_key, recno)) continue;
      // A unique tag enters a key once: the record may never have held the entry.
      CdxEntry e;
      if (tag(c.tag).info.unique && cdx_->SeekGE(c.tag, c.old_key, 0, &e) && e.key == c.old_key) {
        continue;
      }
      Broken(path_ + ": tag " + tag(c.tag).info.name + ": record " + std::to_string(recno) +
             " has no entry under the key its record holds");
    }
    write_record();
    for (auto& c : changes) {
      if (c.new_in && !c.skip_insert) cdx_->Insert(c.tag, c.new_key, recno);
    }
  } catch (const Error& e) {
    if (e.code() == kErrIndexDamaged && broken_.empty()) {
      broken_ = std::string(e.what()) +
                "; nothing more is written to this index (dbftool reindex rebuilds it)";
      throw Error(kErrIndexDamaged, broken_);
    }
    throw;
  }
  journal_->End();
  cdx_->EndUpdate();
  clear_known_ = true;
  clear_counter_ = cdx_->change_counter();
}

}  // namespace table
