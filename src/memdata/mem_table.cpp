/*
 * Defines Table's fields and active flag and loads tab-separated text into a packed pool.
 * LoadFromText splits the text into lines and maps the first line's names to fields through
 * FieldIndex. It then packs each later line as length-prefixed values into a local pool and offset
 * list. These replace the table's rows only after the whole text is read, so a throw leaves the
 * earlier rows and the active flag as they were. Value walks a row's length bytes to reach one
 * field.
 */
#include "memdata/mem_table.h"

#include <cstdint>
#include <limits>

#include "platform/file_read.h"
#include "platform/strings.h"
#include "platform/win_path.h"

namespace memdata {
namespace {

// Calls `fn(value)` for each value of `line` by the cutting rule; returns the count.
template <typename Fn>
std::size_t CutValues(std::string_view line, char delimiter, Fn fn) {
  // The loop ends when pos reaches the end. "a<TAB>" yields only "a", "a<TAB><TAB>" yields "a" and
  // "", and an empty line yields nothing.
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t end = line.find(delimiter, pos);
    if (end == std::string_view::npos) {
      fn(count++, line.substr(pos));
      break;
    }
    fn(count++, line.substr(pos, end - pos));
    pos = end + 1;
  }
  return count;
}

}  // namespace

void Table::AddField(std::string name, std::size_t size) {
  if (active_) throw Error("Cannot perform this operation on an open dataset");
  // The 255 limit lets every value's length fit in the single length byte of the pool.
  if (size == 0 || size > 255) throw Error("Invalid field size: " + std::to_string(size));
  fields_.push_back(FieldDef{std::move(name), size});
}

int Table::FieldIndex(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    // With duplicate names, the first field wins.
    if (platform::EqualsNoCase(fields_[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

void Table::SetActive(bool active) {
  if (!active) {
    // Swapping with empty containers gives back their memory, which clear() would keep.
    std::string().swap(pool_);
    std::vector<std::uint32_t>().swap(row_offsets_);
  }
  active_ = active;
}

void Table::LoadFromTextFile(const std::string& file_name) {
  std::string text;
  const int err = platform::ReadWholeFile(platform::ToPosixPath(file_name), kMaxFileBytes, &text);
  if (err != 0) {
    throw Error("Cannot open file \"" + platform::FullPath(file_name) + "\". " +
                platform::SystemErrorText(err));
  }
  LoadFromText(text);
}

void Table::LoadFromText(std::string_view text) {
  // When there is no zero byte, find returns npos and the whole text is kept.
  text = text.substr(0, text.find('\0'));
  const std::size_t nfields = fields_.size();

  std::vector<int> column_field;  // field of each column of the first line, or -1
  bool have_names = false;
  std::string pool;
  std::vector<std::uint32_t> offsets;
  std::vector<std::string_view> row(nfields);

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      pos = end + 1;
      // A CR directly followed by LF ends one line. For LF then CR, the CR ends an empty line of
      // its own. A line end at the very end leaves pos at size, so no line is added.
      if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    }

    // The first line is the names line even when empty; it then gives zero names, and any later
    // line with a value fails.
    if (!have_names) {
      have_names = true;
      CutValues(line, delimiter_, [&](std::size_t, std::string_view name) {
        column_field.push_back(FieldIndex(name));
      });
      continue;
    }

    const std::size_t names = column_field.size();
    for (auto& v : row) v = {};
    std::size_t count = CutValues(line, delimiter_, [&](std::size_t i, std::string_view v) {
      // Values past the names are skipped here but still counted, which lets the check below fail
      // the load.
      if (i >= names) return;
      const int f = column_field[i];
      // An empty value never overwrites, so of two columns on one field the later non-empty value
      // wins.
      if (f >= 0 && !v.empty()) row[f] = v.substr(0, fields_[f].size);
    });
    if (count > names) throw Error("List index out of bounds (" + std::to_string(names) + ")");

    // A row adds at most nfields × (1 + 255) bytes, so this keeps every row's offset within
    // uint32. For 3 fields a row takes at most 768 bytes, and the guard leaves 1024.
    if (pool.size() > std::numeric_limits<std::uint32_t>::max() - (nfields + 1) * 256) {
      throw Error("Out of memory");
    }
    offsets.push_back(static_cast<std::uint32_t>(pool.size()));
    for (std::string_view v : row) {
      // The byte is at most 255, because each value was cut to its field's size.
      pool.push_back(static_cast<char>(v.size()));
      pool.append(v);
    }
  }

  // Rows are committed only here, after every line has been read.
  pool_ = std::move(pool);
  row_offsets_ = std::move(offsets);
  active_ = true;
}

std::string_view Table::Value(std::size_t row, std::size_t field) const {
  // There are no bounds checks; the walk relies on the caller's row and field preconditions. Each
  // earlier field is skipped by 1 + its length.
  std::size_t p = row_offsets_[row];
  for (std::size_t f = 0;; ++f) {
    const std::size_t len = static_cast<unsigned char>(pool_[p]);
    if (f == field) return std::string_view(pool_).substr(p + 1, len);
    p += 1 + len;
  }
}

}  // namespace memdata
