// A Host that forwards every call to another one. Subclasses override the
// calls they count or make fail, on either backend.
#pragma once

#include "host/host.h"

namespace tavo::host {

class HostWrapper : public Host {
 public:
  explicit HostWrapper(Host* target) : target_(target) {}
  Host* target() const { return target_; }

#define TAVO_HOST_OP_FORWARD(ret, name, op, params, args, failure) \
  ret name params override { return target_->name args; }
  TAVO_HOST_OPS(TAVO_HOST_OP_FORWARD)
#undef TAVO_HOST_OP_FORWARD

 private:
  Host* target_;
};

}  // namespace tavo::host
