// Building whole tables: a new table file with its memo file and production
// index, filled with rows, each row written and indexed the way the engine
// writes records. Used by dbftool's `create` and by tests.
//
// Thread rules: used by one thread at a time.
#ifndef TABLE_BUILDER_H_
#define TABLE_BUILDER_H_

#include <string>
#include <vector>

#include "table/dbf_file.h"

namespace table {

struct TagSpec {
  std::string name;
  std::string key_expr;
  std::string for_expr;  // empty for none
  bool unique = false;
  bool descending = false;
};

// One row: a text per field in field order ("" = blank), the way ReplaceString
// takes them (memo fields take their text). `deleted` marks the record deleted.
struct RowSpec {
  std::vector<std::string> values;
  bool deleted = false;
};

// Creates `posix_dbf` (and beside it .FPT when a field is a memo, .CDX with the
// tags when there are any; both named with the table's base name and upper-case
// extensions) and appends the rows. `code_page` is the table's code-page mark
// (code_page.h), which the case functions of the tags follow. Throws
// table::Error: kErrField for a bad field list or a value that does not fit its
// field, kErrExpression for a tag expression the engine cannot evaluate,
// kErrWrite on a write failure.
void CreateTable(const std::string& posix_dbf, const std::vector<DbfFieldSpec>& fields,
                 const std::vector<TagSpec>& tags, const std::vector<RowSpec>& rows,
                 std::uint8_t code_page = 0);

// Appends one row to an open table (with its memo file and index when given).
// Returns the record number.
class MemoFile;
class IndexSet;
std::uint32_t AppendRow(DbfFile& dbf, MemoFile* memo, IndexSet* index, const RowSpec& row);

// Rebuilds every tag of the production index `posix_cdx` of the table
// `posix_dbf` from the records: same names, key and FOR expressions, unique and
// descending flags. Holds the table to itself meanwhile: every record lock and
// the header lock (the range other programs lock a whole table with) and the
// index update lock; raises Error(kErrLock) when another program holds any of
// them. The new index is built in a scratch file beside the table, then written
// over the old one in place (programs that keep the index open see it through
// its change counter, which moves on) and the update journal is cleared.
// Raises Error(kErrIndexDamaged) when the tag list cannot be read, and
// kErrIndexUnsupported for tags whose keys this engine does not form.
void RebuildIndex(const std::string& posix_dbf, const std::string& posix_cdx);

// Checks every tag of `index` against the records of `dbf`: the tree's structure,
// entries in strictly ascending order, every entry's key equal to its
// expression on its record, and one entry per record that passes the FOR
// expression (deleted records included; a unique tag holds each key once).
// One line per fault, empty when the index matches the table. A tag whose keys
// this engine does not form (a null flag byte, another collation) has its tree
// checked but its keys not compared: that is a line in `notes` (when given),
// not a fault.
std::vector<std::string> CheckIndex(DbfFile& dbf, IndexSet& index,
                                    std::vector<std::string>* notes = nullptr);

}  // namespace table

#endif  // TABLE_BUILDER_H_
