// Field values of a record: decoding every stored field type into text, numbers,
// dates and logicals, and encoding the types the engine writes. Works on a record
// buffer (DbfFile::ReadRecord) and knows nothing of files, except that memo
// fields hand back the block number for the caller to read.
//
// Thread rules: pure functions, safe from any thread.
#ifndef TABLE_FIELD_H_
#define TABLE_FIELD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "table/dbf_file.h"

namespace table {

// The stored bytes of the field.
std::string_view FieldBytes(const DbfField& f, std::string_view rec);

// The field as text, except memos: C/N/F/L/D as stored less trailing blanks;
// I, Y, B, T formatted (decimal, fixed 4 places, %.*f with the field's decimals,
// YYYYMMDDhhmmss).
std::string FieldText(const DbfField& f, std::string_view rec);

// The memo block a memo field points at (0 = none). `vfp` selects the 4-byte
// binary pointer of Visual FoxPro tables. False when the field's text is not a
// number (damage).
bool MemoBlock(const DbfField& f, std::string_view rec, bool vfp, std::uint32_t* block);

// Numeric value: N/F parsed (blank or unparsable gives 0), I, Y, B as stored,
// L 1/0, D/T Julian day, C parsed as a number.
double FieldNumber(const DbfField& f, std::string_view rec);
// Date of a D or T field as a Julian day number; 0 when blank.
long FieldJulian(const DbfField& f, std::string_view rec);
// Logical: T, t, Y, y are true for L and C fields; numbers are true when not 0.
bool FieldLogical(const DbfField& f, std::string_view rec);

// Saturating conversion of a value to 32 bits, truncating toward zero.
std::int32_t SaturateInt32(double v);

// Encoders. Each writes the field's bytes of *rec and returns true, or returns
// false (leaving *rec unchanged) when the value cannot be stored in the field.
// C: cut or blank-filled to the width. N/F: the number right-aligned with the
// field's decimals; false when too wide. L: "T"/"F". D: YYYYMMDD text.
bool PutText(const DbfField& f, std::string_view text, std::string* rec);
bool PutNumber(const DbfField& f, double value, std::string* rec);
// The memo pointer of a FoxPro 2.x memo field (block 0 = blanks).
void PutMemoBlock(const DbfField& f, std::uint32_t block, std::string* rec);

}  // namespace table

#endif  // TABLE_FIELD_H_
