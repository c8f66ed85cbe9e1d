// Shares the machine's energy among its processes by CPU time.
//
// Between two readings of a process instance, it gets the machine's energy
// over that interval times its CPU-time growth over the time of all CPUs
// (busy and idle) in the same interval. The kernel (pid 0) gets what is left:
// the idle share, the share of processes that were never read, and what
// rounding leaves. Over a pass the growth of every listed process and of the
// kernel therefore adds up to the machine's energy.
//
// Figures count from the first reading of an instance (0 then); a pid that
// another instance now holds starts again from 0. Every figure is in nJ and
// never goes down; the kernel's wraps at 2^64 nJ (about 7 months at 1 kW).
//
// Not thread-safe: the caller serialises every call. A pass allocates only
// when the table must grow for more processes than any pass before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/host.h"
#include "host/process_source.h"

namespace tavo::host::linux_backend {

// The machine at one moment: its energy (nJ, counted on modulo 2^64 from any
// start) and the time of all its CPUs (ns).
struct MachineReading {
  uint64_t energy_nj = 0;
  uint64_t cpu_ns = 0;
};

class EnergyAttribution {
 public:
  EnergyAttribution();

  // Sets energy_nj of every instance `listing` read (kSuccess) and of its
  // kernel totals (when kernel_result is kSuccess), all at `m`. Instances
  // the listing does not hold are forgotten; one it holds but could not read
  // keeps its figure for the next reading.
  //
  // `exits` (the exits taken just after the listing, each with its final
  // CPU time) get their figures at their ends: one the listing still holds
  // (a zombie) its figure there; one it no longer holds its figure at its
  // last reading plus its share of the energy since, its growth since
  // counting with the others' in the pass's interval; one never read its
  // share of the pass's interval. The kernel keeps what is left, so a
  // pass's records, its exits and the kernel add up to the machine.
  void pass(const MachineReading& m, ProcessListing* listing,
            std::vector<ExitedTask>* exits = nullptr);

  // After the pass that filled `listing` (its energy_pass): the shares of
  // the instances whose records the pass could not make (delivered[i] 0: the
  // process ended during the pass) go to the kernel instead, whose figure in
  // `listing` grows by them, so that the pass's records still add up to the
  // machine. Such an instance, if it is still there, goes on from this pass
  // with its figure as before. A listing of an earlier pass is left alone.
  void settle(ProcessListing* listing, const std::vector<uint8_t>& delivered);

  // One instance read at `m` with `cpu_ns` of CPU time: its figure.
  uint64_t single(const ProcessInstance& id, uint64_t cpu_ns, const MachineReading& m);

  // The kernel's figure at `m`.
  uint64_t kernel(const MachineReading& m);

  // Where no machine reading could be had: the figures as they stand, with
  // nothing moved.
  void hold(ProcessListing* listing);
  uint64_t held(const ProcessInstance& id);
  uint64_t held_kernel() const { return kernel_; }

  size_t tracked() const { return size_; }

 private:
  struct Entry {
    ProcessInstance id;  // pid 0: an empty slot
    uint64_t cpu_ns = 0;
    uint64_t base_energy = 0;  // the machine reading the figure counts up to
    uint64_t base_cpu = 0;
    uint64_t base_reading = 0;  // which reading that was
    uint64_t energy_nj = 0;
    uint64_t last_share = 0;  // what the reading at base_reading added
    uint64_t touched = 0;     // the reading that last used it
  };
  using Table = std::vector<Entry>;

  static Entry* find(Table& t, int32_t pid);
  static Entry* slot_for(Table& t, int32_t pid);
  static void reserve(Table& t, size_t entries);
  // The machine's CPU time since the figure of `e` was last moved.
  static uint64_t since(const MachineReading& m, const Entry& e);
  // Moves the figure of `e` to reading `m` with the instance at `cpu_ns`,
  // `cpu_total` being the CPU time the interval's energy is shared over;
  // `in_pass_step`: the interval is the one since the last pass.
  void advance(Entry* e, uint64_t cpu_ns, uint64_t cpu_total, const MachineReading& m,
               bool in_pass_step);
  void start(Entry* e, const ProcessInstance& id, uint64_t cpu_ns, const MachineReading& m);
  void note_reading(const MachineReading& m);
  // Room for one more single instance: forgets those no reading used since
  // the last trim, or grows.
  void make_room();

  Table table_;
  Table next_;
  // Indexes of a pass's exits by pid, and whether the listing holds each.
  std::vector<size_t> exit_order_;
  std::vector<uint8_t> exit_listed_;
  size_t size_ = 0;
  uint64_t reading_ = 0;    // readings so far
  uint64_t trim_mark_ = 0;  // entries untouched since this reading go first
  bool started_ = false;
  uint64_t first_energy_ = 0;
  uint64_t attributed_ = 0;  // every share given out, modulo 2^64
  uint64_t kernel_ = 0;
  bool have_pass_ = false;
  MachineReading last_pass_;
  uint64_t last_pass_reading_ = 0;
};

}  // namespace tavo::host::linux_backend
