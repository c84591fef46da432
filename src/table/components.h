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

enum class UniqueTagHandling { duthContinue, duthError };
enum class AutoUnlock { auNone, auAll };

// Defaults every cursor takes.
struct TCBGlobals {
  bool DefaultDeleted = true;     // records marked deleted are invisible
  bool DefaultExclusive = false;  // opened shared
  bool DefaultReadWrite = true;   // opened for reading and writing
  UniqueTagHandling DefaultUniqueTagHandling = UniqueTagHandling::duthContinue;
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
  void SetFolder(std::string* held, const std::string& folder);
  TCBEngine* engine_;
  std::string data_path_, design_path_, index_path_;
  std::vector<TCBTable*> open_cursors_;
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

  void Open();
  void Close();
  bool IsOpen() const;
  void GoTop();
  void GoBottom();
  void Skip(int count = 1);
  bool Eof();  // "EOF" is a macro of the C library; this is the end-of-file test
  std::string FieldAsString(const std::string& field);
  std::int32_t FieldAsInteger(const std::string& field);
  bool FieldAsBoolean(const std::string& field);
  void ReplaceString(const std::string& field, const std::string& text);
  void ReplaceInteger(const std::string& field, std::int32_t value);
  bool RecordLock();
  void Unlock();
  void SetTag(const std::string& tag);
  bool Seek(const std::string& key);
  bool Locate(const std::string& fields, const std::string& value, int options = 0);

  // Current record number (1-based), 0 at end of file. For tools and tests.
  std::uint32_t RecNo() const;

 private:
  friend class TCBDataBase;  // detaches its cursors when it goes first
  struct State;
  void CheckOpen(const char* operation) const;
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
