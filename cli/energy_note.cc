#include "energy_note.h"

#include "escape.h"
#include "fit_text.h"
#include "tavosample.h"

namespace tavo::cli {

void append_energy_note(TextBuffer& out, std::string_view source, std::string_view zones) {
  out.put("energy: ");
  append_terminal(out, source);
  if (!zones.empty()) {
    out.put(" (");
    append_terminal(out, zones);
    out.put(')');
  }
  out.put('\n');
}

void show_energy_source(const Options& opt, size_t width) {
  if ((opt.groups & TAVO_SAMPLE_CPU) == 0) return;
  char zones[1024];
  const char* source = tavo_energy_source(zones, sizeof zones);
  FixedText<2048> line;
  append_energy_note(line, source != nullptr ? source : "none", zones);
  if (opt.format == OutputFormat::table) {
    if (width != 0) {
      // As every table line: never wider than the terminal.
      FixedText<2048> cut;
      std::string_view text = line.view().substr(0, line.size() - 1);
      append_cut(cut, text, width);
      cut.put('\n');
      std::fwrite(cut.view().data(), 1, cut.size(), stdout);
      return;
    }
    std::fwrite(line.view().data(), 1, line.size(), stdout);
  } else {
    std::fputs("tavostat: ", stderr);
    std::fwrite(line.view().data(), 1, line.size(), stderr);
  }
}

}  // namespace tavo::cli
