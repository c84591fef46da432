/*
 * Parses an xBase expression into a tree of Expr::Node, checks operand types and works out each
 * text node's width from the table's field list alone, then evaluates that tree over one raw
 * record and turns the result into an index key. Parser is a recursive-descent chain Or, And, Not,
 * Compare, Sum, Product, Unary, Primary, and each level passes on a depth counter that Depth caps.
 * Expr::Parse runs the parser once and fixes the key kind and length from the root's type and
 * width. Eval and Key build a fresh Evaluator per record, which reads fields through the DbfFile
 * and case-maps text through the table's CaseMap. EncodeNumericKey and EncodeIntegerKey make byte
 * strings whose unsigned order follows numeric order.
 */
#include "table/expr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "table/code_page.h"
#include "table/error.h"
#include "table/field.h"

namespace table {

namespace {

// The built-in functions: Parser::Call fixes each one's argument types and result width, and
// Evaluator::Call computes its value.
enum class Fn {
  kUpper,
  kLower,
  kStr,
  kDtos,
  kLeft,
  kRight,
  kSubstr,
  kTrim,
  kRtrim,
  kLtrim,
  kAlltrim,
  kPadl,
  kPadr,
  kIif,
  kDeleted,
  kVal,
};

struct FnInfo {
  const char* name;
  Fn fn;
  // Inclusive bounds on the argument count, checked only after the whole argument list has been
  // read.
  int min_args, max_args;
};

// Searched in this order and the first hit wins: a name matches when it equals an entry or is a
// prefix of four or more letters, so "SUBS" gives SUBSTR and "ALLT" gives ALLTRIM.
constexpr FnInfo kFunctions[] = {
    {"UPPER", Fn::kUpper, 1, 1},   {"LOWER", Fn::kLower, 1, 1},     {"STR", Fn::kStr, 1, 3},
    {"DTOS", Fn::kDtos, 1, 1},     {"LEFT", Fn::kLeft, 2, 2},       {"RIGHT", Fn::kRight, 2, 2},
    {"SUBSTR", Fn::kSubstr, 2, 3}, {"TRIM", Fn::kTrim, 1, 1},       {"RTRIM", Fn::kRtrim, 1, 1},
    {"LTRIM", Fn::kLtrim, 1, 1},   {"ALLTRIM", Fn::kAlltrim, 1, 1}, {"PADL", Fn::kPadl, 2, 3},
    {"PADR", Fn::kPadr, 2, 3},     {"IIF", Fn::kIif, 3, 3},         {"DELETED", Fn::kDeleted, 0, 0},
    {"VAL", Fn::kVal, 1, 1},
};

// Operators, decided once by the parser.
enum class Op {
  kAnd,
  kOr,
  kEq,       // =  (on text: the left side begins with the right side)
  kExactEq,  // ==
  kNe,       // <> # !=
  kLt,
  kGt,
  kLe,
  kGe,
  kIn,  // $: the left text occurs in the right one
  kAdd,
  kSub,  // on text: the left side's trailing blanks go to the end
  kMul,
  kDiv,
};

// Every parser method adds one level, so a deeply nested text ends as an Error from Depth instead
// of unbounded recursion.
constexpr int kMaxDepth = 400;  // parser levels (about eight per parenthesis)
// Upper bound on a text key's length, checked in Expr::Parse; the lower bound is 1, so a key such
// as LEFT(NAME, 0), whose width is 0, is refused.
constexpr int kMaxCharKey = 240;

// ASCII letters and underscore only; digits may follow but cannot start a name.
bool IsIdStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdChar(char c) { return IsIdStart(c) || (c >= '0' && c <= '9'); }

// Drops spaces only; tabs and other blanks stay.
std::string RTrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
std::string LTrim(std::string s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// Text of a number the way STR() gives it: right-aligned in `len`, `dec`
// decimals; fewer decimals when it does not fit, asterisks when even that fails.
std::string StrOf(double v, int len, int dec) {
  // Out-of-range arguments are pulled into range rather than refused: length into 1..255, decimals
  // into 0..length.
  if (len < 1) len = 1;
  if (len > 255) len = 255;
  if (dec < 0) dec = 0;
  if (dec > len) dec = len;
  char buf[400];
  // Tries fewer decimals until the text fits: v = 123.456, len 5, dec 2 gives "123.46" (6 chars,
  // too long), then d = 1 gives "123.5", which is returned; v = 123456 with len 5 never fits and
  // yields "*****".
  for (int d = dec; d >= 0; --d) {
    int n = std::snprintf(buf, sizeof buf, "%*.*f", len, d, v);
    // snprintf returns the untruncated length, so a value wider than buf (such as 1e300) also
    // fails the n <= len test and ends as asterisks.
    if (n > 0 && n <= len) return buf;
  }
  return std::string(static_cast<std::size_t>(len), '*');
}

}  // namespace

// One struct for every kind; which members matter depends on kind: field for kField, s for kStr, n
// for kNum, b for kBool, op for kLogic, kCompare and kArith, fn for kCall, and kids owns the
// operands or arguments.
struct Expr::Node {
  // kLogic: .AND./.OR.; kCompare: comparisons and $ (logical result); kArith:
  // + - * / on numbers, dates and text.
  enum Kind { kField, kStr, kNum, kBool, kNeg, kNot, kLogic, kCompare, kArith, kCall } kind = kStr;
  char type = 'C';  // result type: C N D L
  // Fixed at parse time from fields and literals, never from a record; Expr::Parse takes the
  // root's value as the key length.
  int width = 0;    // width of a text result
  // Index into dbf.fields(); -1 on any node that is not kField.
  int field = -1;
  std::string s;
  double n = 0;
  bool b = false;
  Op op = Op::kAnd;  // kLogic, kCompare, kArith
  Fn fn = Fn::kUpper;
  std::vector<std::unique_ptr<Node>> kids;
};

namespace {

using Node = Expr::Node;

// Holds the text and a cursor p_; each method skips blanks, consumes what it recognises and
// advances p_, and any error throws through Fail with the whole text in the message.
class Parser {
 public:
  Parser(std::string_view text, const DbfFile& dbf) : t_(text), dbf_(dbf) {}

