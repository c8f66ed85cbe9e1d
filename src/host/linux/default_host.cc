#include <memory>

#include "host/linux/bpf/bpf_policy.h"
#include "host/linux/linux_host.h"
#if TAVO_HAVE_BPF
#include "host/linux/process/bpf_task_source.h"
#endif

namespace tavo::host {
namespace {

struct Chosen {
  Host* host;
  const char* source;
};

// The task iterator where the caller may load it and the kernel takes it,
// /proc otherwise. Chosen once: a process's records come from one source.
Chosen choose() {
#if TAVO_HAVE_BPF
  if (linux_backend::bpf_allowed()) {
    if (auto fast = linux_backend::BpfTaskSource::open(nullptr)) {
      // Energy shares over it, as LinuxHost adds them over /proc. Kept for
      // the program's life once the host is made.
      auto energy = std::make_unique<linux_backend::EnergySource>(
          fast.get(), linux_backend::machine_energy_from_environment("/proc"));
      auto host = std::make_unique<emulated::EmulatedHost>(energy.get());
      fast.release();
      energy.release();
      return {host.release(), "bpf-task-iterator"};
    }
  }
#endif
  return {new linux_backend::LinuxHost("/proc"), "procfs"};
}

const Chosen& chosen() {
  // Never destroyed: exported functions may run during the program's exit.
  static const Chosen c = choose();
  return c;
}

}  // namespace

Host& default_host() { return *chosen().host; }

const char* default_process_source() { return chosen().source; }

}  // namespace tavo::host
