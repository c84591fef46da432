// The compound index (.CDX): a header ("tag of tags") and one B+tree per tag in
// 512-byte pages. This module knows pages and key bytes only; what a key means
// (its expression, its encoding) belongs to the caller. Byte layouts and writing
// choices: docs/cdx.md.
//
// Keys handed in and out are exactly key_len bytes, padded with the tag's fill
// byte (blank for character keys, zero for binary keys). Entries are ordered by
// (key bytes unsigned, then record number); a descending tag is stored in the same
// ascending order and only walked backwards by the caller.
//
// Consistency with other programs: every call that reads the tree holds a shared
// lock on the index update byte (0x7FFFFFFE) for its duration, so it never sees
// another program's update half done; it waits up to about a second for a writer
// and then raises kErrLock. Writes happen only between BeginUpdate() and
// EndUpdate(), which hold the same byte exclusively. A bracket that writes bumps
// the header's change counter before its first page write and again at its end.
// Decoded pages are kept between calls; when a kept page is trusted, and when it
// is compared with the file first: docs/cdx.md, "Page cache".
//
// Damage (a pointer out of range or not page-aligned, a loop, a key longer than
// its page, a count that cannot be) raises table::Error(kErrIndexDamaged,
// "<index file>: <what>") at the operation that meets it. An update reads and
// checks every page it will touch before it writes the first one, and nothing is
// written after damage has been seen in that update bracket.
//
// Thread rules: used by one thread at a time (the main thread). Two CdxIndex
// objects on one file (each with its own OsFile) exclude each other as two
// programs do.
#ifndef TABLE_CDX_H_
#define TABLE_CDX_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "table/os_file.h"

namespace table {

struct CdxTagInfo {
  std::string name;      // as stored (upper case), trailing blanks removed
  std::string key_expr;  // key expression text as stored
  std::string for_expr;  // FOR expression text, empty when none
  int key_len = 0;
  bool unique = false;
  bool descending = false;
  // Nullable-key tags (a leading null-flag byte in every key) are read but never
  // written: Insert/Remove on them raise kErrIndexUnsupported.
  bool nullable = false;
  // Collation name as stored; empty for machine (bytewise) order. Tags with any
  // other collation are read as stored but refused for writing.
  std::string collation;
  std::uint8_t options = 0;  // the header's option byte, as stored
  std::uint32_t header_offset = 0;
};

struct CdxEntry {
  std::string key;  // key_len bytes
  std::uint32_t recno = 0;
};

// One stretch of the index file that an update step is about to overwrite: the
// bytes it holds now (null when it lies beyond the file's end) and the bytes the
// step writes. Handed to a CdxStepLog before the step's first write.
struct CdxRegionView {
  std::uint32_t off = 0;
  std::uint32_t len = 0;
  const std::uint8_t* before = nullptr;
  const std::uint8_t* after = nullptr;
};

// A region as an update journal keeps it: the former bytes in full, the written
// bytes as a hash (CdxHash).
struct CdxSavedRegion {
  std::uint32_t off = 0;
  std::uint32_t len = 0;
  bool had_before = false;
  std::vector<std::uint8_t> before;
  std::uint64_t after_hash = 0;
};

// One step of an update (one Insert or Remove, or a repair's roll-back) as a
// journal keeps it: the file size before and after it, and its regions.
struct CdxSavedStep {
  long long size_before = 0;
  long long size_after = 0;
  std::vector<CdxSavedRegion> regions;
};

// 64-bit hash of a byte string (not cryptographic; tells bytes apart).
std::uint64_t CdxHash(const std::uint8_t* p, std::size_t n);

// Told of every write step of an update bracket before the step writes anything
// (see CdxIndex::SetStepLog). A throw stops the step before its first write.
class CdxStepLog {
 public:
  virtual ~CdxStepLog() = default;
  virtual void BeforeStep(long long size_before, long long size_after,
                          const std::vector<CdxRegionView>& regions) = 0;
};

// What CdxIndex::UndoStep found.
enum class CdxUndo {
  kNothing,     // the step had written nothing, or everything: no change made
  kRolledBack,  // the step was part done; its regions hold their former bytes again
  kForeign,     // a region holds bytes the step did not write: nothing changed
};

// Crash tests only: when set, called between two writes of an update step (with
// the number of writes done so far), so a test can end the process in the middle.
extern void (*g_cdx_write_hook)(int writes_done);

// A tag to create: used by Create().
struct CdxNewTag {
  std::string name;  // up to 10 characters; stored upper case
  std::string key_expr;
  std::string for_expr;  // empty for none
  int key_len = 0;
  bool unique = false;
  bool descending = false;
  char fill = ' ';  // blank for character keys, 0 for binary keys
};

class CdxIndex {
 public:
  // Takes the open file, reads the header and the tag list. Throws table::Error:
  // kErrOpen for a closed file, kErrIndexDamaged for a malformed header or tag
  // list, kErrRead, kErrLock (another program is updating the index).
  explicit CdxIndex(OsFile file);
  // Releases the update lock if an update bracket is still open.
  ~CdxIndex();