  std::unique_ptr<Node> ParseAll() {
    // After the top level returns, anything left (other than blanks) is an error, so chained
    // comparisons such as "a = b = c" are refused here; the position is reported counting from 1.
    if (t_.size() > 1024) Fail("expression too long");
    auto n = Or(0);
    Skip();
    if (p_ != t_.size()) Fail("unexpected text at position " + std::to_string(p_ + 1));
    return n;
  }

 private:
  [[noreturn]] void Fail(const std::string& why) const {
    throw Error(kErrExpression, "Invalid expression \"" + std::string(t_) + "\": " + why);
  }

  // Skips spaces and tabs only.
  void Skip() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t')) ++p_;
  }

  // Matches a dotted word such as .AND. at the current position (case-insensitive).
  bool DotWord(const char* w) {
    Skip();
    std::size_t len = std::strlen(w);
    if (p_ + len + 2 > t_.size() || t_[p_] != '.') return false;
    for (std::size_t i = 0; i < len; ++i) {
      if (AsciiUpper(t_[p_ + 1 + i]) != w[i]) return false;
    }
    if (t_[p_ + 1 + len] != '.') return false;
    p_ += len + 2;
    return true;
  }

  // Case-sensitive exact match; near the end substr returns fewer characters, so the match simply
  // fails.
  bool Sym(const char* s) {
    Skip();
    std::size_t len = std::strlen(s);
    if (t_.substr(p_, len) != s) return false;
    p_ += len;
    return true;
  }

  static std::unique_ptr<Node> Make(Node::Kind k, char type) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->type = type;
    return n;
  }

  // Throws once d passes kMaxDepth; it returns nothing.
  void Depth(int d) const {
    if (d > kMaxDepth) Fail("nested too deeply");
  }

  // Lowest precedence; left-associative, so "a .OR. b .OR. c" becomes OR(OR(a, b), c).
  std::unique_ptr<Node> Or(int d) {
    Depth(d);
    auto l = And(d + 1);
    while (DotWord("OR")) {
      auto r = And(d + 1);
      l = Logic(Op::kOr, std::move(l), std::move(r));
    }
    return l;
  }

  // Binds tighter than .OR.: "a .OR. b .AND. c" groups as a .OR. (b .AND. c).
  std::unique_ptr<Node> And(int d) {
    Depth(d);
    auto l = Not(d + 1);
    while (DotWord("AND")) {
      auto r = Not(d + 1);
      l = Logic(Op::kAnd, std::move(l), std::move(r));
    }
    return l;
  }

  // Both operands must already be logical; nothing is converted.
  std::unique_ptr<Node> Logic(Op op, std::unique_ptr<Node> l, std::unique_ptr<Node> r) {
    if (l->type != 'L' || r->type != 'L') {
      Fail(std::string(op == Op::kAnd ? ".AND." : ".OR.") + " needs logical operands");
    }
    return Binary(Node::kLogic, 'L', op, std::move(l), std::move(r));
  }

  static std::unique_ptr<Node> Binary(Node::Kind k, char type, Op op, std::unique_ptr<Node> l,
                                      std::unique_ptr<Node> r) {
    auto n = Make(k, type);
    n->op = op;
    n->kids.push_back(std::move(l));
    n->kids.push_back(std::move(r));
    return n;
  }

