#include "status_uid.h"

namespace tavo::cli {

bool parse_status_uid(std::string_view status, uint32_t* uid) {
  // The name comes first and may hold anything but a newline: look for the
  // line only at a line start.
  size_t at = status.find("\nUid:");
  if (at == std::string_view::npos) return false;
  std::string_view rest = status.substr(at + 5);
  // Real, effective, saved, filesystem: the second.
  uint64_t value = 0;
  int field = 0;
  bool digits = false;
  for (char c : rest) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > UINT32_MAX) return false;
      digits = true;
      continue;
    }
    if (c != '\t' && c != ' ' && c != '\n') return false;
    if (digits) {
      if (++field == 2) {
        *uid = static_cast<uint32_t>(value);
        return true;
      }
      value = 0;
      digits = false;
    }
    if (c == '\n') return false;
  }
  return false;
}

}  // namespace tavo::cli
