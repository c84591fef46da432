// The production index of a table as the cursors use it: the compound index file
// (cdx.h) together with each tag's compiled key and FOR expressions. It turns
// records into keys, walks a tag in its own order (a descending tag backwards),
// finds the entries of a key, and keeps every tag in step with a record write.
//
// Crash safety: an update that changes keys keeps its intent and the former
// bytes of each index step in the update journal (journal.h) and clears it at
// its end. Opening the index for writing, and every update bracket that finds
// the change counter moved, first repairs what an update cut short left behind:
// under the index lock, the last step is rolled back while its pages still hold
// what it wrote, and the record's entries in the touched tags are made to agree
// with the record as the table file holds it. See docs/journal.md.
//
// Damage met during an update (an entry missing under the record's old key, a
// tree the index module finds malformed) stops all writing to the index from
// this open: the update raises Error(kErrIndexDamaged) with what was found, and
// every later update raises the same.
//
// Opening refuses an index that the engine could not keep right: a tag whose
// expression does not parse or evaluate on this table, whose key length differs
// from what the expression gives, or whose keys are not in machine order. Such a
// refusal is an Error(kErrExpression or kErrIndexDamaged) and nothing is written.
//
// Thread rules: used by one thread at a time (the main thread).
#ifndef TABLE_INDEX_SET_H_
#define TABLE_INDEX_SET_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "table/cdx.h"
#include "table/dbf_file.h"
#include "table/expr.h"
#include "table/journal.h"

namespace table {

struct TagDef {
  CdxTagInfo info;
  KeyType key_type = KeyType::kChar;
  std::unique_ptr<Expr> key;
  std::unique_ptr<Expr> filter;  // null when the tag has no FOR expression
  // False for tags whose keys this engine cannot form byte for byte (a null flag
  // byte, a collation other than machine order): they are never selected or written.
  bool usable = true;
};

class IndexSet {
 public:
  // Opens the index file at `posix_path` for `dbf` (which must outlive it).
  // Throws Error: kErrOpen when the file cannot be opened, kErrIndexDamaged for
  // a file that is not a sound index, kErrExpression for a tag it cannot keep.
  static std::unique_ptr<IndexSet> Open(const std::string& posix_path, const DbfFile& dbf,
                                        bool writable);
  ~IndexSet();

  int tag_count() const { return static_cast<int>(tags_.size()); }
  const TagDef& tag(int i) const { return tags_[static_cast<std::size_t>(i)]; }
  // Tag number by name without regard to case, -1 when absent.
  int FindTag(std::string_view name) const;

  // The key of `rec` (record number `recno`) in tag `t`, and whether the record
  // belongs in the tag (passes its FOR expression). Throws Error(kErrExpression).
  std::string KeyOf(int t, std::string_view rec, std::uint32_t recno, bool* included) const;

  // The seek key for a text: character tags take the text (shorter = partial
  // match); numeric and date tags the encoded number or YYYYMMDD date. False when
  // the text cannot be a key of the tag (longer than the key, not a number).
  bool SeekKey(int t, std::string_view text, std::string* key) const;

  // Navigation in the tag's own order (descending tags reversed). Each returns
  // false at the end. Throws Error(kErrIndexDamaged) when the tree does not move
  // strictly forward.
  bool First(int t, CdxEntry* out);
  bool Last(int t, CdxEntry* out);
  bool Next(int t, const CdxEntry& at, CdxEntry* out);
  bool Prev(int t, const CdxEntry& at, CdxEntry* out);
  // The first entry, in the tag's order, whose key begins with `key`.
  bool SeekFirst(int t, std::string_view key, CdxEntry* out);

  // Brings every tag in step with record `recno` changing from `old_rec` to
  // `new_rec` (`old_rec` empty for a new record). Under the index update lock:
  // checks unique tags first (with `unique_error` a repeated key throws
  // Error(kErrUnique) before anything is written; otherwise the repeated key is
  // just not entered), then calls `write_record` (which writes the memo and the
  // record), then removes the old keys and inserts the new ones. Without a key
  // change it only calls `write_record`. Throws Error(kErrLock) when the index
  // lock cannot be had, Error(kErrIndexDamaged) for damage met (or met before by
  // this open), and whatever `write_record` throws. The old keys are removed
  // before `write_record` runs, so a missing entry is found before the record
  // changes.
  void Update(std::uint32_t recno, std::string_view old_rec, std::string_view new_rec,
              bool unique_error, int attempts, int delay_ms,
              const std::function<void()>& write_record);

  CdxIndex& cdx() { return *cdx_; }
  // Empty while the index may be written; else why it may not (damage found).
  const std::string& broken() const { return broken_; }

 private:
  IndexSet() = default;
  // Under the update lock: repairs from the journal when it holds an update
  // that was cut short (checked only when the change counter moved since this
  // open last left the journal clear). Throws Error(kErrIndexDamaged) when the
  // repair cannot be made safely.
  void RepairIfPending();
  void Repair();
  [[noreturn]] void Broken(const std::string& why);

  std::string path_;
  std::unique_ptr<UpdateJournal> journal_;
  bool clear_known_ = false;  // the journal was clear at counter clear_counter_
  std::uint32_t clear_counter_ = 0;
  std::string broken_;
  std::unique_ptr<CdxIndex> cdx_;
  std::vector<TagDef> tags_;
  const DbfFile* dbf_ = nullptr;
};

}  // namespace table

#endif  // TABLE_INDEX_SET_H_
