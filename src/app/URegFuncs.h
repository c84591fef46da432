// The registry lookup through which the program reads its settings: values of the
// local machine's registry below SOFTWARE\Palvoran\<section>. Nothing is ever
// written. On this platform the registry is the export file that registry/reg_file.h
// describes, read afresh at each call.
//
// Thread rules: main thread (the functions themselves are safe from any thread).
#ifndef APP_UREGFUNCS_H_
#define APP_UREGFUNCS_H_

#include <string>

// The value `value_name` of the key `key_path` below the local machine's registry,
// as text: a string or expandable string up to its first NUL (unexpanded), a dword
// in unsigned decimal, binary data under 128 bytes as upper-case hex pairs. Gives
// `deflt` for a missing or unreadable registry file, key or value, for any other
// type, for binary data of 128 bytes or more, and on any error. Not trimmed. Never
// throws.
std::string ReadRegValue(const std::string& key_path, const std::string& value_name,
                         const std::string& deflt);

// ReadRegValue() of the key "SOFTWARE\Palvoran\" followed by `section` (no
// separator added), trimmed of the bytes 0 to 32 at both ends, whether it is the
// stored value or the default. Never throws.
std::string ReadRegString(const std::string& section, const std::string& value_name,
                          const std::string& deflt);

#endif  // APP_UREGFUNCS_H_
