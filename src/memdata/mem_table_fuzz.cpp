// Feeds arbitrary bytes to the tab-separated text loader of the in-memory table and
// reads every value back. The loader must never crash; a refused text must leave the
// table as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "memdata/mem_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  memdata::Table t;
  t.AddField("TypePlusExt", 20);
  t.AddField("ExtensionType", 10);
  t.AddField("Extension", 10);
  try {
    t.LoadFromText(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const memdata::Error&) {
    if (t.active() || t.RowCount() != 0) std::abort();
    return 0;
  }
  std::size_t total = 0;
  for (std::size_t r = 0; r < t.RowCount(); ++r) {
    for (std::size_t f = 0; f < t.fields().size(); ++f) {
      const std::string_view v = t.Value(r, f);
      if (v.size() > t.fields()[f].size) std::abort();
      total += v.size();
    }
  }
  if (total > size) std::abort();
  return 0;
}
