#include "sampling/diagnostics.h"

#include <cstdarg>
#include <cstdio>

namespace tavo {

void write_diagnostic(Context& ctx, const char* text, size_t len) {
  DiagnosticHandler handler = ctx.diagnostic_handler();
  if (handler.fn != nullptr) {
    handler.fn(text, len, handler.context);
  } else {
    ctx.host.write_diagnostic(text, len);
  }
}

void diagnostic(Context& ctx, const char* format, ...) {
  // Long enough for every message, whose only variable-length part is an
  // error text of our own table.
  char buf[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  buf[len] = '\0';
  write_diagnostic(ctx, buf, len);
}

}  // namespace tavo
