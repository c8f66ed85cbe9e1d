#include "sampling/diagnostics.h"

#include <assert.h>

#include <cstdarg>
#include <cstdio>

namespace tavo {

void diagnostic(host::Host& host, const char* format, ...) {
  // Long enough for every message, whose only variable-length part is an
  // error text of our own table.
  char buf[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  host.write_diagnostic(buf, len);
}

void assertion_failure(const char* expression, unsigned line, const char* function) {
  __assert_fail(expression, "tavosample", line, function);
}

}  // namespace tavo
