/*
 * Checks expression parsing and evaluation against the single record built in SetUp. It covers
 * text results, logical results, key types and lengths, and parses that must throw. Each
 * table-driven test loops its cases under SCOPED_TRACE, so a failure names the expression. The
 * last test checks that numeric and integer key encodings, compared as bytes, sort in the same
 * order as the numbers.
 */
#include "table/expr.h"

#include <gtest/gtest.h>

#include "table/error.h"
#include "table/field.h"
#include "table/test_util.h"

namespace table {
namespace {

// One record of a small table: NAME C10 "  Ab cd", CITY C8 "Oslo", QTY N6.2 -12.5,
// MYINDEX N10 42, BORN D 19950612, OK L T.
class ExprTest : public ::testing::Test {
 protected:
  // Creates the table, opens it and fills a blank record through PutText. Each ASSERT stops the
  // fixture when a value does not fit its field, so every test below sees the same record.
  void SetUp() override {
    DbfFile::Create(dir_.file("E.DBF"),
                    {{"NAME", 'C', 10, 0},
                     {"CITY", 'C', 8, 0},
                     {"QTY", 'N', 6, 2},
                     {"MYINDEX", 'N', 10, 0},
                     {"BORN", 'D', 8, 0},
                     {"OK", 'L', 1, 0}},
                    false);
    dbf_ = DbfFile::Open(dir_.file("E.DBF"), true);
    rec_ = dbf_->BlankRecord();
    const auto& f = dbf_->fields();
    ASSERT_TRUE(PutText(f[0], "  Ab cd", &rec_));
    ASSERT_TRUE(PutText(f[1], "Oslo", &rec_));
    ASSERT_TRUE(PutText(f[2], "-12.5", &rec_));
    ASSERT_TRUE(PutText(f[3], "42", &rec_));
    ASSERT_TRUE(PutText(f[4], "19950612", &rec_));
    ASSERT_TRUE(PutText(f[5], "T", &rec_));
  }
  // Parses against the table's fields, then evaluates on rec_. Parse throws Error on bad text,
  // which RejectedExpressions relies on.
  Value Eval(const std::string& text) { return Expr::Parse(text, *dbf_)->Eval(rec_); }

