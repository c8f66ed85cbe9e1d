// Diagnostics on the standard error stream: one formatted write each.
#pragma once

#include "host/host.h"

namespace tavo {

[[gnu::format(printf, 2, 3)]] void diagnostic(host::Host& host, const char* format, ...);

// Stops the process through the C library's assertion facility, reporting the
// source file "tavosample".
[[noreturn]] void assertion_failure(const char* expression, unsigned line, const char* function);

}  // namespace tavo
