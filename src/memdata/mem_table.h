// An in-memory table of text fields, loaded from a tab-separated text file whose
// first line names the columns. It holds small lists such as the extension-type
// list; rows keep the order of the file's lines and are never sorted.
//
// The table is inactive (no rows) or active (open with the rows it holds). Making it
// inactive discards its rows.
//
// The text file, taken byte for byte:
//   - 8-bit text, no code page, no byte-order mark; a zero byte ends the text.
//   - Lines end at CR LF, LF or CR; LF CR is two line ends with an empty line
//     between; a line end at the very end of the text adds no line.
//   - Values are cut from the left, each ending at the next delimiter, and cutting
//     stops as soon as the rest of the line is empty: "a<TAB>" is one value,
//     "a<TAB><TAB>" two (the second empty), an empty line none. No quoting.
//   - The first line names the columns. A name is matched with the field names
//     without regard to ASCII case and without trimming; a name that matches no
//     field (an empty one, one with a blank around it) drops its column. Two
//     columns may feed one field: the later non-empty value wins.
//   - Every further line is one row, empty lines included. A value goes to its
//     column's field, cut to the field's size (its first bytes kept); missing and
//     empty values leave the field empty. A line with more values than the first
//     line has names fails the load with "List index out of bounds (N)", N being the
//     number of names.
//
// Thread rules: a Table belongs to one thread (the main thread); no locking.
#ifndef MEMDATA_MEM_TABLE_H_
#define MEMDATA_MEM_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace memdata {

// The one exception type of this layer; what() is the message the user sees.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text field: its name and its size in bytes (1 to 255).
struct FieldDef {
  std::string name;
  std::size_t size;
};

class Table {
 public:
  // Largest file LoadFromTextFile() reads; a larger one fails to open (EFBIG).
  static constexpr std::size_t kMaxFileBytes = 16u << 20;

  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Adds a text field of `size` bytes (1 to 255). Fields are defined while the
  // table is inactive; throws Error otherwise or for a size out of range.
  void AddField(std::string name, std::size_t size);
  const std::vector<FieldDef>& fields() const { return fields_; }
  // The position of the field named `name` (without regard to ASCII case), or -1.
  int FieldIndex(std::string_view name) const;

  bool active() const { return active_; }
  // Activating opens the table with the rows it holds (none unless loaded);
  // deactivating discards every row.
  void SetActive(bool active);

  // The byte that ends a value in the text file; a tab unless set otherwise.
  char delimiter() const { return delimiter_; }
  void SetDelimiter(char delimiter) { delimiter_ = delimiter; }

  // Loads the text file `file_name` (a path as the system forms it) by the rules
  // above, replacing the rows held, and leaves the table active.
  // Failure: Error "Cannot open file "<full path>". <system text>" when the file
  // cannot be opened or read (the full path completes a relative one against the
  // current folder), or the error of LoadFromText(); the table is then unchanged.
  void LoadFromTextFile(const std::string& file_name);

  // Loads from text already in memory; same rules and failure as above, without the
  // file errors.
  void LoadFromText(std::string_view text);

  std::size_t RowCount() const { return row_offsets_.size(); }
  // The value of field number `field` in row `row`; empty for an empty field.
  // Requires row < RowCount() and field < fields().size(). The view stays valid
  // until the rows change.
  std::string_view Value(std::size_t row, std::size_t field) const;

 private:
  std::vector<FieldDef> fields_;
  bool active_ = false;
  char delimiter_ = '\t';
  // Rows, packed: for each row, for each field, a length byte and that many bytes.
  // row_offsets_[r] is where row r starts in pool_. Kept this small so that a file
  // of empty lines cannot take much more memory than the file itself.
  std::string pool_;
  std::vector<std::uint32_t> row_offsets_;
};

}  // namespace memdata

#endif  // MEMDATA_MEM_TABLE_H_