  testing::ScratchDir dir_;
  std::unique_ptr<DbfFile> dbf_;
  std::string rec_;
};

TEST_F(ExprTest, TextResults) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // Results keep field widths. UPPER(name) stays 10 wide, STR without a width gives 10 characters
  // and no decimals, and a number too wide for STR gives asterisks. city-name moves the left
  // side's trailing blanks to the end: "Oslo", then "  Ab cd   ", then four blanks, 18 in all. IIF
  // pads 'no' to "no ".
  const Case cases[] = {
      {"UPPER(name)", "  AB CD   "},
      {"lower(CITY)", "oslo    "},
      {"STR(MyIndex,10)", "        42"},
      {"STR(-42,10)", "       -42"},
      {"STR(qty)", "       -12"},
      {"STR(qty,8,2)", "  -12.50"},
      {"STR(123456,4)", "****"},
      {"DTOS(born)", "19950612"},
      {"LEFT(city,2)", "Os"},
      {"RIGHT(TRIM(city),2)", "lo"},
      {"SUBSTR(name,3,2)", "Ab"},
      {"SUBS(name,6)", "cd   "},
      {"TRIM(name)", "  Ab cd"},
      {"LTRIM(name)", "Ab cd   "},
      {"ALLTRIM(name)", "Ab cd"},
      {"ALLT(name)+'|'", "Ab cd|"},
      {"PADL('x',3)", "  x"},
      {"PADR('x',3,'*')", "x**"},
      {"city+name", "Oslo      Ab cd   "},
      {"city-name", "Oslo  Ab cd       "},
      {"e.city + [!]", "Oslo    !"},
      {"e->CITY", "Oslo    "},
      {"IIF(ok, \"yes\", 'no')", "yes"},
      {"IIF(.NOT.ok, \"yes\", 'no')", "no "},
      {"STR(VAL('  17.9'),3)", " 18"},
      {"UPPER(LEFT(RTRIM(LTRIM(SUBSTR(PADR(ALLTRIM(LOWER(name)),12),1,9))),4))", "AB C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    Value v = Eval(c.expr);
    EXPECT_EQ(v.type, 'C');
    EXPECT_EQ(v.s, c.want);
  }
}

TEST_F(ExprTest, LogicalResults) {
  struct Case {
    const char* expr;
    bool want;
  };
  // '0s' = city is false because city's eight characters run past the two of 'Os'. Only == demands
  // equal text.
  const Case cases[] = {
      {".T.", true},
      {"ok .AND. .F.", false},
      {"ok.OR..F.", true},
      {"!ok", false},
      {"city = 'Os'", true},  // text = compares the right side's length
      {"'Os' = city", false},
      {"city == 'Oslo'", true},
      {"city == 'Os'", false},
      {"city <> 'Oslo'", false},
      {"city # 'Bergen'", true},
      {"city != 'Oslo'", false},
      {"qty < 0", true},
      {"qty >= -12.5", true},
      {"myindex > 41 .and. myindex <= 42", true},
      {"'sl' $ city", true},
      {"DELETED()", false},
      {"TRIM(UPPER(city))==\"OSLO\"", true},
      {"born = born", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    Value v = Eval(c.expr);
    EXPECT_EQ(v.type, 'L');
    EXPECT_EQ(v.b, c.want);
  }
}

TEST_F(ExprTest, KeyTypesAndLengths) {
  struct Case {
    const char* expr;
    KeyType type;
    int len;
  };
  // Key lengths follow declared widths, not trimmed values: TRIM(NAME)+CITY is 10+8 = 18. Numeric
  // and date keys are 8 bytes whatever the field width.
  const Case cases[] = {
      {"STR(MYINDEX,10)", KeyType::kChar, 10},
      {"UPPER(NAME)", KeyType::kChar, 10},
      {"TRIM(NAME)+CITY", KeyType::kChar, 18},
      {"QTY", KeyType::kNumeric, 8},
      {"MYINDEX+1", KeyType::kNumeric, 8},
      {"BORN", KeyType::kDate, 8},
      {"OK", KeyType::kLogical, 1},
      {"DTOS(BORN)+NAME", KeyType::kChar, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto e = Expr::Parse(c.expr, *dbf_);
    EXPECT_EQ(e->key_type(), c.type);
    EXPECT_EQ(e->key_len(), c.len);
    EXPECT_EQ(e->Key(rec_).size(), static_cast<std::size_t>(c.len));
  }
  // A record whose trimmed key is shorter still gives a full-length key.
  EXPECT_EQ(Expr::Parse("TRIM(CITY)", *dbf_)->Key(rec_), "Oslo    ");
}

TEST_F(ExprTest, RejectedExpressions) {
  // Each must throw Error at parse time. The cases are unknown names or functions, wrong argument
  // types or counts, mismatched operand or IIF branch types, unclosed text or parentheses, and
  // nesting deeper than the parser takes.
  const char* cases[] = {
      "",
      "NOSUCH",
      "UPPER(QTY)",
      "STR(NAME)",
      "name +",
      "(name",
      "'open",
      "FOO(name)",
      "name = 1",
      "ok .AND. name",
      "1 2",
      "STR(1,2,3,4)",
      "LEFT(name)",
      "x.y.z",
      "PADL(name, qty)",
      "IIF(ok, 1, 'a')",
      "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((name))))))))))))))))))))"
      "))))))))))))))))))))))))))))))))))))))))))))))))",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_THROW(Expr::Parse(c, *dbf_), Error);
  }
}

TEST(KeyEncodingTest, NumbersSortAsBytes) {
  // Listed in ascending order, so each encoding must compare no greater than the next. -0.0 and 0
  // must encode alike.
  const double values[] = {-1e9, -42.5, -1, -0.0, 0, 0.25, 1, 42, 2449881, 1e15};
  for (std::size_t i = 1; i < std::size(values); ++i) {
    SCOPED_TRACE(values[i]);
    EXPECT_LE(EncodeNumericKey(values[i - 1]), EncodeNumericKey(values[i]));
  }
  EXPECT_EQ(EncodeNumericKey(-0.0), EncodeNumericKey(0.0));
  EXPECT_EQ(EncodeNumericKey(1.0), std::string("\xBF\xF0\0\0\0\0\0\0", 8));
  EXPECT_EQ(EncodeIntegerKey(1), std::string("\x80\0\0\x01", 4));
  EXPECT_LT(EncodeIntegerKey(-5), EncodeIntegerKey(3));
}

}  // namespace
}  // namespace table
