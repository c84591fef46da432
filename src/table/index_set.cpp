#include "table/index_set.h"

namespace table {

// Interim: index files are not opened yet; tables open without tags.
std::unique_ptr<IndexSet> IndexSet::Open(const std::string&, const DbfFile&, bool) {
  return nullptr;
}
IndexSet::~IndexSet() = default;
int IndexSet::FindTag(std::string_view) const { return -1; }
std::string IndexSet::KeyOf(int, std::string_view, std::uint32_t, bool*) const { return {}; }
bool IndexSet::SeekKey(int, std::string_view, std::string*) const { return false; }
bool IndexSet::First(int, CdxEntry*) { return false; }
bool IndexSet::Last(int, CdxEntry*) { return false; }
bool IndexSet::Next(int, const CdxEntry&, CdxEntry*) { return false; }
bool IndexSet::Prev(int, const CdxEntry&, CdxEntry*) { return false; }
bool IndexSet::SeekFirst(int, std::string_view, CdxEntry*) { return false; }
void IndexSet::Update(std::uint32_t, std::string_view, std::string_view, bool, int, int,
                      const std::function<void()>& write_record) {
  write_record();
}

}  // namespace table

