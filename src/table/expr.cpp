#include "table/expr.h"

namespace table {
struct Expr::Node {};
Expr::~Expr() = default;
}  // namespace table
