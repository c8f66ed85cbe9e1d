// Reads the records of one decompressed chunk back into passes. Every number
// and length is checked against what is left before it is used: a chunk that
// does not hold together stops with `malformed`, never with a wrong record.
#ifndef TAVO_CLI_HISTORY_CHUNK_DECODER_H
#define TAVO_CLI_HISTORY_CHUNK_DECODER_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "history/format.h"
#include "history/recorded_pass.h"
#include "history/varint.h"

namespace tavo::cli::history {

class ChunkDecoder {
 public:
  // `extension_ids`: the extension columns to hand out (others are skipped).
  explicit ChunkDecoder(std::span<const uint16_t> extension_ids = {});

  // Takes over `raw` (the decompressed payload). False when it does not
  // start with its columns.
  bool start(std::string&& raw, const ChunkHeader& header);

  enum class Step { pass, end, malformed };
  // The next pass; its InstanceInfo views live as long as this chunk.
  Step next(RecordedPass& out);
  uint32_t passes_read() const { return passes_; }

 private:
  struct Slot {
    int32_t pid;
    uint64_t start_ns;
    InstanceInfo info;
    std::string_view name;
    uint64_t seen;  // begin of its previous sample, or none
  };
  bool read_instance();
  bool read_sized(uint8_t kind);
  bool read_sample(uint32_t slot, uint64_t begin_ns, tavo_task_sample& rec, uint64_t* ext);

  std::vector<uint16_t> wanted_;
  std::string raw_;
  ByteReader in_{std::string_view()};
  uint16_t level_ = 0;
  uint32_t interval_ms_ = 0;
  std::vector<uint64_t> ids_;                // the chunk's columns
  std::vector<const RecordColumn*> record_;  // per column, or null for an extension
  std::vector<int> ext_slot_;                // per column: index in wanted_, or -1
  int user_col_ = -1, system_col_ = -1;
  std::vector<Slot> slots_;
  std::vector<uint64_t> values_;
  uint64_t prev_begin_ = 0, prev_unix_ = 0;
  uint32_t passes_ = 0;
  uint64_t present_ = 0;  // bit k: the chunk has wanted_[k]
  bool sources_known_ = false;
  Sources sources_;
};

}  // namespace tavo::cli::history

#endif
