// The process source of a system the library has no backend for: every
// query fails with kNotSupported, so the core and its tests build anywhere.
#include <time.h>
#include <unistd.h>

#include "host/emulated/emulated_host.h"
#include "host/netstats.h"
#include "host/process_source.h"

namespace tavo::host {

class Manager {};

namespace {

// Sockets are never seen: every query completes at once with no source.
class NoNetStats : public NetStats {
 public:
  Manager* manager_create(Queue*, std::function<void(Source*)>) override { return &manager_; }
  void add_all_tcp(Manager*) override {}
  void add_all_udp(Manager*) override {}
  void query_all_sources(Manager*, std::function<void()> on_complete) override { on_complete(); }
  void source_retain(Source*) override {}
  void source_release(Source*) override {}
  void source_set_removed_block(Source*, std::function<void()>) override {}
  void source_set_counts_block(Source*, std::function<void(const SourceCounts&)>) override {}
  void source_set_description_block(Source*,
                                    std::function<void(const SourceDescription&)>) override {}
  void source_query_description(Source*) override {}
  bool source_copy_counts(Source*, SourceCounts*) override { return false; }
  bool source_copy_properties(Source*, SourceDescription*) override { return false; }

 private:
  Manager manager_;
};

class UnsupportedSource : public ProcessSource {
 public:
  kern_return_t list(uint32_t, bool, ProcessListing* out) override {
    out->clear();
    return kNotSupported;
  }
  kern_return_t read(int32_t, const ProcessInstance*, uint32_t, ProcessInstance*,
                     ProcessCounters*) override {
    return kNotSupported;
  }
  int executable_path(const ProcessInstance&, char*, uint32_t) override { return -1; }
  kern_return_t kernel_totals(uint32_t, ProcessCounters*) override { return kNotSupported; }
  uint64_t clock_ns() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ns =
        static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    return ns == 0 ? 1 : ns;
  }
  uint32_t effective_uid() override { return static_cast<uint32_t>(::geteuid()); }
  NetStats* netstats() override { return &net_; }

 private:
  NoNetStats net_;
};

}  // namespace

Host& default_host() {
  static auto* source = new UnsupportedSource;
  static auto* host = new emulated::EmulatedHost(source);
  return *host;
}

const char* default_process_source() { return "none"; }

}  // namespace tavo::host
