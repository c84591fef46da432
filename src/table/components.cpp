#include "table/components.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "platform/win_path.h"
#include "table/code_page.h"
#include "table/dbf_file.h"
#include "table/field.h"
#include "table/index_set.h"
#include "table/memo_file.h"

namespace table {

// A table file opened once per engine (SingleOpen): the table, its memo file and
// its production index, and the record locks this program holds on it. Cursors
// share it through shared_ptr; it closes with the last of them.
class OpenTable {
 public:
  std::string key;       // identity of the table file (its absolute POSIX path)
  std::string dbf_name;  // names as the messages show them
  std::string cdx_name;
  std::unique_ptr<DbfFile> dbf;
  std::unique_ptr<MemoFile> memo;
  std::unique_ptr<IndexSet> index;
  // Record number -> number of cursors of this program holding its lock. The
  // OS lock belongs to the shared file handle, so it is released only when the
  // last holder lets go.
  std::map<std::uint32_t, int> locks;
  // Bumped on every record write through this table: read-ahead windows taken
  // before it are stale.
  std::uint64_t write_gen = 0;

  bool Locked(std::uint32_t n) const { return locks.count(n) != 0; }
};

namespace {

constexpr std::size_t kWindowBytes = 64 * 1024;
constexpr int kWindowMs = 20;

// A cheap monotonic clock (a few milliseconds of resolution are plenty here).
std::int64_t CoarseMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string ProgramFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<std::size_t>(n));
  std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

bool FileExists(const std::string& posix_path) { return ::access(posix_path.c_str(), F_OK) == 0; }

std::string WithCode(const std::string& head, int code) {
  return head + std::to_string(code) + ")";
}

// An open failure of the index file (as opposed to the table or memo file): the
// cursor words it with the index file's name as the database formed it.
struct IndexOpenError : Error {
  using Error::Error;
};

}  // namespace

// ---------------------------------------------------------------------------
// TCBEngine

TCBEngine::TCBEngine(TCBGlobals* globals) : globals_(globals) {}
TCBEngine::~TCBEngine() = default;

void TCBEngine::Start() {
  if (started_) return;
  if (globals_ == nullptr) throw Error(kErrOpen, "Could not start engine.");
  started_ = true;
}

std::shared_ptr<OpenTable> TCBEngine::Share(const std::string& dbf_path,
                                            const std::string& cdx_path, bool auto_open_index) {
  // dbf_path and cdx_path are the names as the system formed them.
  std::erase_if(open_, [](const std::weak_ptr<OpenTable>& w) { return w.expired(); });
  const std::string posix_dbf = platform::ToPosixPath(dbf_path);
  char real[PATH_MAX];
  std::string key = ::realpath(posix_dbf.c_str(), real) ? std::string(real) : posix_dbf;
  if (SingleOpen) {
    for (const auto& w : open_) {
      if (auto t = w.lock(); t && t->key == key) return t;
    }
  }
  auto t = std::make_shared<OpenTable>();
  t->key = key;
  t->dbf_name = dbf_path;
  t->cdx_name = cdx_path;
  const bool rw = globals_ == nullptr || globals_->DefaultReadWrite;
  try {
    try {
      t->dbf = DbfFile::Open(posix_dbf, rw);
    } catch (const Error& e) {
      // A table we may only read (file permissions) is still useful for reading;
      // writes then fail with a clear error.
      if (!rw || e.code() != kErrOpen || !FileExists(posix_dbf)) throw;
      t->dbf = DbfFile::Open(posix_dbf, false);
    }
    if (t->dbf->has_memo_fields()) {
      std::string base = posix_dbf.substr(0, posix_dbf.size() - 4);
      std::string fpt = platform::ToPosixPath(base + ".FPT");
      t->memo = MemoFile::Open(fpt, t->dbf->writable());
    }
  } catch (const Error& e) {
    throw Error(e.code(), "Error opening: " + dbf_path + ". " + WithCode("(", e.code()),
                e.detail());
  }
  if (auto_open_index) {
    const std::string posix_cdx = platform::ToPosixPath(cdx_path);
    if (FileExists(posix_cdx)) {
      try {
        t->index = IndexSet::Open(posix_cdx, *t->dbf, t->dbf->writable());
      } catch (const Error& e) {
        throw IndexOpenError(
            e.code(), WithCode("Error opening index (", e.code()) + ": " + cdx_path, e.detail());
      }
    }
  }
  open_.push_back(t);
  return t;
}

