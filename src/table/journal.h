// The update journal of a production index: a small file beside the index that
// says, while an update that changes index keys is under way, which record it
// changes, which tags it touches with which keys, and what each write step of
// the index is about to overwrite. An update that ends clears it; one that was
// cut short (the process killed, a failed write) leaves it, and the next
// update bracket of any engine on the table repairs from it first (IndexSet).
// Layout and the repair: docs/journal.md.
//
// The file is read and written only under the index update lock, so every
// engine on the table shares one journal. Programs that know nothing of it
// never see it.
//
// Thread rules: used by one thread at a time (the main thread).
#ifndef TABLE_JOURNAL_H_
#define TABLE_JOURNAL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "table/cdx.h"
#include "table/os_file.h"

namespace table {

class UpdateJournal : public CdxStepLog {
 public:
  // A tag the update changes: its number and name, and the record's key and
  // FOR result before and after.
  struct TagChange {
    int tag = 0;
    std::string name;
    bool old_in = false, new_in = false;
    std::string old_key, new_key;
  };
  struct Intent {
    std::uint32_t recno = 0;
    std::vector<TagChange> tags;
    std::vector<CdxSavedStep> steps;
  };

  // The journal of the index file `cdx_path`: the same name with the extension
  // "JNL" (in the case of the index's extension).
  static std::string PathFor(const std::string& cdx_path);

  explicit UpdateJournal(std::string path);
  ~UpdateJournal() override;
  UpdateJournal(const UpdateJournal&) = delete;
  UpdateJournal& operator=(const UpdateJournal&) = delete;
  const std::string& path() const { return path_; }

  // Whether the file holds an update's record (checked by its first bytes only).
  // False when the file does not exist. Throws Error(kErrRead).
  bool Pending();
  // Reads the whole record; false when none is there or it is torn (written
  // only in part: then nothing was written after it). Afterwards further
  // steps are added after those read (a repair's own steps).
  bool Read(Intent* out);

  // Starts an update's record (creating the file when needed) and writes its
  // intent; throws Error(kErrWrite) when that fails, before anything else is
  // written. Steps logged from here on are added to it.
  void Begin(std::uint32_t recno, const std::vector<TagChange>& tags);
  // Clears the record (also a torn one): the update ended and the index agrees
  // with the record. Throws Error(kErrWrite).
  void End();
  // True between Begin (or a Read that found a record) and End.
  bool active() const { return active_; }

  void BeforeStep(long long size_before, long long size_after,
                  const std::vector<CdxRegionView>& regions) override;

 private:
  void OpenFile(bool create);
  void WriteOrThrow(std::uint64_t off, const std::vector<std::uint8_t>& b);
  // Maps the file, grown (with its blocks allocated) to hold `need` bytes;
  // false when that cannot be done (writes then go through the file).
  bool Map(std::size_t need);

  std::string path_;
  OsFile file_;
  bool active_ = false;
  std::uint64_t generation_ = 0;
  std::uint32_t next_step_ = 0;
  std::uint64_t pos_ = 0;  // where the next step goes
  std::vector<std::uint8_t> buf_;
  // The file mapped shared: a write is a copy into the page cache, with no
  // system call and no time stamp update per update (see docs/journal.md).
  std::uint8_t* map_ = nullptr;
  std::size_t map_len_ = 0;
  bool map_failed_ = false;
};

}  // namespace table

#endif  // TABLE_JOURNAL_H_
