// The table components the application holds: global defaults (TCBGlobals), the
// engine with its lock settings (TCBEngine), a database of folders (TCBDataBase) and
// a cursor on one table (TCBTable). A cursor opens <DataPath><FileAlias>.DBF with
// its production index <IndexPath><FileAlias>.CDX (extension matched without regard
// to case) shared, for reading and writing. With SingleOpen a table is open once
// per engine: a second cursor on the same file shares it and keeps its own record
// position and tag.
//
// Every failure raises table::Error carrying the exact message the caller shows.
// Thread rules: main thread only.
#ifndef TABLE_COMPONENTS_H_
#define TABLE_COMPONENTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "table/error.h"

namespace table {

class TCBTable;
class TCBDataBase;
class OpenTable;  // a table file opened once per engine, shared by cursors
struct DbfField;

enum class UniqueTagHandling { duthContinue, duthError };
enum class AutoUnlock { auNone, auAll };

// Defaults every cursor takes.
struct TCBGlobals {
  bool DefaultDeleted = true;    // records marked deleted are invisible
  bool DefaultReadWrite = true;  // opened for reading and writing
  UniqueTagHandling DefaultUniqueTagHandling = UniqueTagHandling::duthContinue;

  // Kept because the suite's settings name them; nothing reads them. Tables are
  // always opened shared, and no operation turns a date into text or back.
  bool DefaultExclusive = false;
  std::string DateFormat = "MM/DD/CCYY";
  int EpochStart = 1915;
};

// The engine: starts with the first Open ("Could not start engine." when it cannot).
class TCBEngine {
 public:
  explicit TCBEngine(TCBGlobals* globals);
  ~TCBEngine();
  TCBGlobals* Globals() const { return globals_; }

  bool LockEnforce = true;  // a field is written only under its record lock
  int LockAttempts = 5;     // tries of a lock
  int LockDelay = 100;      // milliseconds between two tries
  AutoUnlock AutoUnlockMode = AutoUnlock::auAll;
  bool SingleOpen = true;

  bool Started() const { return started_; }
  void Start();  // raises "Could not start engine." on failure

  // Engine-internal: the open table of a file, opened on first use.
  std::shared_ptr<OpenTable> Share(const std::string& dbf_path, const std::string& cdx_path,
                                   bool auto_open_index);

 private:
  TCBGlobals* globals_;
  bool started_ = false;
  std::vector<std::weak_ptr<OpenTable>> open_;
};

// Folders of a set of tables; changing a folder closes the database's cursors.
class TCBDataBase {
 public:
  explicit TCBDataBase(TCBEngine* engine);
  ~TCBDataBase();
  TCBEngine* Engine() const { return engine_; }

  const std::string& DataPath() const { return data_path_; }
  const std::string& DesignPath() const { return design_path_; }
  const std::string& IndexPath() const { return index_path_; }
  // When the text differs from the one held: closes every open cursor of the
  // database, keeps the text and adds "\" when it does not end with one.
  void SetDataPath(const std::string& folder);
  void SetDesignPath(const std::string& folder);
  void SetIndexPath(const std::string& folder);
  void CloseAll();

  // Cursor bookkeeping (used by TCBTable).
  void Register(TCBTable* t);
  void Unregister(TCBTable* t);

 private:
  friend class TCBTable;  // cursors enter themselves in all_cursors_
  void SetFolder(std::string* held, const std::string& folder);
  TCBEngine* engine_;
  std::string data_path_, design_path_, index_path_;
  std::vector<TCBTable*> open_cursors_;
  std::vector<TCBTable*> all_cursors_;  // every cursor naming this database
};

// A cursor on one table.
class TCBTable {
 public:
  TCBTable(TCBDataBase* database, std::string file_alias);
  ~TCBTable();
  TCBTable(const TCBTable&) = delete;
  TCBTable& operator=(const TCBTable&) = delete;

  const std::string& FileAlias() const { return alias_; }
  bool AutoOpenIndex = true;

