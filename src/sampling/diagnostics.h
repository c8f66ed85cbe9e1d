// Diagnostics: one formatted write each, to the caller's handler when one is
// set (tavo_set_diagnostic_handler), else to the host's standard error stream.
#pragma once

#include <cstddef>

#include "sampling/context.h"

namespace tavo {

[[gnu::format(printf, 2, 3)]] void diagnostic(Context& ctx, const char* format, ...);

// `text` is NUL-terminated at `len`.
void write_diagnostic(Context& ctx, const char* text, size_t len);

}  // namespace tavo
