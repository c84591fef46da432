// The compound index (.CDX): a header ("tag of tags") and one B+tree per tag in
// 512-byte pages. This module knows pages and key bytes only; what a key means
// (its expression, its encoding) belongs to the caller. Byte layouts: docs/cdx.md.
//
// Keys handed in and out are exactly key_len bytes, padded with the tag's fill
// byte (blank for character keys, zero for binary keys). Entries are ordered by
// (key bytes unsigned, then record number); a descending tag is stored in the same
// ascending order and only walked backwards by the caller.
//
// Consistency with other programs: every call that reads the tree first checks the
// header's change counter and drops cached pages when another writer moved it.
// Writes happen only between BeginUpdate() and EndUpdate(), which hold the index
// update lock (byte 0x7FFFFFFE of the file), re-read the header, and bump the
// counter when something was written.
//
// Damage (a pointer out of range, a loop, a key longer than its page, a count that
// cannot be) raises table::Error(kErrIndexDamaged, message) at the operation that
// meets it; nothing is written after damage has been seen in that update.
//
// Thread rules: used by one thread at a time (the main thread).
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

// A tag to create: used by Create() and AddTag().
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
  // Takes the open file, reads the header and the tag list. Throws table::Error.
  explicit CdxIndex(OsFile file);
  ~CdxIndex();

  const std::vector<CdxTagInfo>& tags() const;
  // Tag number by name, compared without regard to case; -1 when absent.
  int FindTag(std::string_view name) const;
  // Tells the fill byte of a tag's keys (blank by default). Call before use.
  void SetFill(int tag, char fill);

  // Navigation, each a fresh descent from the root (safe against other writers).
  // First entry >= (key, recno); keys compare over the key's own length when it is
  // shorter than key_len (partial match), else over key_len.
  bool SeekGE(int tag, std::string_view key, std::uint32_t recno, CdxEntry* out);
  bool First(int tag, CdxEntry* out);
  bool Last(int tag, CdxEntry* out);
  // The entry after / before `at` in ascending order.
  bool Next(int tag, const CdxEntry& at, CdxEntry* out);
  bool Prev(int tag, const CdxEntry& at, CdxEntry* out);

  // Update bracket: takes the index lock (trying `attempts` times, `delay_ms`
  // apart; false when it cannot be had), re-reads the header.
  bool BeginUpdate(int attempts, int delay_ms);
  void EndUpdate();
  // Inside the bracket only. Insert places (key, recno) in order (splitting pages,
  // growing the tree); Remove takes it out (freeing empty pages). Remove returns
  // false when the entry is not there.
  void Insert(int tag, std::string_view key, std::uint32_t recno);
  bool Remove(int tag, std::string_view key, std::uint32_t recno);

  // Writes a new index file with the given (empty) tags.
  static void Create(const std::string& posix_path, const std::vector<CdxNewTag>& tags);

  // Structural check of one tag's tree: page kinds, counts, key order, sibling
  // links, parent separators, free-space figures, no page reached twice. One line
  // per fault; empty when sound. Does not throw for damage it can describe.
  std::vector<std::string> CheckTree(int tag);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace table

#endif  // TABLE_CDX_H_
