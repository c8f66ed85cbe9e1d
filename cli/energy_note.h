// The line that says, once per run, where the power column's figures come
// from.
#ifndef TAVO_CLI_ENERGY_NOTE_H
#define TAVO_CLI_ENERGY_NOTE_H

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "options.h"
#include "text_buffer.h"

namespace tavo::cli {

// "energy: rapl (intel-rapl:0 package-0, ...)", control bytes escaped.
void append_energy_note(TextBuffer& out, std::string_view source, std::string_view zones);

// Asks the library and writes the note on standard error, whatever the
// format: standard output holds the report alone. Nothing when the cpu group
// is not shown. True when the library has an energy source (not "none"):
// without one the power and energy columns have nothing to show.
bool show_energy_source(const Options& opt);
// The same for a source as a recording named it.
bool show_energy_source(const Options& opt, std::string_view source, std::string_view zones);

}  // namespace tavo::cli

#endif
