// Processes that exited between passes: the host's exits, kept in a bounded
// journal, and each sample set's view of them (the exits since its previous
// pass, as records of the usual layout).
//
// Thread-safe: one lock over the journal and every view. A set's own view is
// read by the thread that uses the set, as the set's records are.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "sampling/context.h"
#include "tavosample.h"

namespace tavo::sampling {

class ExitJournal {
 public:
  // Exits the journal holds for sets that fall behind; older ones are lost to
  // those sets (and counted).
  static constexpr size_t kCapacity = 8192;
  // Exits of processes that a set's pass still listed (zombies) wait for a
  // later pass; past this many the oldest are lost.
  static constexpr size_t kMaxDeferred = 4096;

  explicit ExitJournal(host::Host& host);

  // Starts the host's watch once; its result every time.
  host::kern_return_t watch(size_t buffer_bytes);
  // Whether a watch has started.
  bool watching();
  // A set that asks for exits: its view starts now.
  void add_view(const tavo_samples* set);
  void remove_view(const tavo_samples* set);

  // After a pass of `set` at `timestamp` (its records sorted by pid): the
  // exits since its previous pass whose processes the pass did not list.
  // With `tracker` (the pass merged its traffic), exits get the traffic of
  // their instances, and the view keeps the totals it saw for the growth.
  void pass(const tavo_samples* set, const tavo_task_sample* records, int32_t count,
            uint64_t timestamp, uint64_t flags, netusage::Tracker* tracker = nullptr);
  // Passes a gone instance's traffic waits for its exit before it is dropped.
  static constexpr int kTrafficPasses = 8;

  int32_t num_exited(const tavo_samples* set);
  const tavo_task_sample* exited(const tavo_samples* set, int32_t index);
  uint64_t lost(const tavo_samples* set);
  // The growth of now's exits since `before` into `delta` (see tavosample.h).
  // Throws std::bad_alloc when delta cannot grow.
  void exited_delta(const tavo_samples* now, const tavo_samples* before, tavo_samples* delta);

 private:
  // What a pass saw a process named, for an exit that brings only its
  // command name.
  struct SeenName {
    int32_t pid;
    uint64_t start_ns;  // 0 where the pass had no ages
    char name[sizeof(tavo_task_sample::name)];
  };
  struct View {
    uint64_t cursor = 0;     // the journal sequence its next pass starts at
    uint64_t host_lost = 0;  // the journal's host losses already counted to it
    uint64_t lost = 0;
    uint64_t pass_ns = 0;  // its last pass's timestamp; 0 before the first
    std::vector<host::ExitedTask> deferred;
    std::vector<uint64_t> deferred_seqs;
    std::vector<tavo_task_sample> records;
    std::vector<host::ExitedTask> exits;  // records[i]'s exit as the host gave it
    std::vector<uint64_t> seqs;           // and its sequence, ascending
    std::vector<SeenName> seen;           // its last pass's names, by pid
    std::vector<network_usage> traffic;   // its last pass's totals, by pid
  };
  struct GoneTraffic {
    network_usage sum;
    int passes_left;
  };

  void take_from_host();
  // Adds the tracker's totals of gone instances to their exits in the ring,
  // the newest exit of each pid; totals whose exit has not come yet wait.
  void credit_traffic(netusage::Tracker& tracker);
  // Names `e` as `v`'s last pass saw its process, when e has only its
  // command name and that pass listed it.
  static void name_as_seen(const View& v, host::ExitedTask* e);
  static void keep_names(View* v, const tavo_task_sample* records, int32_t count,
                         uint64_t pass_ns);
  View* view_of(const tavo_samples* set);

  host::Host& host_;
  std::mutex mu_;
  bool watched_ = false;
  host::kern_return_t watch_result_ = host::kNotSupported;
  std::vector<host::ExitedTask> ring_;  // grows to kCapacity; seq % kCapacity
  uint64_t next_seq_ = 0;
  uint64_t host_lost_ = 0;
  std::vector<host::ExitedTask> scratch_;
  std::vector<host::ExitedTask> candidates_;
  std::vector<uint64_t> candidate_seqs_;
  std::vector<network_usage> gone_scratch_;
  std::vector<GoneTraffic> waiting_traffic_;
  std::unordered_map<const tavo_samples*, std::unique_ptr<View>> views_;
};

// The context's journal, made on first use; null while none exists and
// `make` is false. Throws std::bad_alloc.
ExitJournal* exit_journal(Context& ctx, bool make);

// The record an exit gives for `flags`: pid, name, final counters, age at exit.
void exit_record(const host::ExitedTask& e, uint64_t flags, tavo_task_sample* out);

}  // namespace tavo::sampling