  // Sits above Compare, so ".NOT. a = b" negates the whole comparison; the recursion allows ".NOT.
  // .NOT. x".
  std::unique_ptr<Node> Not(int d) {
    Depth(d);
    Skip();
    bool neg = false;
    if (DotWord("NOT")) {
      neg = true;
    } else if (p_ < t_.size() && t_[p_] == '!' && (p_ + 1 >= t_.size() || t_[p_ + 1] != '=')) {
      ++p_;
      neg = true;
    }
    if (neg) {
      auto k = Not(d + 1);
      if (k->type != 'L') Fail(".NOT. needs a logical operand");
      auto n = Make(Node::kNot, 'L');
      n->kids.push_back(std::move(k));
      return n;
    }
    return Compare(d + 1);
  }

  // Reads at most one comparison and returns, leaving any further operator for ParseAll to reject.
  std::unique_ptr<Node> Compare(int d) {
    Depth(d);
    auto l = Sum(d + 1);
    // Longer symbols first, so that "<=" is not read as "<".
    static constexpr struct {
      const char* sym;
      Op op;
    } kOps[] = {{"==", Op::kExactEq}, {"<>", Op::kNe}, {"!=", Op::kNe}, {"<=", Op::kLe},
                {">=", Op::kGe},      {"=", Op::kEq},  {"#", Op::kNe},  {"<", Op::kLt},
                {">", Op::kGt},       {"$", Op::kIn}};
    for (const auto& o : kOps) {
      if (Sym(o.sym)) {
        auto r = Sum(d + 1);
        // $ needs text on both sides; every other operator needs equal types, so comparing a
        // number with a date fails.
        if (o.op == Op::kIn) {
          if (l->type != 'C' || r->type != 'C') Fail("$ needs text operands");
        } else if (l->type != r->type) {
          Fail("comparison of different types");
        }
        return Binary(Node::kCompare, 'L', o.op, std::move(l), std::move(r));
      }
    }
    return l;
  }

  // Type rules of + and -: text with text gives text; number with number gives number; date +
  // number, number + date and date - number give a date; date - date gives a number of days.
  std::unique_ptr<Node> Sum(int d) {
    Depth(d);
    auto l = Product(d + 1);
    for (;;) {
      Skip();
      if (p_ >= t_.size() || (t_[p_] != '+' && t_[p_] != '-')) return l;
      char op = t_[p_++];
      auto r = Product(d + 1);
      char type;
      if (l->type == 'C' && r->type == 'C') {
        type = 'C';
      } else if (l->type == 'N' && r->type == 'N') {
        type = 'N';
      } else if (l->type == 'D' && r->type == 'N') {
        type = 'D';
      } else if (op == '+' && l->type == 'N' && r->type == 'D') {
        type = 'D';
      } else if (op == '-' && l->type == 'D' && r->type == 'D') {
        type = 'N';
      } else {
        Fail(std::string("operands of ") + op + " do not fit");
      }
      // A text sum is as wide as both operands together; for instance NAME (12) + PAGETITLE (60)
      // is 72 wide, and over 4096 fails.
      const int width = type == 'C' ? l->width + r->width : 0;
      if (width > 4096) Fail("text too long");
      l = Binary(Node::kArith, type, op == '+' ? Op::kAdd : Op::kSub, std::move(l), std::move(r));
      l->width = width;
    }
  }

  // Binds tighter than + and -; both sides must be numbers.
  std::unique_ptr<Node> Product(int d) {
    Depth(d);
    auto l = Unary(d + 1);
    for (;;) {
      Skip();
      if (p_ >= t_.size() || (t_[p_] != '*' && t_[p_] != '/')) return l;
      char op = t_[p_++];
      auto r = Unary(d + 1);
      if (l->type != 'N' || r->type != 'N') Fail(std::string(1, op) + " needs numbers");
      l = Binary(Node::kArith, 'N', op == '*' ? Op::kMul : Op::kDiv, std::move(l), std::move(r));
    }
  }

  std::unique_ptr<Node> Unary(int d) {
    Depth(d);
    Skip();
    if (p_ < t_.size() && (t_[p_] == '-' || t_[p_] == '+')) {
      char op = t_[p_++];
      auto k = Unary(d + 1);
      if (k->type != 'N') Fail("sign before a non-number");
      if (op == '+') return k;
      // A sign on a literal is folded into the number so the node stays kNum; ConstNumber
      // recognises only kNum, so "-1" still counts as a constant argument.
      if (k->kind == Node::kNum) {
        k->n = -k->n;
        return k;
      }
      auto n = Make(Node::kNeg, 'N');
      n->kids.push_back(std::move(k));
      return n;
    }
    return Primary(d + 1);
  }

