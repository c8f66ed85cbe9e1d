#include "exporter/privileges.h"

#include <sys/capability.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

namespace tavo::cli::exporter {
namespace {

bool kept(cap_value_t c, ExtraCapabilities extra) {
  switch (c) {
    case CAP_NET_ADMIN:
    case CAP_SYS_PTRACE:
    case CAP_DAC_READ_SEARCH:
    case CAP_SYS_ADMIN:
      return true;
    case CAP_DAC_OVERRIDE:
      return extra.file_writes;
    case CAP_NET_BIND_SERVICE:
      return extra.low_port;
    default:
      return false;
  }
}

bool fail(std::string& error, const char* what) {
  error = std::string(what) + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool drop_startup_capabilities(ExtraCapabilities extra, std::string& error) {
  cap_t now = cap_get_proc();
  if (now == nullptr) return fail(error, "cannot read the capabilities");
  cap_t next = cap_init();
  if (next == nullptr) {
    cap_free(now);
    return fail(error, "cannot read the capabilities");
  }
  bool may_shrink_bounding = false;
  cap_flag_value_t v = CAP_CLEAR;
  if (cap_get_flag(now, CAP_SETPCAP, CAP_EFFECTIVE, &v) == 0) may_shrink_bounding = v == CAP_SET;
  for (cap_value_t c = 0; c <= CAP_LAST_CAP; ++c) {
    if (!kept(c, extra)) continue;
    cap_flag_value_t held = CAP_CLEAR;
    if (cap_get_flag(now, c, CAP_PERMITTED, &held) != 0 || held != CAP_SET) continue;
    cap_set_flag(next, CAP_PERMITTED, 1, &c, CAP_SET);
    cap_set_flag(next, CAP_EFFECTIVE, 1, &c, CAP_SET);
  }
  cap_free(now);
  // The bounding set first: dropping from it needs CAP_SETPCAP, about to go.
  if (may_shrink_bounding) {
    for (cap_value_t c = 0; c <= CAP_LAST_CAP; ++c) {
      if (kept(c, extra) || !CAP_IS_SUPPORTED(c)) continue;
      if (cap_drop_bound(c) != 0 && errno != EINVAL) {
        cap_free(next);
        return fail(error, "cannot shrink the bounding set");
      }
    }
  }
  // No ambient capabilities (none are kept over an exec), and no exec
  // gains any: the exporter runs nothing.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    cap_free(next);
    return fail(error, "cannot clear the ambient capabilities");
  }
  int set = cap_set_proc(next);
  cap_free(next);
  if (set != 0) return fail(error, "cannot drop capabilities");
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(error, "cannot set no_new_privs");
  return true;
}

}  // namespace tavo::cli::exporter
