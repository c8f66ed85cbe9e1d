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

// Asks the library and writes the note: above the table on standard output,
// cut to `width` terminal columns (0: no limit), on standard error beside
// JSON and CSV (whose lines stay records). Nothing when the cpu group is not
// shown.
void show_energy_source(const Options& opt, size_t width);

}  // namespace tavo::cli

#endif
