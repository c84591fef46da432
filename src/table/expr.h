// xBase expressions as index tags use them: a parser into a small tree, an
// evaluator over one record, and the key encodings of the compound index.
//
// Supported: field names (optionally `alias.field` or `alias->field`), string
// literals ('..', "..", [..]), numbers, .T./.F., + and - on strings (- moves the
// left side's trailing blanks to the end) and numbers, * and / on numbers,
// comparisons (= == <> # != < > <= >=, with the prefix rule of = on strings), $,
// .NOT./!, .AND., .OR., parentheses, and the functions UPPER, LOWER, STR, DTOS,
// LEFT, RIGHT, SUBSTR, TRIM, RTRIM, LTRIM, ALLTRIM, PADL, PADR, IIF, DELETED, VAL
// (names case-insensitive, and shortened to four or more letters as xBase allows).
// UPPER and LOWER pair the letters of the table's code page (code_page.h).
//
// The result type and, for text, the width come from the expression itself and
// the table's field list, never from a record: TRIM() keeps its argument's width,
// so a key's length is the same for every record.
//
// Thread rules: a parsed Expr is immutable; Eval is safe from any thread.
#ifndef TABLE_EXPR_H_
#define TABLE_EXPR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "table/dbf_file.h"

namespace table {

class CaseMap;

// Key kinds of the compound index and how their bytes are formed.
enum class KeyType {
  kChar,     // text, blank padded to the key length, bytes compared unsigned
  kNumeric,  // 8-byte transformed double
  kDate,     // Julian day as an 8-byte transformed double
  kLogical,  // one byte T or F
  kInteger,  // Visual FoxPro integer: value + 0x80000000, 4 bytes big-endian
};

struct Value {
  char type = 'C';  // C (text), N (number), D (Julian day in n; 0 = blank), L (logical)
  std::string s;
  double n = 0;
  bool b = false;
};

class Expr {
 public:
  struct Node;
  // Parses `text` against the fields of `dbf` (which must outlive the Expr).
  // Throws Error(kErrExpression, message) for a syntax error, an unknown field or
  // function, or operands of the wrong type.
  static std::unique_ptr<Expr> Parse(std::string_view text, const DbfFile& dbf);
  ~Expr();

  // Evaluates on one record (`rec` as read from the table; byte 0 is the deletion
  // flag). Throws Error(kErrExpression) for a value that cannot be computed.
  Value Eval(std::string_view rec) const;

  char result_type() const;  // C, N, D or L
  int result_width() const;  // width of a text result

  // The key kind and length a tag on this expression has; the key of a record.
  KeyType key_type() const { return key_type_; }
  int key_len() const { return key_len_; }
  std::string Key(std::string_view rec) const;
  // The field number when the expression is a single field, else -1.
  int single_field() const;

 private:
  Expr() = default;
  std::unique_ptr<Node> root_;
  const DbfFile* dbf_ = nullptr;
  const CaseMap* cases_ = nullptr;  // the table's code page
  KeyType key_type_ = KeyType::kChar;
  int key_len_ = 0;
};

// Key encodings (byte strings that compare, unsigned, in value order).
std::string EncodeNumericKey(double v);
std::string EncodeIntegerKey(std::int32_t v);

}  // namespace table

#endif  // TABLE_EXPR_H_
