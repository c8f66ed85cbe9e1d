// Turns passes into the records of one chunk: each process instance
// described once, its counters as variable-length residuals against its
// previous sample. A chunk decodes on its own, so instance numbers and
// previous values start afresh in each.
#ifndef TAVO_CLI_HISTORY_CHUNK_ENCODER_H
#define TAVO_CLI_HISTORY_CHUNK_ENCODER_H

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "history/format.h"
#include "history/recorded_pass.h"

namespace tavo::cli::history {

class ChunkEncoder {
 public:
  explicit ChunkEncoder(std::span<const uint16_t> extension_ids = {}, uint16_t level = 0);

  // False, and nothing added, when the tasks are not in ascending pid order or
  // an extension span is not a row per record.
  bool add(const PassInput& pass, Describer& describer);

  uint32_t passes() const { return passes_; }
  size_t raw_bytes() const { return raw_.size(); }
  // The payload so far and its header's fields but for the compressed size
  // and checksum; the next add starts a new chunk.
  void take(std::string& raw, ChunkHeader& header);

 private:
  struct Live {
    int32_t pid = 0;
    uint64_t age = 0;
    uint64_t end_ns = 0;  // of the pass it was last seen in
    int32_t slot = -1;    // in the current chunk
    std::array<char, 128> name{};
    uint32_t uid = 0;
    bool uid_known = false;
    std::string user, command, comm;
  };
  void start_chunk();
  bool same_instance(const Live& old, const tavo_task_sample& r, uint64_t begin_ns) const;
  Live fresh(const tavo_task_sample& r, uint64_t end_ns, Describer& describer) const;
  void put_instance(Live& live);
  void put_sources(const Sources& s);
  void put_sample(std::string& out, int32_t slot, const tavo_task_sample& r, const uint64_t* ext,
                  uint64_t begin_ns);

  std::vector<uint16_t> ext_ids_;
  uint16_t level_;
  size_t columns_;  // record columns + extension columns
  std::string raw_, body_, exited_body_;
  uint32_t passes_ = 0;
  uint32_t slots_ = 0;
  uint64_t first_unix_ = 0, last_unix_ = 0;
  uint64_t prev_begin_ = 0, prev_unix_ = 0;
  std::vector<uint64_t> values_;      // slots × columns: each slot's previous sample
  std::vector<uint64_t> slot_begin_;  // begin of the slot's previous sample, or kNone
  std::vector<Live> live_, next_;     // instances of the last pass, ascending pids
  bool sources_put_ = false;          // in this chunk
  std::string sources_[4];            // as last put
};

}  // namespace tavo::cli::history

#endif