// ---------------------------------------------------------------------------
// TCBDataBase

TCBDataBase::TCBDataBase(TCBEngine* engine) : engine_(engine) {}

TCBDataBase::~TCBDataBase() {
  // Cursors that outlive their database are closed and forget it; opening one
  // again then fails with the open error.
  std::vector<TCBTable*> cursors = all_cursors_;
  for (TCBTable* t : cursors) {
    try {
      t->Close();
    } catch (const Error&) {
      // nothing more can be done for a cursor whose database is going
    }
    t->database_ = nullptr;
  }
}

void TCBDataBase::SetDataPath(const std::string& folder) { SetFolder(&data_path_, folder); }
void TCBDataBase::SetDesignPath(const std::string& folder) { SetFolder(&design_path_, folder); }
void TCBDataBase::SetIndexPath(const std::string& folder) { SetFolder(&index_path_, folder); }

void TCBDataBase::SetFolder(std::string* held, const std::string& folder) {
  if (folder == *held) return;
  CloseAll();
  *held = folder;
  // An empty text stays empty (it means a default folder); a lone "\" would be the root.
  if (!held->empty() && held->back() != '\\') held->push_back('\\');
}

void TCBDataBase::CloseAll() {
  std::vector<TCBTable*> cursors = open_cursors_;
  for (TCBTable* t : cursors) t->Close();
}

void TCBDataBase::Register(TCBTable* t) {
  if (std::find(open_cursors_.begin(), open_cursors_.end(), t) == open_cursors_.end()) {
    open_cursors_.push_back(t);
  }
}

void TCBDataBase::Unregister(TCBTable* t) { std::erase(open_cursors_, t); }

// ---------------------------------------------------------------------------
// TCBTable

struct TCBTable::State {
  std::shared_ptr<OpenTable> t;
  std::uint32_t recno = 0;  // 0 = end of file
  int tag = -1;             // -1 = record order
  CdxEntry entry;           // position in the tag when a tag is selected
  std::string rec;          // the current record as this cursor sees it
  std::string orig;         // the record as last read from the file
  bool changed = false;
  std::map<int, std::string> memo_new;  // field -> new memo text, written on flush
  std::set<std::uint32_t> locks;        // records this cursor holds locked
  // Read-ahead window of a forward scan (see ReadAt).
  std::string window;
  std::uint32_t win_first = 0, win_count = 0;
  std::uint64_t win_gen = 0;
  std::int64_t win_time_ms = 0;
  // Where a step in record order keeps the record it leaves, to put it back
  // when no visible record follows; kept here so that steps reuse the buffers.
  std::string keep_rec, keep_orig;

  DbfFile& dbf() { return *t->dbf; }
  bool Hidden(const std::string& r, bool honour_deleted) const {
    return honour_deleted && !r.empty() && r[0] == '*';
  }
};

TCBTable::TCBTable(TCBDataBase* database, std::string file_alias)
    : database_(database), alias_(std::move(file_alias)) {
  if (database_) database_->all_cursors_.push_back(this);
}

TCBTable::~TCBTable() {
  try {
    Close();
  } catch (const Error&) {
    // a destructor cannot report; Close has released the locks already
  }
  if (database_) std::erase(database_->all_cursors_, this);
}

bool TCBTable::IsOpen() const { return state_ != nullptr; }

std::uint32_t TCBTable::RecNo() const { return state_ ? state_->recno : 0; }

void TCBTable::CheckOpen(const char* operation) const {
  if (!state_) {
    throw Error(kErrClosed,
                "The " + alias_ + " file is not opened for this " + operation + " request.");
  }
}

