#include "host/linux/error_text.h"

namespace tavo::host::linux_backend {

const char* error_text(kern_return_t code) {
  switch (code) {
    case kSuccess:
      return "(os/kern) successful";
    case kGone:
      return "(os/kern) process has exited or the handle is stale";
    case kDenied:
      return "(os/kern) permission denied";
    case kIoError:
      return "(os/kern) kernel source unreadable";
    case kNoMemory:
      return "(os/kern) resource shortage";
    case kInvalidArgument:
      return "(os/kern) invalid argument";
    case kNotSupported:
      return "(os/kern) not supported";
  }
  return "(os/kern) unknown error code";
}

}  // namespace tavo::host::linux_backend
