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

bool show_energy_source(const Options& opt, std::string_view source, std::string_view zones) {
  if ((opt.groups & TAVO_SAMPLE_CPU) == 0) return false;
  FixedText<2048> line;
  append_energy_note(line, source, zones);
  std::fputs("tavostat: ", stderr);
  std::fwrite(line.view().data(), 1, line.size(), stderr);
  return source != "none";
}

bool show_energy_source(const Options& opt) {
  if ((opt.groups & TAVO_SAMPLE_CPU) == 0) return false;
  char zones[1024];
  const char* source = tavo_energy_source(zones, sizeof zones);
  return show_energy_source(opt, source != nullptr ? source : "none", zones);
}

}  // namespace tavo::cli