void TCBTable::Open() {
  Close();
  if (!database_ || !database_->Engine()) {
    throw Error(kErrOpen, "Error opening: " + alias_ + ".DBF. " + WithCode("(", kErrOpen));
  }
  TCBEngine* engine = database_->Engine();
  engine->Start();
  const std::string dbf_name = database_->DataPath() + alias_ + ".DBF";
  const std::string& index_folder =
      database_->IndexPath().empty() ? database_->DataPath() : database_->IndexPath();
  const std::string cdx_name = index_folder + alias_ + ".CDX";
  std::string dbf_formed = dbf_name, cdx_formed = cdx_name;
  if (database_->DataPath().empty()) dbf_formed = ProgramFolder() + dbf_name;
  if (index_folder.empty()) cdx_formed = ProgramFolder() + cdx_name;
  auto st = std::make_unique<State>();
  try {
    st->t = engine->Share(dbf_formed, cdx_formed, AutoOpenIndex);
  } catch (const IndexOpenError& e) {
    // Messages name the files as the database forms them.
    throw Error(e.code(), WithCode("Error opening index (", e.code()) + ": " + cdx_name,
                e.detail());
  } catch (const Error& e) {
    throw Error(e.code(), "Error opening: " + dbf_name + ". " + WithCode("(", e.code()),
                e.detail());
  }
  st->rec = st->t->dbf->BlankRecord();
  state_ = std::move(st);
  database_->Register(this);
  MoveFirst(true);
}

void TCBTable::Close() {
  if (!state_) return;
  std::optional<Error> failure;
  if (state_->changed) {
    try {
      Flush();
    } catch (const Error& e) {
      failure.emplace(e.code(), WithCode("Could not flush record. (", e.code()), e.detail());
    }
  }
  ReleaseLocks();
  state_.reset();
  if (database_) database_->Unregister(this);
  if (failure) throw *failure;
}

void TCBTable::ReleaseLocks() {
  State& s = *state_;
  for (std::uint32_t n : s.locks) {
    auto it = s.t->locks.find(n);
    if (it == s.t->locks.end()) continue;
    if (--it->second <= 0) {
      s.t->locks.erase(it);
      s.dbf().UnlockRecord(n);
    }
  }
  s.locks.clear();
}

// Writes a changed record before the cursor leaves it.
void TCBTable::FlushOnMove(const char* /*step*/) {
  if (!state_->changed) return;
  try {
    Flush();
  } catch (const Error& e) {
    throw Error(e.code(), WithCode("Could not flush record. (", e.code()), e.detail());
  }
}

// Reads record n into the cursor. False when it lies beyond the file's end.
// A forward scan in record order (`scan`) reads a window of records at once and
// takes the following records from it while the window is fresh: read less
// than kWindowMs ago and no write through this table since. Every other read
// goes to the file.
bool TCBTable::ReadAt(std::uint32_t n, bool scan) {
  State& s = *state_;
  if (n == 0) return false;
  DbfFile& dbf = s.dbf();
  const std::size_t rl = dbf.record_len();
  const std::int64_t now = CoarseMillis();
  bool fresh = s.win_count > 0 && s.win_gen == s.t->write_gen && now - s.win_time_ms < kWindowMs;
  if (scan && !(fresh && n >= s.win_first && n < s.win_first + s.win_count)) {
    std::uint32_t want = static_cast<std::uint32_t>(std::max<std::size_t>(1, kWindowBytes / rl));
    s.win_count = 0;
    std::uint32_t got = dbf.ReadRecords(n, want, &s.window);
    if (got == 0) return false;
    s.win_first = n;
    s.win_count = got;
    s.win_gen = s.t->write_gen;
    s.win_time_ms = now;
    fresh = true;
  }
  if (scan && fresh && n >= s.win_first && n < s.win_first + s.win_count) {
    s.rec.assign(s.window, (n - s.win_first) * rl, rl);
  } else {
    std::string r;
    if (!dbf.ReadRecord(n, &r)) return false;
    s.rec = std::move(r);
  }
  s.orig = s.rec;
  s.recno = n;
  s.changed = false;
  s.memo_new.clear();
  return true;
}

namespace {
constexpr std::uint32_t kEof = 0;
}

