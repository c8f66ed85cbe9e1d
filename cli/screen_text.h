// The live screen as lines of text: the header (uptime, load, CPU states,
// memory, tasks, traffic, power), the status or prompt line, the column
// titles and the rows, each cut to the terminal's width. The terminal layer
// only paints them.
#ifndef TAVO_CLI_SCREEN_TEXT_H
#define TAVO_CLI_SCREEN_TEXT_H

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rates.h"
#include "report.h"
#include "screen_state.h"
#include "system_figures.h"

namespace tavo::cli {

enum class LineStyle {
  summary,  // header lines
  status,   // the message or prompt line
  titles,   // column titles: reverse video
  row,
  row_new,   // a process new to this refresh
  row_busy,  // a process on a CPU most of the interval
  help,
};

struct ScreenLine {
  std::string text;  // terminal text, no wider than the screen
  LineStyle style = LineStyle::row;
};

// What one refresh shows.
struct ScreenView {
  SystemFigures system;
  CpuShares cpu;
  size_t processes = 0;            // every process of the pass, before filters
  Rates machine;                   // sums over every process: traffic and power
  std::string_view energy_source;  // "rapl", "none", ...
  std::string_view network_source;
  char clock[16] = "";
  std::span<const Row> rows;  // filtered and sorted; the first ones are shown
  size_t matched = 0;         // rows that passed the filters
  // A note of the run's (what it wrote to standard error), on the status
  // line for a while unless a key's message or a prompt is there.
  std::string_view note;
};

// Rows of the table a screen of `height` lines has room for.
size_t screen_table_rows(size_t height);

// Fills `out` with at most `height` lines, none wider than `width`.
void compose_screen(const ScreenView& view, const ScreenState& state, size_t width, size_t height,
                    std::vector<ScreenLine>& out);

}  // namespace tavo::cli

#endif
