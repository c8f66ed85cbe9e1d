// Reads the passes of a history file in order, from any moment: the chunks'
// time ranges (from the index, or a walk of their headers) find where to
// start without reading what lies before. Damaged chunks are skipped with a
// message and the reading goes on with the next whole one.
#ifndef TAVO_CLI_HISTORY_HISTORY_READER_H
#define TAVO_CLI_HISTORY_HISTORY_READER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "history/chunk_decoder.h"
#include "history/history_file.h"
#include "history/recorded_pass.h"

namespace tavo::cli::history {

class HistoryReader {
 public:
  HistoryReader() = default;
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // `extension_ids`: the extension columns to hand out with each pass. The
  // thinned chunks of FILE.thin, when there is one, come first.
  bool open(const std::string& path, std::string* error, const Warn& warn = warn_to_stderr,
            std::vector<uint16_t> extension_ids = {});
  // Reads from a descriptor it does not own (no index file).
  bool open_fd(int fd, std::string_view name, std::string* error, const Warn& warn,
               std::vector<uint16_t> extension_ids = {});

  // The next pass reads from the first chunk that may hold a pass ending at
  // or after `unix_ns` (passes before it are still given: callers filter).
  void seek(uint64_t unix_ns);
  // False at the end of the file.
  bool next(RecordedPass& out);

  const std::vector<ChunkEntry>& chunks() const { return list_.chunks; }
  // Chunks skipped as damaged so far, and those listed.
  uint64_t damaged() const { return damaged_; }

 private:
  bool start(int fd, int index_fd, std::string_view name, std::string* error, const Warn& warn,
             std::vector<uint16_t> extension_ids);
  bool load(size_t index);

  int fd_ = -1;
  int thin_fd_ = -1;
  bool own_fd_ = false;
  std::vector<int> chunk_fd_;  // per chunk of list_
  std::string name_;
  Warn warn_;
  std::vector<uint16_t> ext_;
  ChunkList list_;
  size_t next_chunk_ = 0;
  bool in_chunk_ = false;
  // The chunk being read and the one before: the InstanceInfo views of the
  // pass before the current one stay valid across a chunk's end.
  std::unique_ptr<ChunkDecoder> decoder_, previous_;
  std::string compressed_, raw_;
  uint64_t damaged_ = 0;
};

}  // namespace tavo::cli::history

#endif
