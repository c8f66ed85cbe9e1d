#include "sort_rows.h"

#include <algorithm>

#include "columns.h"

namespace tavo::cli {

size_t sort_rows(std::span<row> rows, size_t column, size_t top) {
  const struct column& c = kColumns[column < kColumnCount ? column : 0];
  auto less = [&c](const row& a, const row& b) {
    switch (c.kind) {
      case cell_kind::pid: break;
      case cell_kind::name:
      case cell_kind::command:
      case cell_kind::user: {
        std::string_view ta = c.kind == cell_kind::name ? a.name : c.kind == cell_kind::user ? a.user : a.command;
        std::string_view tb = c.kind == cell_kind::name ? b.name : c.kind == cell_kind::user ? b.user : b.command;
        int cmp = ta.compare(tb);
        if (cmp != 0) return cmp < 0;
        break;
      }
      case cell_kind::age:
        if (a.age_ns != b.age_ns) return a.age_ns < b.age_ns;
        break;
      case cell_kind::percent:
      case cell_kind::bytes:
      case cell_kind::count:
        if (a.rates_known != b.rates_known) return a.rates_known;
        if (a.rates_known) {
          double va = a.r.*c.field;
          double vb = b.r.*c.field;
          if (va != vb) return va > vb;
        }
        break;
    }
    return a.pid < b.pid;
  };
  size_t n = top == 0 || top > rows.size() ? rows.size() : top;
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end(), less);
  return n;
}

}  // namespace tavo::cli
