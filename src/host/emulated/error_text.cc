#include "host/emulated/error_text.h"

namespace tavo::host::emulated {

const char* error_text(kern_return_t code) {
  switch (code) {
    case kSuccess:
      return "success";
    case kGone:
      return "the process has exited or the handle is stale";
    case kDenied:
      return "permission denied";
    case kIoError:
      return "a kernel source could not be read";
    case kNoMemory:
      return "out of memory or descriptors";
    case kInvalidArgument:
      return "invalid argument";
    case kNotSupported:
      return "not supported on this host";
  }
  return "unknown error";
}

}  // namespace tavo::host::emulated
