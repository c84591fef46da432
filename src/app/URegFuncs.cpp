/*
 * Registry reads that turn any lookup failure into the caller's default; ReadRegString adds the
 * settings key prefix and trims what results.
 */
#include "app/URegFuncs.h"

#include "platform/strings.h"
#include "registry/reg_file.h"

std::string ReadRegValue(const std::string& key_path, const std::string& value_name,
                         const std::string& deflt) {
  try {
    if (auto text = registry::ReadLocalMachineText(key_path, value_name)) return *text;
  } catch (...) {
    // Any failure of the lookup gives the default, silently.
  }
  return deflt;
}

std::string ReadRegString(const std::string& section, const std::string& value_name,
                          const std::string& deflt) {
  // Trimming comes after the fallback, so a padded default is trimmed too.
  return platform::Trim(ReadRegValue("SOFTWARE\\Palvoran\\" + section, value_name, deflt));
}
