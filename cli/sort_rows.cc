#include "sort_rows.h"

#include <algorithm>

namespace tavo::cli {
namespace {

double key_value(const row& r, sort_key key) {
  switch (key) {
    case sort_key::cpu: return r.r.cpu;
    case sort_key::wait: return r.r.wait;
    case sort_key::read: return r.r.read;
    case sort_key::write: return r.r.write;
    case sort_key::rx: return r.r.rx;
    case sort_key::tx: return r.r.tx;
    case sort_key::pageins: return r.r.pageins;
    case sort_key::wakeups: return r.r.wakeups;
    case sort_key::pid:
    case sort_key::name: break;
  }
  return 0;
}

}  // namespace

size_t sort_rows(std::span<row> rows, sort_key key, size_t top) {
  auto less = [key](const row& a, const row& b) {
    if (key == sort_key::name) {
      int c = a.name.compare(b.name);
      if (c != 0) return c < 0;
    } else if (key != sort_key::pid) {
      if (a.rates_known != b.rates_known) return a.rates_known;
      if (a.rates_known) {
        double va = key_value(a, key);
        double vb = key_value(b, key);
        if (va != vb) return va > vb;
      }
    }
    return a.pid < b.pid;
  };
  size_t n = top == 0 || top > rows.size() ? rows.size() : top;
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end(), less);
  return n;
}

}  // namespace tavo::cli