  std::unique_ptr<Node> Primary(int d) {
    Depth(d);
    Skip();
    if (p_ >= t_.size()) Fail("expression ends too soon");
    char c = t_[p_];
    if (c == '(') {
      ++p_;
      auto n = Or(d + 1);
      if (!Sym(")")) Fail("missing )");
      return n;
    }
    // No escapes: the literal ends at the next matching quote, or at ']' for '[', and its width is
    // its length.
    if (c == '\'' || c == '"' || c == '[') {
      char close = c == '[' ? ']' : c;
      std::size_t end = t_.find(close, p_ + 1);
      if (end == std::string_view::npos) Fail("unterminated string");
      auto n = Make(Node::kStr, 'C');
      n->s = std::string(t_.substr(p_ + 1, end - p_ - 1));
      n->width = static_cast<int>(n->s.size());
      p_ = end + 1;
      return n;
    }
    // .T. and .Y. give true, .F. and .N. false; tried before numbers, since ".5" begins with a dot
    // too.
    for (const char* w : {"T", "Y"}) {
      if (DotWord(w)) {
        auto n = Make(Node::kBool, 'L');
        n->b = true;
        return n;
      }
    }
    for (const char* w : {"F", "N"}) {
      if (DotWord(w)) return Make(Node::kBool, 'L');
    }
    // Digits and dots only, at most one dot and no exponent; strtod reads the accepted text.
    if ((c >= '0' && c <= '9') ||
        (c == '.' && p_ + 1 < t_.size() && t_[p_ + 1] >= '0' && t_[p_ + 1] <= '9')) {
      std::size_t b = p_;
      while (p_ < t_.size() && ((t_[p_] >= '0' && t_[p_] <= '9') || t_[p_] == '.')) ++p_;
      std::string num(t_.substr(b, p_ - b));
      if (std::count(num.begin(), num.end(), '.') > 1) Fail("bad number " + num);
      auto n = Make(Node::kNum, 'N');
      n->n = std::strtod(num.c_str(), nullptr);
      return n;
    }
    if (IsIdStart(c)) return Name(d);
    // Fail never returns, so no value is needed after it.
    Fail(std::string("unexpected character '") + c + "'");
  }

  // Upper-cased so that field and function lookup ignore case.
  std::string Ident() {
    std::size_t b = p_;
    while (p_ < t_.size() && IsIdChar(t_[p_])) ++p_;
    std::string s(t_.substr(b, p_ - b));
    for (char& ch : s) ch = AsciiUpper(ch);
    return s;
  }

  // An alias prefix `alias.` or `alias->` follows an identifier; `.AND.` and the
  // other dotted words do not count.
  bool AliasFollows() {
    if (t_.substr(p_, 2) == "->") {
      p_ += 2;
      return true;
    }
    if (p_ < t_.size() && t_[p_] == '.' && p_ + 1 < t_.size() && IsIdStart(t_[p_ + 1])) {
      std::size_t q = p_ + 1;
      while (q < t_.size() && IsIdChar(t_[q])) ++q;
      if (q < t_.size() && t_[q] == '.') {
        std::string w(t_.substr(p_ + 1, q - p_ - 1));
        for (char& ch : w) ch = AsciiUpper(ch);
        if (w == "AND" || w == "OR" || w == "NOT" || w == "T" || w == "F" || w == "Y" || w == "N") {
          return false;
        }
      }
      ++p_;
      return true;
    }
    return false;
  }

  std::unique_ptr<Node> Name(int d) {
    std::string id = Ident();
    Skip();
    // An identifier followed, after blanks, by '(' is a function call; anything else is a field.
    if (p_ < t_.size() && t_[p_] == '(') {
      ++p_;
      return Call(id, d);
    }
    if (AliasFollows()) {
      Skip();
      if (p_ >= t_.size() || !IsIdStart(t_[p_])) Fail("field name expected after " + id);
      id = Ident();
    }
    int fi = dbf_.FindField(id);
    if (fi < 0) Fail("no field " + id);
    const DbfField& f = dbf_.fields()[static_cast<std::size_t>(fi)];
    auto n = Make(Node::kField, 'C');
    n->field = fi;
    // Field types map onto result types: C keeps its length as width; N, F, I, Y, B become
    // numbers; D and T become dates; L logical; any other type, memo for instance, fails.
    switch (f.type) {
      case 'C':
        n->type = 'C';
        n->width = f.len;
        break;
      case 'N':
      case 'F':
      case 'I':
      case 'Y':
      case 'B':
        n->type = 'N';
        break;
      case 'D':
      case 'T':
        n->type = 'D';
        break;
      case 'L':
        n->type = 'L';
        break;
      default:
        Fail("field " + id + " cannot be used in an expression");
    }
    return n;
  }