  // Opens <DataPath><alias>.DBF (and its .FPT) shared for reading and writing
  // (reading only when the file or its version allows no more), with
  // <IndexPath><alias>.CDX when AutoOpenIndex is set and the file exists; no tag
  // selected, on the first visible record. An open cursor is closed first.
  // Failure: "Error opening: <table>. (<code>)" or "Error opening index
  // (<code>): <index>", the cursor closed. An index with a tag the engine could
  // not keep right (expression it cannot evaluate, key length that disagrees)
  // is refused this way.
  void Open();
  // Writes a changed record, releases this cursor's locks, closes. Nothing on a
  // closed cursor. A failed write still closes, then raises "Could not flush
  // record. (<code>)".
  void Close();
  bool IsOpen() const;
  // Moves in the current order (record order or the selected tag; a descending
  // tag backwards), passing over deleted records when DefaultDeleted holds. A
  // changed record is written first ("Could not flush record. (<code>)").
  // Skip forward past the last record leaves the cursor at end of file;
  // backward past the first leaves it on the first. Every move reads the
  // record afresh from the file.
  void GoTop();
  void GoBottom();
  void Skip(int count = 1);
  bool Eof();  // "EOF" is a macro of the C library; this is the end-of-file test
  // Field reads by name (without regard to case); "Invalid field name: <name>"
  // when the table has no such field. At end of file they read a blank record.
  // FieldAsString: stored text less trailing blanks (leading blanks stay); memo
  // text. FieldAsInteger: truncated toward zero, saturated to the 32-bit range,
  // blank = 0. FieldAsBoolean: T/t/Y/y in a logical field.
  std::string FieldAsString(const std::string& field);
  std::int32_t FieldAsInteger(const std::string& field);
  bool FieldAsBoolean(const std::string& field);
  // A field's number, for the reads and writes below that take one: a caller
  // that reads the same fields row after row resolves their names once per open
  // table. "Invalid field name: <name>" as above. The numbered forms behave as
  // the named ones; a number the table does not have raises "Invalid field
  // number: <n>".
  int FieldIndex(const std::string& field);
  std::string FieldAsString(int field);
  std::int32_t FieldAsInteger(int field);
  // Change the current record in the cursor; the file changes at Unlock (or the
  // next move). Without this program's lock on the record: "Lock Required.",
  // nothing changed. Text is cut or blank-filled to the width; a number wider
  // than a numeric field is refused ("Value does not fit field: <name>").
  void ReplaceString(const std::string& field, const std::string& text);
  void ReplaceInteger(const std::string& field, std::int32_t value);
  void ReplaceString(int field, const std::string& text);
  void ReplaceInteger(int field, std::int32_t value);
  // Locks the current record (LockAttempts tries, LockDelay ms apart), then
  // re-reads it. False, with nothing raised, when the lock cannot be had, at
  // end of file, or on a table open only for reading.
  bool RecordLock();
  // Writes a changed record (memo, record, index keys) and releases this
  // cursor's locks at once. Failure: "Unique key violation." (duthError) or
  // "Could not perform flush. (<code>)"; the lock is released all the same and
  // the cursor shows the record as the file holds it. Nothing on a closed cursor.
  void Unlock();
  // Selects a tag by name without regard to case ("" = record order); the
  // current record stays. "The Index Tag "<name>" was not found."; "Could not
  // set tag." for a tag whose keys this engine cannot form.
  void SetTag(const std::string& tag);
  // On the selected tag ("Could not set tag." when none): the first visible
  // record whose key begins with `key` (a key as wide as the tag's keys matches
  // only an equal key; a longer one matches none); numeric and date tags take
  // the number or YYYYMMDD as text. An entry whose record no longer carries its
  // key is passed over. False: cursor at end of file.
  bool Seek(const std::string& key);
  // One field (or several, ";"-separated, compared side by side) equal to
  // `value` cut or blank-filled to the width: through a tag whose key is the
  // field (or begins with it, or is UPPER(field), then without regard to case)
  // and holds every record, else in record order. The tag selection stays.
  // "Invalid parameter passed to Locate" when no field is named. `options` is
  // not used.
  bool Locate(const std::string& fields, const std::string& value, int options = 0);

  // Current record number (1-based), 0 at end of file. For tools and tests.
  std::uint32_t RecNo() const;

 private:
  friend class TCBDataBase;  // detaches its cursors when it goes first
  struct State;
  void CheckOpen(const char* operation) const;
  // The field a Replace writes, once the cursor is open, the field exists and the
  // current record is locked by this program; sets *index to the field's number.
  const DbfField& WritableField(const char* operation, const std::string& field, int* index);
  const DbfField& WritableFieldAt(const char* operation, int index);
  std::string ReadText(const DbfField& f, int index);
  void WriteText(const DbfField& f, int index, const std::string& name, const std::string& text);
  void WriteInteger(const DbfField& f, int index, const std::string& name, std::int32_t value);
  void FlushOnMove(const char* step);
  bool ReadAt(std::uint32_t recno, bool scan = false);
  void MoveFirst(bool forward);
  bool StepRecordOrder(bool forward);
  bool StepTagOrder(bool forward);
  bool SeekEntries(int tag, const std::string& key);
  void Flush();
  void ReleaseLocks();
  TCBDataBase* database_;
  std::string alias_;
  std::unique_ptr<State> state_;
};

}  // namespace table

#endif  // TABLE_COMPONENTS_H_