  const std::vector<CdxTagInfo>& tags() const;
  // Tag number by name, compared without regard to case; -1 when absent.
  int FindTag(std::string_view name) const;
  // Tells the fill byte of a tag's keys (blank by default). Call before use: the
  // trailing bytes a page leaves out are restored with it.
  void SetFill(int tag, char fill);

  // Navigation, each a fresh descent from the root (safe against other writers).
  // Each returns false when there is no such entry; a tag number out of range
  // raises kErrTag; damage raises kErrIndexDamaged; a writer holding the index
  // beyond the read wait raises kErrLock.
  //
  // SeekGE: first entry >= (key, recno). A key shorter than key_len is a partial
  // key: the first entry whose leading key bytes are >= it, record number not
  // considered. A longer key is cut to key_len.
  bool SeekGE(int tag, std::string_view key, std::uint32_t recno, CdxEntry* out);
  bool First(int tag, CdxEntry* out);
  bool Last(int tag, CdxEntry* out);
  // The entry after / before `at` in ascending order.
  bool Next(int tag, const CdxEntry& at, CdxEntry* out);
  bool Prev(int tag, const CdxEntry& at, CdxEntry* out);

  // Update bracket: takes the index lock (trying `attempts` times, `delay_ms`
  // apart; false when it cannot be had), re-reads the header, drops cached pages
  // and checks that the tag list is still the one read at open (else raises
  // kErrIndexDamaged: reopen the index). Beginning twice raises kErrLock.
  bool BeginUpdate(int attempts, int delay_ms);
  // Bumps the change counter once more when anything was written (the first
  // write of the bracket bumped it before any page changed) and releases the lock.
  // Never throws, so it may run from a destructor; nothing happens outside a
  // bracket.
  void EndUpdate();
  // Inside the bracket only (else kErrLockRequired). Insert places (key, recno) in
  // order (splitting pages, growing the tree); an entry already there is left as
  // is, and a unique tag keeps only the first record of each key. Remove takes the
  // entry out (an emptied page leaves the tree for the free list) and returns
  // false when it is not there.
  // Raise: kErrExpression for a key not key_len bytes long; kErrWrite for record
  // number 0, a failed write or an entry that no page split can hold;
  // kErrIndexUnsupported for a tag with nullable keys or a non-machine collation
  // (read only); kErrIndexDamaged for damage met, after which the bracket accepts
  // no further writes. When phase one raises, the file is untouched.
  void Insert(int tag, std::string_view key, std::uint32_t recno);
  bool Remove(int tag, std::string_view key, std::uint32_t recno);

  // The log told of every write step from now on (null: none). Steps are
  // logged only inside a bracket; the log must outlive its use here.
  void SetStepLog(CdxStepLog* log);
  // Inside the bracket: bumps the change counter now if nothing was written yet
  // in this bracket, so that other programs see a change before the caller
  // writes elsewhere (the table file). Raises kErrWrite on failure.
  void MarkChanging();
  // The change counter as last read or written.
  std::uint32_t change_counter() const;
  // Inside the bracket: puts back the former bytes of a step that an interrupted
  // update left part done, but only while every region still holds either its
  // former bytes or the bytes the step wrote (regions beyond the file's end, or
  // of zeros, count as not yet written when they had none). Pages the step
  // appended go again when the file has not grown since. Drops cached pages.
  CdxUndo UndoStep(const CdxSavedStep& step);

  // Writes a new index file (created or truncated) with the given empty tags:
  // names of 1-10 letters, digits or '_' (stored upper case, not starting with a
  // digit, each once), key_len 1-240, a key expression, expression texts within
  // the 512-byte pool. Checks all of that before touching the file; raises
  // kErrTag / kErrExpression for bad tags, kErrOpen / kErrWrite for the file.
  static void Create(const std::string& posix_path, const std::vector<CdxNewTag>& tags);

  // Structural check of one tag's tree: page kinds, counts, key order within and
  // across pages, sibling links on every level, parent separator = greatest entry
  // of the child, leaf free-space figures and masks, no page reached twice or
  // inside a tag header or on the free list, pointers aligned and in the file, no
  // repeated key in a unique tag. One line per fault; empty when sound. Does not
  // throw for damage it can describe (other failures become a line too); a tag
  // number out of range raises kErrTag.
  std::vector<std::string> CheckTree(int tag);

 private:
  static void WriteNew(OsFile f, const std::string& posix_path, const std::vector<CdxNewTag>& tags);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace table

#endif  // TABLE_CDX_H_
