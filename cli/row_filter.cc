#include "row_filter.h"

#include <cstring>

#include "columns.h"

namespace tavo::cli {

RowFilter::RowFilter(const Options& opt) : by_user_(opt.user_filter), uid_(opt.uid) {
  if (opt.command_regex.empty()) return;
  // The parser's view is a whole argv string, so it is NUL-terminated.
  ok_ = regcomp(&regex_, opt.command_regex.data(), REG_EXTENDED | REG_NOSUB) == 0;
  by_name_ = ok_;
}

RowFilter::~RowFilter() {
  if (by_name_) regfree(&regex_);
}

bool RowFilter::matches(std::string_view text) const {
  char copy[kMaxNameBytes + 1];
  size_t n = text.size() < kMaxNameBytes ? text.size() : kMaxNameBytes;
  if (n != 0) std::memcpy(copy, text.data(), n);  // an empty view may hold no pointer
  copy[n] = '\0';
  return regexec(&regex_, copy, 0, nullptr, 0) == 0;
}

bool RowFilter::keeps(const Row& r) const {
  if (by_user_ && (!r.uid_known || r.uid != uid_)) return false;
  // What pgrep matches (the command name) or what the executable is called:
  // `-C '^python3$'` finds a python3 that runs python3.11.
  if (by_name_ && !matches(r.name) && !(r.exe_known && r.exe != r.name && matches(r.exe)))
    return false;
  return true;
}

size_t RowFilter::apply(std::span<Row> rows) const {
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (keeps(rows[i])) rows[kept++] = rows[i];
  }
  return kept;
}

size_t keep_active(std::span<Row> rows, uint64_t groups) {
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    bool active = false;
    for (const Column& c : kColumns) {
      // Gauges (memory, threads, descriptors) are above zero for every
      // process: only a rate tells one that did something.
      const bool gauge = c.kind == CellKind::size || c.kind == CellKind::number;
      if (c.field != nullptr && !gauge && shown(c, groups) && rate_known(rows[i], c.field) &&
          rows[i].r.*c.field > 0)
        active = true;
    }
    if (active) rows[kept++] = rows[i];
  }
  return kept;
}

}  // namespace tavo::cli
