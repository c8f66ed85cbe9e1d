#include "host/linux/linux_host.h"

namespace tavo::host {

Host& default_host() {
  // Never destroyed: exported functions may run during the program's exit.
  static auto* host = new linux_backend::LinuxHost("/proc");
  return *host;
}

}  // namespace tavo::host