void TCBTable::MoveFirst(bool forward) {
  State& s = *state_;
  TCBEngine* engine = database_->Engine();
  const bool honour = engine->Globals()->DefaultDeleted;
  s.recno = kEof;
  s.rec = s.dbf().BlankRecord();
  s.changed = false;
  s.memo_new.clear();
  if (s.tag >= 0) {
    IndexSet& ix = *s.t->index;
    CdxEntry e;
    bool ok = forward ? ix.First(s.tag, &e) : ix.Last(s.tag, &e);
    while (ok) {
      s.entry = e;
      // Accept the entry when its record is there, visible and still carries the key.
      if (e.recno >= 1 && ReadAt(e.recno) && !s.Hidden(s.rec, honour)) {
        bool inc = false;
        if (ix.KeyOf(s.tag, s.rec, e.recno, &inc) == e.key && inc) return;
      }
      CdxEntry n;
      ok = forward ? ix.Next(s.tag, e, &n) : ix.Prev(s.tag, e, &n);
      e = n;
    }
    s.recno = kEof;
    s.rec = s.dbf().BlankRecord();
    return;
  }
  std::uint32_t count = s.dbf().RefreshCount(engine->LockAttempts, engine->LockDelay);
  if (forward) {
    for (std::uint32_t n = 1;; ++n) {
      if (n > count) {
        count = s.dbf().RefreshCount(engine->LockAttempts, engine->LockDelay);
        if (n > count) break;
      }
      if (!ReadAt(n, /*scan=*/true)) break;
      if (!s.Hidden(s.rec, honour)) return;
    }
  } else {
    for (std::uint32_t n = count; n >= 1; --n) {
      if (ReadAt(n) && !s.Hidden(s.rec, honour)) return;
    }
  }
  s.recno = kEof;
  s.rec = s.dbf().BlankRecord();
}

// One step in record order from the current record. False (cursor unchanged)
// when there is no visible record in that direction.
bool TCBTable::StepRecordOrder(bool forward) {
  State& s = *state_;
  TCBEngine* engine = database_->Engine();
  const bool honour = engine->Globals()->DefaultDeleted;
  const std::uint32_t from = s.recno;
  s.keep_rec.assign(s.rec);
  s.keep_orig.assign(s.orig);
  std::uint32_t count = s.dbf().known_count();
  if (forward) {
    for (std::uint64_t n = std::uint64_t{from} + 1; n <= 0xFFFFFFFEull; ++n) {
      if (n > count) {
        // Another program may have appended since: look again at the end.
        count = s.dbf().RefreshCount(engine->LockAttempts, engine->LockDelay);
        if (n > count) break;
      }
      if (!ReadAt(static_cast<std::uint32_t>(n), /*scan=*/true)) break;
      if (!s.Hidden(s.rec, honour)) return true;
    }
  } else {
    for (std::uint32_t n = from - 1; n >= 1; --n) {
      if (ReadAt(n) && !s.Hidden(s.rec, honour)) return true;
    }
  }
  s.recno = from;
  s.rec.swap(s.keep_rec);
  s.orig.swap(s.keep_orig);
  return false;
}

bool TCBTable::StepTagOrder(bool forward) {
  State& s = *state_;
  const bool honour = database_->Engine()->Globals()->DefaultDeleted;
  IndexSet& ix = *s.t->index;
  const std::uint32_t from = s.recno;
  const CdxEntry from_entry = s.entry;
  const std::string keep_rec = s.rec, keep_orig = s.orig;
  CdxEntry at = s.entry, e;
  while (forward ? ix.Next(s.tag, at, &e) : ix.Prev(s.tag, at, &e)) {
    at = e;
    if (e.recno >= 1 && ReadAt(e.recno) && !s.Hidden(s.rec, honour)) {
      bool inc = false;
      if (ix.KeyOf(s.tag, s.rec, e.recno, &inc) == e.key && inc) {
        s.entry = e;
        return true;
      }
    }
  }
  s.recno = from;
  s.entry = from_entry;
  s.rec = keep_rec;
  s.orig = keep_orig;
  return false;
}

void TCBTable::GoTop() {
  CheckOpen("GoTop");
  FlushOnMove("GoTop");
  MoveFirst(true);
}

