// The local machine's registry, read from a registry export file.
//
// On this platform the settings that Windows keeps below HKEY_LOCAL_MACHINE live in
// a file in the registry export format, which an administrator can export from
// Windows and drop in place: the path in the environment variable PALVORAN_REGISTRY,
// else /etc/palvoran/registry.reg. Accepted forms:
//   - "REGEDIT4": 8-bit text; hex(1)/hex(2) data is 8-bit text;
//   - "Windows Registry Editor Version 5.00": UTF-16LE with its byte-order mark, or
//     UTF-8 with or without one; hex(1)/hex(2) data is UTF-16LE.
// Lines end with CR LF, LF or CR. Sections [HKEY_LOCAL_MACHINE\key] (also [HKLM\key])
// open a key; [-HKEY_LOCAL_MACHINE\key] deletes the key with its subkeys; sections of
// other hives are passed over. Value lines: "name"=data or @=data (the default value),
// with data "text" (escapes \\ and \"; another backslash stays as written), -, to
// delete the value, dword:XXXXXXXX, hex:bytes or hex(N):bytes, where a hex line may go
// on after a trailing backslash. Lines starting with ";" are comments. A malformed
// line is passed over; later lines win over earlier ones. Key paths and value names
// are matched without regard to case (ASCII and Latin-1 letters).
//
// Text from UTF-16 or UTF-8 is turned into 8-bit bytes: a character up to U+00FF
// becomes that byte, any other character becomes "?".
//
// The file is read afresh at each lookup; nothing is cached and nothing is written.
//
// Thread rules: pure functions of the file; safe from any thread.
#ifndef REGISTRY_REG_FILE_H_
#define REGISTRY_REG_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace registry {

// Registry value types, numbered as Windows numbers them (the N of hex(N)).
enum ValueType : std::uint32_t {
  kNone = 0,
  kString = 1,
  kExpandString = 2,
  kBinary = 3,
  kDword = 4,
  kDwordBigEndian = 5,
  kLink = 6,
  kMultiString = 7,
  kQword = 11,
};

// A stored value: its type and its data bytes as the registry holds them.
struct Value {
  std::uint32_t type = kNone;
  std::string data;
  // For kString and kExpandString: true when `data` is UTF-16LE (hex(1)/hex(2) data
  // of a version 5.00 file), false when it is 8-bit text.
  bool utf16 = false;
};

// Largest registry file read; a larger file counts as unreadable.
inline constexpr std::size_t kMaxFileBytes = 256u << 20;

// Looks up the value `value_name` ("" for the default value, @) of the key
// `key_path` (below HKEY_LOCAL_MACHINE, "\" between names, no leading "\") in the
// bytes of an export file. Returns nullopt when the file is not an export file,
// when the key or the value does not exist, or when it was deleted. Throws only
// std::bad_alloc.
std::optional<Value> FindValue(std::string_view file, std::string_view key_path,
                               std::string_view value_name);

// The text a value yields: a string or expandable string up to its first NUL
// (references left unexpanded); a dword as unsigned decimal; binary data of fewer
// than 128 bytes as upper-case hex pairs (none: the empty text). nullopt for every
// other type, binary data of 128 bytes or more, and a dword not of 4 bytes, all of
// which give the caller's default.
std::optional<std::string> ValueText(const Value& value);

// The path of the registry file: $PALVORAN_REGISTRY when set and not empty, else
// /etc/palvoran/registry.reg.
std::string RegistryFilePath();

// Reads the registry file and gives the text of the value (as ValueText), or
// nullopt when the file is missing, unreadable or larger than kMaxFileBytes, or the
// value is missing or gives the default. Throws only std::bad_alloc.
std::optional<std::string> ReadLocalMachineText(std::string_view key_path,
                                                std::string_view value_name);

}  // namespace registry

#endif  // REGISTRY_REG_FILE_H_
