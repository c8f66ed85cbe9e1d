#include "energy_note.h"

#include "escape.h"
#include "tavosample.h"

namespace tavo::cli {

void append_energy_note(text_buffer& out, std::string_view source, std::string_view zones) {
  out.put("energy: ");
  append_terminal(out, source);
  if (!zones.empty()) {
    out.put(" (");
    append_terminal(out, zones);
    out.put(')');
  }
  out.put('\n');
}

void show_energy_source(const options& opt) {
  if ((opt.groups & TAVO_SAMPLE_CPU) == 0) return;
  char zones[1024];
  const char* source = tavo_energy_source(zones, sizeof zones);
  fixed_text<2048> line;
  append_energy_note(line, source != nullptr ? source : "none", zones);
  if (opt.format == output_format::table) {
    std::fwrite(line.view().data(), 1, line.size(), stdout);
  } else {
    std::fputs("tavostat: ", stderr);
    std::fwrite(line.view().data(), 1, line.size(), stderr);
  }
}

}  // namespace tavo::cli