void TCBTable::GoBottom() {
  CheckOpen("GoBottom");
  FlushOnMove("GoBottom");
  MoveFirst(false);
}

void TCBTable::Skip(int count) {
  CheckOpen("Skip");
  FlushOnMove("Skip");
  State& s = *state_;
  if (count == 0) {
    if (s.recno != kEof) ReadAt(s.recno);
    return;
  }
  const bool forward = count > 0;
  long steps = forward ? count : -static_cast<long>(count);
  if (s.recno == kEof) {
    if (forward) return;
    MoveFirst(false);  // back from the end: the last record
    if (s.recno == kEof) return;
    --steps;
  }
  for (; steps > 0; --steps) {
    bool moved = s.tag >= 0 ? StepTagOrder(forward) : StepRecordOrder(forward);
    if (!moved) {
      if (forward) {
        s.recno = kEof;
        s.rec = s.dbf().BlankRecord();
        s.changed = false;
        s.memo_new.clear();
      }
      // Backwards past the first record the cursor stays on it.
      return;
    }
  }
}

bool TCBTable::Eof() {
  CheckOpen("EOF");
  return state_->recno == kEof;
}

namespace {

const DbfField& FieldOrThrow(const DbfFile& dbf, const std::string& name, int* index) {
  int i = dbf.FindField(name);
  if (i < 0) throw Error(kErrField, "Invalid field name: " + name);
  *index = i;
  return dbf.fields()[static_cast<std::size_t>(i)];
}

const DbfField& FieldAtOrThrow(const DbfFile& dbf, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= dbf.fields().size()) {
    throw Error(kErrField, "Invalid field number: " + std::to_string(index));
  }
  return dbf.fields()[static_cast<std::size_t>(index)];
}

}  // namespace

int TCBTable::FieldIndex(const std::string& field) {
  CheckOpen("FieldIndex");
  int fi;
  FieldOrThrow(state_->dbf(), field, &fi);
  return fi;
}

std::string TCBTable::FieldAsString(const std::string& field) {
  CheckOpen("FieldAsString");
  int fi;
  const DbfField& f = FieldOrThrow(state_->dbf(), field, &fi);
  return ReadText(f, fi);
}

std::string TCBTable::FieldAsString(int field) {
  CheckOpen("FieldAsString");
  return ReadText(FieldAtOrThrow(state_->dbf(), field), field);
}

std::string TCBTable::ReadText(const DbfField& f, int fi) {
  State& s = *state_;
  if (!f.IsMemo()) return FieldText(f, s.rec);
  std::string text;
  if (auto it = s.memo_new.find(fi); it != s.memo_new.end()) {
    text = it->second;
  } else {
    std::uint32_t block = 0;
    if (!MemoBlock(f, s.rec, s.dbf().is_vfp(), &block)) {
      throw Error(kErrDataDamaged, "Table file damaged: " + s.dbf().path() + ": memo field " +
                                       f.name + " of record " + std::to_string(s.recno) +
                                       " holds no block number");
    }
    if (block != 0) {
      if (!s.t->memo) throw Error(kErrMemoDamaged, "Memo file missing for " + s.dbf().path());
      text = s.t->memo->Read(block);
    }
  }
  if (f.type == 'M') {
    std::size_t n = text.size();
    while (n > 0 && text[n - 1] == ' ') --n;
    text.resize(n);
  }
  return text;
}

std::int32_t TCBTable::FieldAsInteger(const std::string& field) {
  CheckOpen("FieldAsInteger");
  int fi;
  FieldOrThrow(state_->dbf(), field, &fi);
  return FieldAsInteger(fi);
}

std::int32_t TCBTable::FieldAsInteger(int field) {
  CheckOpen("FieldAsInteger");
  State& s = *state_;
  const DbfField& f = FieldAtOrThrow(s.dbf(), field);
  if (f.IsMemo()) return SaturateInt32(std::atof(ReadText(f, field).c_str()));
  return SaturateInt32(FieldNumber(f, s.rec));
}

