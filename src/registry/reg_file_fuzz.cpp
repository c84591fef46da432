// Feeds arbitrary bytes to the registry file parser as a whole export file and
// turns whatever it finds into text. The parser must never crash, and its memory
// stays proportional to the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "registry/reg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"InstallPath", ""}) {
    const auto value = registry::FindValue(file, "SOFTWARE\\Palvoran\\Control", name);
    if (value) (void)registry::ValueText(*value);
  }
  return 0;
}