  // Only a literal (including a folded negative) counts as constant; "2+3" does not.
  static bool ConstNumber(const Node& n, double* v) {
    if (n.kind == Node::kNum) {
      *v = n.n;
      return true;
    }
    return false;
  }

  std::unique_ptr<Node> Call(const std::string& name, int d) {
    const FnInfo* info = nullptr;
    for (const auto& f : kFunctions) {
      std::string full = f.name;
      if (name == full || (name.size() >= 4 && full.rfind(name, 0) == 0)) {
        info = &f;
        break;
      }
    }
    if (!info) Fail("unknown function " + name);
    auto n = Make(Node::kCall, 'C');
    n->fn = info->fn;
    Skip();
    // An immediate ')' means no arguments; otherwise each argument is a full expression and commas
    // separate them.
    if (!Sym(")")) {
      do {
        n->kids.push_back(Or(d + 1));
      } while (Sym(","));
      if (!Sym(")")) Fail("missing ) after the arguments of " + name);
    }
    const int argc = static_cast<int>(n->kids.size());
    if (argc < info->min_args || argc > info->max_args) Fail("wrong argument count for " + name);
    auto need = [&](int i, char type) {
      if (n->kids[static_cast<std::size_t>(i)]->type != type) {
        Fail("argument " + std::to_string(i + 1) + " of " + name + " has the wrong type");
      }
    };
    // Gives a literal argument clamped to -1..4096, or fallback when the argument is missing or
    // not a literal.
    auto const_arg = [&](int i, int fallback) {
      double v;
      if (i < argc && ConstNumber(*n->kids[static_cast<std::size_t>(i)], &v)) {
        return static_cast<int>(std::clamp(v, -1.0, 4096.0));
      }
      return fallback;
    };
    const int w0 = argc > 0 ? n->kids[0]->width : 0;
    switch (info->fn) {
      case Fn::kUpper:
      case Fn::kLower:
      case Fn::kTrim:
      case Fn::kRtrim:
      case Fn::kLtrim:
      case Fn::kAlltrim:
        need(0, 'C');
        // The existing width is kept, so for instance UPPER(NAME) is 12 wide; Expr::Key pads each
        // key back to that width.
        n->width = w0;  // trimming keeps the width: a key is as long for every record
        break;
      case Fn::kStr:
        need(0, 'N');
        for (int i = 1; i < argc; ++i) need(i, 'N');
        // Width is the literal length, 10 when absent; a second argument that is not a literal is
        // refused just below.
        n->width = std::clamp(const_arg(1, 10), 1, 255);
        if (argc > 1 && n->kids[1]->kind != Node::kNum) Fail("STR length must be a number");
        break;
      case Fn::kDtos:
        need(0, 'D');
        n->width = 8;
        break;
      case Fn::kLeft:
      case Fn::kRight:
        need(0, 'C');
        need(1, 'N');
        // A literal count narrows the width to at most w0; otherwise the argument's width is kept.
        n->width = std::clamp(const_arg(1, w0), 0, w0);
        break;
      case Fn::kSubstr: {
        need(0, 'C');
        need(1, 'N');
        if (argc > 2) need(2, 'N');
        // Example with NAME (12 wide): SUBSTR(NAME, 3) has rest 12 - 3 + 1 = 10; SUBSTR(NAME, 3,
        // 4) is 4 wide; SUBSTR(NAME, 3, 20) is clamped back to 10.
        int start = std::max(const_arg(1, 1), 1);
        int rest = std::max(w0 - start + 1, 0);
        n->width = argc > 2 ? std::clamp(const_arg(2, rest), 0, rest) : rest;
        break;
      }
      case Fn::kPadl:
      case Fn::kPadr:
        need(0, 'C');
        need(1, 'N');
        if (argc > 2) need(2, 'C');
        // The padded width must be known at parse time, so the length has to be a literal.
        if (n->kids[1]->kind != Node::kNum) Fail(name + " length must be a number");
        n->width = std::clamp(const_arg(1, 0), 0, 4096);
        break;
      case Fn::kIif:
        need(0, 'L');
        if (n->kids[1]->type != n->kids[2]->type) Fail("IIF branches of different types");
        n->type = n->kids[1]->type;
        // The wider branch sets the width; Evaluator::Call pads the chosen branch to it.
        n->width = std::max(n->kids[1]->width, n->kids[2]->width);
        break;
      case Fn::kDeleted:
        n->type = 'L';
        break;
      case Fn::kVal:
        need(0, 'C');
        n->type = 'N';
        break;
    }
    return n;
  }

