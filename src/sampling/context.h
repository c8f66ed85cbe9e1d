// The process-wide state that the exported functions share: the host, the
// processor-set set-up and the network tracker, each behind its once guard.
// Tests make their own Context over a fake host.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host/host.h"

namespace tavo {

namespace netusage {
class Tracker;
struct TrackerDeleter {
  void operator()(Tracker* tracker) const;
};
}  // namespace netusage

inline constexpr int kMaxProcessorSets = 4;

struct ProcessorSetState {
  host::port_t host = host::kNullPort;
  const host::port_t* names = nullptr;
  uint32_t count = 0;  // processor sets in use, at most kMaxProcessorSets
  host::port_t priv[kMaxProcessorSets] = {};
};

struct Context {
  explicit Context(host::Host& h) : host(h) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  host::Host& host;

  std::once_flag pset_once;
  ProcessorSetState pset;

  std::once_flag network_once;
  std::unique_ptr<netusage::Tracker, netusage::TrackerDeleter> tracker;
  // Set once the tracker's start-up has returned, for readers that do not
  // pass the once guard themselves.
  std::atomic<bool> tracker_running{false};
};

// The context of the exported functions, over host::default_host(); never
// destroyed.
Context& default_context();

}  // namespace tavo
