// Numbers as a person reads them in a narrow column.
#ifndef TAVO_CLI_UNITS_H
#define TAVO_CLI_UNITS_H

#include <cstdint>

#include "text_buffer.h"

namespace tavo::cli {

// 0, 0.5, 9.9, 10, 1023, 1.0K, 9.9K, 10K, ..., 1.0M, ... with K/M/G/T/P in
// steps of `base` (1024 for bytes, 1000 for counts). Never wider than five
// characters below 1024P. Negative or non-finite values print as "-".
void append_human(TextBuffer& out, double value, double base);

// One decimal: "99.7".
void append_percent(TextBuffer& out, double value);

// Watts: "0.05", "9.99", "12.3", "999.9", then "1.2K"; "-" as above.
void append_watts(TextBuffer& out, double value);

// A duration from ns: "0.45s", "59.99s", "1m05s", "2h07m", "3d04h"; at most
// eight characters, "-" from 10000 days on, where only a wrapped age lies.
void append_age(TextBuffer& out, uint64_t ns);

}  // namespace tavo::cli

#endif
