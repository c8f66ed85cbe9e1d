// One exported call's begin and end on a host (call_begin / call_end of
// host_ops.h), for the length of a scope. Goes through the seam, so any
// wrapper passes it on to the backend.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace tavo::host {

class CallScope {
 public:
  // `flags` are the call's TAVO_SAMPLE_* groups (0: each question decides).
  CallScope(Host& host, uint64_t flags) : host_(host) { host_.call_begin(flags); }
  ~CallScope() { host_.call_end(); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  Host& host_;
};

}  // namespace tavo::host