bool TCBTable::FieldAsBoolean(const std::string& field) {
  CheckOpen("FieldAsBoolean");
  State& s = *state_;
  int fi;
  const DbfField& f = FieldOrThrow(s.dbf(), field, &fi);
  return FieldLogical(f, s.rec);
}

const DbfField& TCBTable::WritableField(const char* operation, const std::string& field,
                                        int* index) {
  CheckOpen(operation);
  FieldOrThrow(state_->dbf(), field, index);
  return WritableFieldAt(operation, *index);
}

const DbfField& TCBTable::WritableFieldAt(const char* operation, int index) {
  CheckOpen(operation);
  State& s = *state_;
  const DbfField& f = FieldAtOrThrow(s.dbf(), index);
  // At end of file there is no record to write, lock or no lock.
  if (s.recno == kEof || (database_->Engine()->LockEnforce && !s.t->Locked(s.recno))) {
    throw Error(kErrLockRequired, "Lock Required.");
  }
  return f;
}

void TCBTable::ReplaceString(const std::string& field, const std::string& text) {
  int fi;
  const DbfField& f = WritableField("ReplaceString", field, &fi);
  WriteText(f, fi, field, text);
}

void TCBTable::ReplaceString(int field, const std::string& text) {
  const DbfField& f = WritableFieldAt("ReplaceString", field);
  WriteText(f, field, f.name, text);
}

void TCBTable::WriteText(const DbfField& f, int fi, const std::string& field,
                         const std::string& text) {
  State& s = *state_;
  if (f.IsMemo()) {
    if (f.type != 'M' || s.dbf().is_vfp() || !s.t->memo) {
      throw Error(kErrField, "Field cannot be written: " + field);
    }
    s.memo_new[fi] = text;
  } else if (!PutText(f, text, &s.rec)) {
    throw Error(kErrField, "Value does not fit field: " + field);
  }
  s.changed = true;
}

void TCBTable::ReplaceInteger(const std::string& field, std::int32_t value) {
  int fi;
  const DbfField& f = WritableField("ReplaceInteger", field, &fi);
  WriteInteger(f, fi, field, value);
}

void TCBTable::ReplaceInteger(int field, std::int32_t value) {
  const DbfField& f = WritableFieldAt("ReplaceInteger", field);
  WriteInteger(f, field, f.name, value);
}

void TCBTable::WriteInteger(const DbfField& f, int fi, const std::string& field,
                            std::int32_t value) {
  if (f.IsMemo()) {
    WriteText(f, fi, field, std::to_string(value));
    return;
  }
  State& s = *state_;
  if (!PutNumber(f, value, &s.rec)) {
    throw Error(kErrField, "Value does not fit field: " + field);
  }
  s.changed = true;
}

bool TCBTable::RecordLock() {
  CheckOpen("RecordLock");
  State& s = *state_;
  if (s.recno == kEof) return false;
  TCBEngine* engine = database_->Engine();
  const std::uint32_t n = s.recno;
  if (s.changed) FlushOnMove("RecordLock");
  if (engine->AutoUnlockMode == AutoUnlock::auAll) {
    // Locking a record lets go of the others this cursor holds.
    std::set<std::uint32_t> others = s.locks;
    others.erase(n);
    for (std::uint32_t o : others) {
      auto it = s.t->locks.find(o);
      if (it != s.t->locks.end() && --it->second <= 0) {
        s.t->locks.erase(it);
        s.dbf().UnlockRecord(o);
      }
      s.locks.erase(o);
    }
  }
  if (!s.locks.count(n)) {
    if (!s.t->Locked(n)) {
      if (!s.dbf().writable()) return false;
      if (!s.dbf().LockRecord(n, engine->LockAttempts, engine->LockDelay)) return false;
    }
    ++s.t->locks[n];
    s.locks.insert(n);
  }
  // Another program may have changed the record before we had the lock.
  if (!ReadAt(n)) {
    ReleaseLocks();
    return false;
  }
  return true;
}