  std::string_view t_;
  const DbfFile& dbf_;
  std::size_t p_ = 0;
};

// Examples: "ABCD" = "AB" is true; "AB" = "ABCD" is false; "AB" = "AB  " is true because the right
// side's surplus is blanks. An empty right side always matches.
bool PrefixEqual(const std::string& l, const std::string& r) {
  // xBase `=` on text: the left side begins with the right side.
  if (r.size() <= l.size()) return l.compare(0, r.size(), r) == 0;
  if (r.compare(0, l.size(), l) != 0) return false;
  return r.find_first_not_of(' ', l.size()) == std::string::npos;
}

// The shorter side is padded with blanks and bytes compare unsigned, so "AB" and "AB " compare
// equal.
int CompareText(const std::string& l, const std::string& r) {
  std::size_t n = std::max(l.size(), r.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto a = static_cast<unsigned char>(i < l.size() ? l[i] : ' ');
    auto b = static_cast<unsigned char>(i < r.size() ? r[i] : ' ');
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// NaN gives lo; clamping before the cast keeps the conversion inside int range.
int ClampInt(double d, int lo, int hi) {
  if (std::isnan(d)) return lo;
  return static_cast<int>(std::clamp(d, static_cast<double>(lo), static_cast<double>(hi)));
}

// One evaluation: a parsed tree over one record of the table.
class Evaluator {
 public:
  Evaluator(const DbfFile& dbf, const CaseMap& cases, std::string_view rec)
      : dbf_(dbf), cases_(cases), rec_(rec) {}

  Value Eval(const Node& n) const {
    Value v;
    // The node's parse-time type is copied into every result, so callers can switch on v.type.
    v.type = n.type;
    switch (n.kind) {
      case Node::kField:
        return Field(n);
      case Node::kStr:
        v.s = n.s;
        return v;
      case Node::kNum:
        v.n = n.n;
        return v;
      case Node::kBool:
        v.b = n.b;
        return v;
      case Node::kNeg:
        v.n = -Num(*n.kids[0]);
        return v;
      case Node::kNot:
        v.b = !Eval(*n.kids[0]).b;
        return v;
      case Node::kLogic:
        // Uses && and ||, so the right operand is not evaluated once the left one decides.
        v.b = n.op == Op::kAnd ? Eval(*n.kids[0]).b && Eval(*n.kids[1]).b
                               : Eval(*n.kids[0]).b || Eval(*n.kids[1]).b;
        return v;
      case Node::kCompare:
        v.b = Compare(n);
        return v;
      case Node::kArith:
        return Arith(n);
      case Node::kCall:
        return Call(n);
    }
    return v;
  }

 private:
  std::string Text(const Node& n) const { return Eval(n).s; }
  double Num(const Node& n) const { return Eval(n).n; }

  Value Field(const Node& n) const {
    Value v;
    v.type = n.type;
    const DbfField& f = dbf_.fields()[static_cast<std::size_t>(n.field)];
    if (n.type == 'C') {
      // The raw bytes, trailing blanks included.
      v.s = std::string(FieldBytes(f, rec_));
    } else if (n.type == 'N') {
      v.n = FieldNumber(f, rec_);
    } else if (n.type == 'D') {
      // A date is carried as its Julian day number in n.
      v.n = static_cast<double>(FieldJulian(f, rec_));
    } else {
      v.b = FieldLogical(f, rec_);
    }
    return v;
  }

  bool Compare(const Node& n) const {
    const Value l = Eval(*n.kids[0]);
    const Value r = Eval(*n.kids[1]);
    // True when the left text occurs anywhere in the right one; an empty left side is always
    // found.
    if (n.op == Op::kIn) return r.s.find(l.s) != std::string::npos;
    int c;
    bool eq;
    if (l.type == 'C') {
      c = CompareText(l.s, r.s);
      // Ordering uses CompareText; equality is either == with trailing blanks dropped on both
      // sides or the prefix rule of =, and <> and # negate that prefix rule.
      eq = n.op == Op::kExactEq ? RTrim(l.s) == RTrim(r.s) : PrefixEqual(l.s, r.s);
    } else if (l.type == 'L') {
      // .T. sorts above .F.
      c = (l.b == r.b) ? 0 : (l.b ? 1 : -1);
      eq = c == 0;
    } else {
      c = l.n < r.n ? -1 : (l.n > r.n ? 1 : 0);
      eq = c == 0;
    }
    switch (n.op) {
      case Op::kEq:
      case Op::kExactEq:
        return eq;
      case Op::kNe:
        return !eq;
      case Op::kLt:
        return c < 0;
      case Op::kGt:
        return c > 0;
      case Op::kLe:
        return c <= 0;
      default:
        return c >= 0;
    }
  }

  Value Arith(const Node& n) const {
    const Value l = Eval(*n.kids[0]);
    const Value r = Eval(*n.kids[1]);
    Value v;
    v.type = n.type;
    if (n.type == 'C') {
      if (n.op == Op::kAdd) {
        v.s = l.s + r.s;
      } else {
        // a - b: the left side's trailing blanks go to the end of the result.
        std::string lt = RTrim(l.s);
        v.s = lt + r.s + std::string(l.s.size() - lt.size(), ' ');
      }
      return v;
    }
    switch (n.op) {
      case Op::kAdd:
        v.n = l.n + r.n;
        break;
      case Op::kSub:
        v.n = l.n - r.n;
        break;
      case Op::kMul:
        v.n = l.n * r.n;
        break;
      default:
        v.n = r.n == 0 ? 0 : l.n / r.n;  // division by zero gives 0, not a fault
        break;
    }
    // Overflow results such as 1e308 * 10 become 0 instead of infinity.
    if (!std::isfinite(v.n)) v.n = 0;
    return v;
  }

  Value Call(const Node& n) const {
    const auto& k = n.kids;
    Value v;
    switch (n.fn) {
      case Fn::kUpper:
        v.s = cases_.Upper(Text(*k[0]));
        break;
      case Fn::kLower:
        v.s = cases_.Lower(Text(*k[0]));
        break;
      case Fn::kTrim:
      case Fn::kRtrim:
        v.s = RTrim(Text(*k[0]));
        break;
      case Fn::kLtrim:
        v.s = LTrim(Text(*k[0]));
        break;
      case Fn::kAlltrim:
        v.s = LTrim(RTrim(Text(*k[0])));
        break;
      case Fn::kStr:
        // The width comes from the parse-time length; decimals from the third argument are clamped
        // to 0..18.
        v.s = StrOf(Num(*k[0]), n.width, k.size() > 2 ? ClampInt(Num(*k[2]), 0, 18) : 0);
        break;
      case Fn::kDtos:
        v.s = Dtos(Num(*k[0]));
        break;
      case Fn::kLeft:
      case Fn::kRight:
      case Fn::kSubstr:
        v.s = Part(n);
        break;
      case Fn::kPadl:
      case Fn::kPadr:
        v.s = Pad(n);
        break;
      case Fn::kIif:
        // Only the chosen branch is evaluated.
        v = Eval(*k[Eval(*k[0]).b ? 1 : 2]);
        // Pads or cuts the chosen text to the parse-time width, so both branches give equally long
        // results.
        if (n.type == 'C') v.s.resize(static_cast<std::size_t>(n.width), ' ');  // same width
        break;
      case Fn::kDeleted:
        // Byte 0 of a record holds '*' when it is deleted.
        v.b = !rec_.empty() && rec_[0] == '*';
        break;
      case Fn::kVal: {
        std::string s = Text(*k[0]);
        // Reads the text as a one-field character record so FieldNumber parses it the same way it
        // parses a field.
        DbfField tmp;
        tmp.type = 'C';
        tmp.offset = 0;
        tmp.len = static_cast<int>(s.size());
        v.n = FieldNumber(tmp, s);
        break;
      }
    }
    v.type = n.type;
    return v;
  }

  static std::string Dtos(double jd) {
    // Zero or below is a blank date and gives eight blanks.
    if (jd <= 0) return std::string(8, ' ');
    int y, m, d;
    CivilFromJulian(static_cast<long>(jd), &y, &m, &d);
    char buf[32];
    // y % 10000 keeps years above 9999 to four digits, so the text stays eight characters.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", y % 10000, m, d);
    return buf;
  }

  // LEFT, RIGHT and SUBSTR.
  std::string Part(const Node& n) const {
    const auto& k = n.kids;
    std::string s = Text(*k[0]);
    if (n.fn == Fn::kLeft) {
      return s.substr(0, static_cast<std::size_t>(ClampInt(Num(*k[1]), 0, 4096)));
    }
    if (n.fn == Fn::kRight) {
      auto c = static_cast<std::size_t>(ClampInt(Num(*k[1]), 0, 4096));
      return c >= s.size() ? s : s.substr(s.size() - c);
    }
    auto start = static_cast<std::size_t>(ClampInt(Num(*k[1]), 1, 1 << 20) - 1);
    std::size_t cnt = k.size() > 2 ? static_cast<std::size_t>(ClampInt(Num(*k[2]), 0, 1 << 20))
                                   : std::string::npos;
    return start >= s.size() ? std::string() : s.substr(start, cnt);
  }

  // PADL and PADR.
  std::string Pad(const Node& n) const {
    const auto& k = n.kids;
    std::string s = Text(*k[0]);
    auto w = static_cast<std::size_t>(n.width);
    std::string fill = k.size() > 2 ? Text(*k[2]) : " ";
    char f = fill.empty() ? ' ' : fill[0];
    if (s.size() >= w) return s.substr(0, w);
    if (n.fn == Fn::kPadl) return std::string(w - s.size(), f) + s;
    return s + std::string(w - s.size(), f);
  }

  const DbfFile& dbf_;
  const CaseMap& cases_;
  std::string_view rec_;
};

}  // namespace

// Defined here, where Node is complete, as unique_ptr<Node> needs for its deletion.
Expr::~Expr() = default;

std::unique_ptr<Expr> Expr::Parse(std::string_view text, const DbfFile& dbf) {
  std::unique_ptr<Expr> e(new Expr());
  e->dbf_ = &dbf;
  e->cases_ = &CaseMap::ForMark(dbf.code_page());
  Parser p(text, dbf);
  e->root_ = p.ParseAll();
  switch (e->root_->type) {
    case 'C':
      e->key_type_ = KeyType::kChar;
      e->key_len_ = e->root_->width;
      if (e->key_len_ < 1 || e->key_len_ > kMaxCharKey) {
        throw Error(kErrExpression, "Invalid expression \"" + std::string(text) +
                                        "\": key length " + std::to_string(e->key_len_));
      }
      break;
    case 'N': {
      int f = e->single_field();
      if (f >= 0 && dbf.fields()[static_cast<std::size_t>(f)].type == 'I') {
        e->key_type_ = KeyType::kInteger;
        e->key_len_ = 4;
      } else {
        e->key_type_ = KeyType::kNumeric;
        e->key_len_ = 8;
      }
      break;
    }
    case 'D':
      e->key_type_ = KeyType::kDate;
      e->key_len_ = 8;
      break;
    default:
      e->key_type_ = KeyType::kLogical;
      e->key_len_ = 1;
      break;
  }
  return e;
}

Value Expr::Eval(std::string_view rec) const {
  // The record length must match the table's, since field reads use offsets into rec.
  if (rec.size() != dbf_->record_len()) {
    throw Error(kErrExpression, "Expression evaluated on a record of the wrong length");
  }
  return Evaluator(*dbf_, *cases_, rec).Eval(*root_);
}

char Expr::result_type() const { return root_->type; }
int Expr::result_width() const { return root_->width; }

int Expr::single_field() const { return root_->kind == Node::kField ? root_->field : -1; }

// A text result is padded with blanks or cut to key_len, so, for example, TRIM results still give
// keys of the same length.
std::string Expr::Key(std::string_view rec) const {
  Value v = Eval(rec);
  switch (key_type_) {
    case KeyType::kChar: {
      std::string k = std::move(v.s);
      k.resize(static_cast<std::size_t>(key_len_), ' ');
      return k;
    }
    case KeyType::kNumeric:
    case KeyType::kDate:
      return EncodeNumericKey(v.n);
    case KeyType::kLogical:
      return v.b ? "T" : "F";
    case KeyType::kInteger:
      // The number is turned into a 32-bit integer by SaturateInt32 before encoding.
      return EncodeIntegerKey(SaturateInt32(v.n));
  }
  return {};
}

// Positive values get the sign bit set and negative ones have all bits inverted, so larger
// magnitudes sort lower: 1.0 (0x3FF0...) becomes 0xBFF0..., and -1.0 (0xBFF0...) becomes
// 0x400F..., which sorts below it.
std::string EncodeNumericKey(double v) {
  if (v == 0) v = 0;  // -0 sorts as +0
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  if (std::signbit(v)) {
    bits = ~bits;
  } else {
    bits ^= 0x8000000000000000ull;
  }
  std::string k(8, '\0');
  // Most significant byte first, so byte order is value order.
  for (int i = 0; i < 8; ++i)
    k[static_cast<std::size_t>(i)] = static_cast<char>(bits >> (56 - 8 * i));
  return k;
}

std::string EncodeIntegerKey(std::int32_t v) {
  // Flipping the sign bit maps INT32_MIN to 0x00000000, -1 to 0x7FFFFFFF and 0 to 0x80000000; the
  // bytes are written big-endian.
  auto u = static_cast<std::uint32_t>(v) ^ 0x80000000u;
  std::string k(4, '\0');
  for (int i = 0; i < 4; ++i) k[static_cast<std::size_t>(i)] = static_cast<char>(u >> (24 - 8 * i));
  return k;
}

}  // namespace table
