#include "columns.h"

namespace tavo::cli {
namespace {

constexpr size_t kNamesMax = 256;

struct SortNameList {
  char text[kNamesMax] = {};
  size_t len = 0;
  constexpr SortNameList() {
    for (const Column& c : kColumns) {
      if (c.sort_name.empty()) continue;
      if (len != 0) text[len++] = ',', text[len++] = ' ';
      for (char ch : c.sort_name) text[len++] = ch;
    }
  }
};

constexpr SortNameList kSortNames;

}  // namespace

size_t find_sort_column(std::string_view sort_name) {
  for (size_t i = 0; i < kColumnCount; ++i) {
    if (!kColumns[i].sort_name.empty() && kColumns[i].sort_name == sort_name) return i;
  }
  return kColumnCount;
}

std::string_view sort_names() { return {kSortNames.text, kSortNames.len}; }

}  // namespace tavo::cli