void TCBTable::Unlock() {
  if (!state_) return;
  std::optional<Error> failure;
  if (state_->changed) {
    try {
      Flush();
    } catch (const Error& e) {
      if (e.code() == kErrUnique) {
        failure.emplace(e.code(), "Unique key violation.", e.detail());
      } else {
        failure.emplace(e.code(), WithCode("Could not perform flush. (", e.code()), e.detail());
      }
      // The change is dropped: the cursor shows the record as the file holds it
      // (which, after a failure part way, may already be the new record).
      State& s = *state_;
      s.rec = s.orig;
      s.changed = false;
      s.memo_new.clear();
      try {
        ReadAt(s.recno);
      } catch (const Error&) {
        // the failure above is the one to report
      }
    }
  }
  ReleaseLocks();
  if (failure) throw *failure;
}

// Writes the changed current record: memo texts, the record, and the index
// entries of every tag whose key or FOR result changed (see IndexSet::Update for
// the order).
void TCBTable::Flush() {
  State& s = *state_;
  if (!s.changed || s.recno == kEof) return;
  TCBEngine* engine = database_->Engine();
  DbfFile& dbf = s.dbf();
  if (!dbf.writable()) throw Error(kErrWrite, "Table file is read only: " + dbf.path());
  // A table flagged as having a production index is written only with that
  // index open: a write without it would leave the index silently wrong.
  if (!s.t->index && dbf.has_cdx_flag()) {
    throw Error(kErrIndexUnsupported, "Production index not open for " + dbf.path());
  }
  const std::uint32_t n = s.recno;
  auto write_record = [&]() {
    for (const auto& [fi, text] : s.memo_new) {
      const DbfField& f = dbf.fields()[static_cast<std::size_t>(fi)];
      std::uint32_t old_block = 0;
      if (!MemoBlock(f, s.orig, false, &old_block)) old_block = 0;
      std::uint32_t block =
          s.t->memo->Write(old_block, text, 1, engine->LockAttempts, engine->LockDelay);
      PutMemoBlock(f, block, &s.rec);
    }
    ++s.t->write_gen;
    dbf.WriteRecord(n, s.rec);
  };
  if (s.t->index) {
    const bool unique_error =
        engine->Globals()->DefaultUniqueTagHandling == UniqueTagHandling::duthError;
    s.t->index->Update(n, s.orig, s.rec, unique_error, engine->LockAttempts, engine->LockDelay,
                       write_record);
  } else {
    write_record();
  }
  s.orig = s.rec;
  s.changed = false;
  s.memo_new.clear();
  if (s.tag >= 0) {
    bool inc = false;
    s.entry.key = s.t->index->KeyOf(s.tag, s.rec, n, &inc);
    s.entry.recno = n;
  }
}

void TCBTable::SetTag(const std::string& tag) {
  CheckOpen("SetTag");
  State& s = *state_;
  if (tag.empty()) {
    s.tag = -1;
    return;
  }
  int t = s.t->index ? s.t->index->FindTag(tag) : -1;
  if (t < 0) throw Error(kErrTag, "The Index Tag \"" + tag + "\" was not found.");
  // A tag whose keys this engine cannot form (null flags, another collation).
  if (!s.t->index->tag(t).usable) throw Error(kErrTag, "Could not set tag.");
  try {
    if (s.recno != kEof) {
      bool inc = false;
      s.entry.key = s.t->index->KeyOf(t, s.rec, s.recno, &inc);
      s.entry.recno = s.recno;
    }
  } catch (const Error&) {
    throw Error(kErrTag, "Could not set tag.");
  }
  s.tag = t;
}

// Walks the entries of `key` in tag order from the first; stops on the first
// visible record that still carries the key. False (cursor at end of file) when none.
bool TCBTable::SeekEntries(int tag, const std::string& key) {
  State& s = *state_;
  const bool honour = database_->Engine()->Globals()->DefaultDeleted;
  IndexSet& ix = *s.t->index;
  CdxEntry e;
  bool ok = ix.SeekFirst(tag, key, &e);
  while (ok && e.key.compare(0, key.size(), key) == 0) {
    if (e.recno >= 1 && ReadAt(e.recno) && !s.Hidden(s.rec, honour)) {
      bool inc = false;
      if (ix.KeyOf(tag, s.rec, e.recno, &inc) == e.key && inc) {
        if (s.tag == tag) s.entry = e;
        return true;
      }
    }
    CdxEntry n;
    ok = ix.Next(tag, e, &n);
    e = n;
  }
  s.recno = kEof;
  s.rec = s.dbf().BlankRecord();
  s.orig.clear();
  s.changed = false;
  return false;
}

