// Appends passes to a history file, a chunk at a time. One writer per file:
// a second one is refused while the first holds the file's lock. A chunk is
// written in one go and synced before its index entry, so a crash loses at
// most the chunk being gathered; what an earlier crash left half-written is
// cut off, with a message, when the file is opened again.
#ifndef TAVO_CLI_HISTORY_HISTORY_WRITER_H
#define TAVO_CLI_HISTORY_HISTORY_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

#include "history/chunk_encoder.h"
#include "history/history_file.h"
#include "history/recorded_pass.h"

struct ZSTD_CCtx_s;

namespace tavo::cli::history {

struct WriterOptions {
  uint32_t passes_per_chunk = 60;  // also what a crash may lose
  uint32_t interval_ms = 0;        // the recording's interval, kept with each chunk
  int zstd_level = 6;
  bool sync = true;  // fdatasync each chunk
  std::vector<uint16_t> extension_ids;
  uint16_t level = 0;  // of the chunks written: 0, or thinned that many times
};

class HistoryWriter {
 public:
  HistoryWriter() = default;
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Creates the file or opens it to append. False with `error` when it cannot
  // be opened, another writer holds it, or it is not a history file.
  bool open(const std::string& path, const WriterOptions& options, std::string* error,
            const Warn& warn = warn_to_stderr);
  // False with `error` when the pass is refused (records out of pid order)
  // or its chunk cannot be written; the file then keeps every earlier chunk.
  bool append(const PassInput& pass, Describer& describer, std::string* error);
  // Writes the chunk being gathered, if any.
  bool flush(std::string* error);
  // Closes the file after flushing; false with `error` when that fails.
  bool close(std::string* error);

  // Punches the oldest `n` chunks out of the data file (their blocks freed,
  // the offsets of the others unchanged) and out of the index.
  bool drop_oldest(size_t n, std::string* error);

  // Chunks written to the data file since open, their bytes (with headers).
  uint64_t bytes_written() const { return bytes_written_; }
  const std::string& path() const { return path_; }
  // Whole chunks in the file, oldest first.
  const std::vector<ChunkEntry>& chunks() const { return chunks_; }

 private:
  bool write_chunk(std::string* error);

  std::string path_;
  WriterOptions options_;
  int fd_ = -1;
  int index_fd_ = -1;
  uint64_t end_ = 0;
  uint64_t bytes_written_ = 0;
  ChunkEncoder encoder_;
  ZSTD_CCtx_s* cctx_ = nullptr;
  std::string raw_, compressed_;
  std::vector<ChunkEntry> chunks_;
};

}  // namespace tavo::cli::history

#endif
