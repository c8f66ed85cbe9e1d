#include "sort_rows.h"

#include <algorithm>

#include "columns.h"

namespace tavo::cli {

size_t sort_rows(std::span<Row> rows, size_t sort_column, size_t top) {
  const Column& c = kColumns[sort_column < kColumnCount ? sort_column : 0];
  auto less = [&c](const Row& a, const Row& b) {
    switch (c.kind) {
      case CellKind::pid:
        break;
      case CellKind::tgid:
        if (a.tgid != b.tgid) return a.tgid < b.tgid;
        break;
      case CellKind::name:
      case CellKind::command:
      case CellKind::exe:
      case CellKind::user: {
        auto text = [&c](const Row& r) {
          switch (c.kind) {
            case CellKind::name: return r.name;
            case CellKind::user: return r.user;
            case CellKind::exe: return r.exe_known ? r.exe : std::string_view();
            default: return r.command;
          }
        };
        std::string_view ta = text(a);
        std::string_view tb = text(b);
        int cmp = ta.compare(tb);
        if (cmp != 0) return cmp < 0;
        break;
      }
      case CellKind::age:
        if (a.age_ns != b.age_ns) return a.age_ns < b.age_ns;
        break;
      case CellKind::percent:
      case CellKind::bytes:
      case CellKind::count:
      case CellKind::watts:
      case CellKind::joules:
      case CellKind::size:
      case CellKind::number:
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