bool TCBTable::Seek(const std::string& key) {
  CheckOpen("Seek");
  FlushOnMove("Seek");
  State& s = *state_;
  if (s.tag < 0) throw Error(kErrTag, "Could not set tag.");
  std::string k;
  if (!s.t->index->SeekKey(s.tag, key, &k)) {
    s.recno = kEof;
    s.rec = s.dbf().BlankRecord();
    return false;
  }
  return SeekEntries(s.tag, k);
}

bool TCBTable::Locate(const std::string& fields, const std::string& value, int /*options*/) {
  CheckOpen("Locate");
  State& s = *state_;
  if (fields.find_first_not_of("; ") == std::string::npos) {
    throw Error(kErrField, "Invalid parameter passed to Locate");
  }
  // The fields, in order; the value is compared with their contents side by side.
  std::vector<const DbfField*> fl;
  std::size_t width = 0;
  for (std::size_t p = 0; p <= fields.size();) {
    std::size_t q = fields.find(';', p);
    if (q == std::string::npos) q = fields.size();
    std::string name = fields.substr(p, q - p);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (!name.empty()) {
      int fi;
      fl.push_back(&FieldOrThrow(s.dbf(), name, &fi));
      width += static_cast<std::size_t>(fl.back()->len);
    }
    p = q + 1;
  }
  FlushOnMove("Locate");
  std::string want = value.substr(0, std::min(value.size(), width));
  want.resize(width, ' ');

  // Through a tag whose key begins with the field (or is the field in capitals).
  if (fl.size() == 1 && fl[0]->type == 'C' && s.t->index) {
    IndexSet& ix = *s.t->index;
    const std::string& fname = fl[0]->name;
    for (int t = 0; t < ix.tag_count(); ++t) {
      const TagDef& td = ix.tag(t);
      // Only tags that hold every record: no FOR expression, not unique.
      if (td.filter || td.info.unique || td.key_type != KeyType::kChar) continue;
      std::string expr;
      for (char c : td.info.key_expr) {
        if (c != ' ') expr.push_back(AsciiUpper(c));
      }
      bool upper = expr == "UPPER(" + fname + ")";
      bool begins =
          expr.rfind(fname, 0) == 0 && (expr.size() == fname.size() || expr[fname.size()] == '+');
      if (!upper && !begins) continue;
      // In capitals as the table's code page pairs its letters, like the tag's keys.
      std::string k = upper ? CaseMap::ForMark(s.dbf().code_page()).Upper(want) : want;
      if (k.size() > static_cast<std::size_t>(td.info.key_len)) continue;
      bool found = SeekEntries(t, k);
      if (found && s.tag >= 0 && s.tag != t) {
        bool inc = false;
        s.entry.key = ix.KeyOf(s.tag, s.rec, s.recno, &inc);
        s.entry.recno = s.recno;
      }
      return found;
    }
  }

  // Record order.
  TCBEngine* engine = database_->Engine();
  const bool honour = engine->Globals()->DefaultDeleted;
  std::uint32_t count = s.dbf().RefreshCount(engine->LockAttempts, engine->LockDelay);
  for (std::uint32_t n = 1;; ++n) {
    if (n > count) {
      count = s.dbf().RefreshCount(engine->LockAttempts, engine->LockDelay);
      if (n > count) break;
    }
    if (!ReadAt(n, /*scan=*/true)) break;
    if (s.Hidden(s.rec, honour)) continue;
    std::string have;
    for (const DbfField* f : fl) have.append(FieldBytes(*f, s.rec));
    if (have == want) {
      if (s.tag >= 0) {
        bool inc = false;
        s.entry.key = s.t->index->KeyOf(s.tag, s.rec, s.recno, &inc);
        s.entry.recno = s.recno;
      }
      return true;
    }
  }
  s.recno = kEof;
  s.rec = s.dbf().BlankRecord();
  return false;
}

}  // namespace table
