#include "host/host.h"
#include "sampling/context.h"

namespace tavo {

Context& default_context() {
  // Never destroyed: worker threads of the network tracker may outlive exit.
  static Context* context = new Context(host::default_host());
  return *context;
}

}  // namespace tavo
