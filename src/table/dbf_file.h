// The table file (.DBF) of FoxPro 2.x (version 0x03 without memo, 0xF5 with an
// .FPT memo) and, for reading, Visual FoxPro (0x30, 0x31). Byte layout: docs/dbf.md;
// lock offsets: docs/locks.md.
//
// A DbfFile is a thin, careful view of the file: the header is checked once at
// Open (a header that contradicts itself is refused), records are read and written
// whole by number, and nothing about the records is cached. Other programs use the
// same file at the same time, so the record count is derived afresh from the file
// size (under the header lock) whenever the caller asks for it.
//
// Thread rules: used by one thread at a time (the main thread).
#ifndef TABLE_DBF_FILE_H_
#define TABLE_DBF_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "table/os_file.h"

namespace table {

struct DbfField {
  std::string name;          // upper case as stored, no padding
  char type = 'C';           // C N F L D M G P I Y B T, or '0' for VFP's hidden null flags
  std::uint32_t offset = 0;  // from the start of the record (byte 0 is the deletion flag)
  int len = 0;
  int dec = 0;
  std::uint8_t flags = 0;  // VFP field flags; 0x01 = hidden system field
  bool IsMemo() const { return type == 'M' || type == 'G' || type == 'P'; }
};

// A field to create: name (up to 10 characters), type C N F L D M (or I), length and
// decimals. Lengths of fixed-size types are filled in by Create().
struct DbfFieldSpec {
  std::string name;
  char type = 'C';
  int len = 0;
  int dec = 0;
};

class DbfFile {
 public:
  // Opens and checks the table file. Throws Error(kErrOpen) when it cannot be
  // opened and Error(kErrDataDamaged) when the header is not a sound table header.
  static std::unique_ptr<DbfFile> Open(const std::string& posix_path, bool writable);

  // Writes a new, empty FoxPro 2.x table: version 0xF5 when a field is a memo,
  // else 0x03; header 32 + 32n + 1; one 0x1A end mark. `structural_cdx` sets the
  // flag that a production index of the same base name belongs to the table;
  // `code_page` is the code-page mark written.
  // Throws Error(kErrWrite) on failure, Error(kErrField) for a bad field list.
  static void Create(const std::string& posix_path, const std::vector<DbfFieldSpec>& fields,
                     bool structural_cdx, std::uint8_t code_page = 0);

  const std::string& path() const { return file_.path(); }
  std::uint8_t version() const { return version_; }
  bool is_vfp() const { return version_ == 0x30 || version_ == 0x31; }
  bool has_cdx_flag() const { return (table_flags_ & 0x01) != 0; }
  // The code-page mark (header byte 29; 0 = none): see code_page.h.
  std::uint8_t code_page() const { return code_page_; }
  bool has_memo_fields() const;
  bool writable() const { return writable_; }
  std::uint32_t header_len() const { return header_len_; }
  std::uint32_t record_len() const { return record_len_; }
  const std::vector<DbfField>& fields() const { return fields_; }
  // Index of the field named `name` (compared without regard to case), or -1.
  int FindField(std::string_view name) const;

  // The record count as last derived; refreshed by RefreshCount().
  std::uint32_t known_count() const { return count_; }
  // Derives the record count from the file size, holding the header lock (shared)
  // when it can be had within `attempts` tries; only whole records count.
  // Throws Error(kErrRead) when the size cannot be read.
  std::uint32_t RefreshCount(int attempts, int delay_ms);

  // Reads record n (1-based) into *rec (record_len bytes). False when the record
  // lies beyond the end of the file. Throws Error(kErrRead) on an I/O failure.
  bool ReadRecord(std::uint32_t n, std::string* rec) const;
  // Reads up to `max` whole records from record n on into *buf; returns how many
  // (0 beyond the end). Throws Error(kErrRead) on an I/O failure.
  std::uint32_t ReadRecords(std::uint32_t n, std::uint32_t max, std::string* buf) const;
  // Writes record n in place. Throws Error(kErrWrite).
  void WriteRecord(std::uint32_t n, std::string_view rec) const;
  // Appends a record under the header lock: re-derives the count, writes the
  // record and the 0x1A end mark, and updates the header's count and date.
  // Returns the new record number. Throws Error(kErrLock) when the header lock
  // cannot be had, Error(kErrWrite) on failure.
  std::uint32_t AppendRecord(std::string_view rec, int attempts, int delay_ms);
  // A record of all blanks (deletion flag active), for appending.
  std::string BlankRecord() const;

  // Record and header locks at the offsets other FoxPro programs use.
  std::uint64_t RecordLockOffset(std::uint32_t n) const;
  std::uint64_t HeaderLockOffset() const;
  bool LockRecord(std::uint32_t n, int attempts, int delay_ms) const;
  void UnlockRecord(std::uint32_t n) const;

  const OsFile& file() const { return file_; }

 private:
  DbfFile() = default;
  void ParseHeader(const std::string& head, long long size);

  OsFile file_;
  bool writable_ = false;
  std::uint8_t version_ = 0;
  std::uint8_t table_flags_ = 0;
  std::uint8_t code_page_ = 0;
  std::uint32_t header_len_ = 0;
  std::uint32_t record_len_ = 0;
  std::uint32_t count_ = 0;
  std::vector<DbfField> fields_;
};

// Tries `attempts` times (at least once), sleeping `delay_ms` between tries.
bool TryLockWithRetry(const OsFile& f, std::uint64_t offset, std::uint64_t len, bool shared,
                      int attempts, int delay_ms);

// Julian day number of a calendar date, and back (proleptic Gregorian).
long JulianDay(int y, int m, int d);
void CivilFromJulian(long jd, int* y, int* m, int* d);
// Julian day of an 8-character YYYYMMDD text; 0 for a blank or invalid date.
long JulianFromDtos(std::string_view yyyymmdd);

}  // namespace table

#endif  // TABLE_DBF_FILE_H_
