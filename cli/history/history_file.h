// Finding the chunks of a history file: through its index file where that
// agrees with the data, by walking the chunk headers otherwise. Damage is
// skipped with a message: an incomplete chunk at the end (a write cut short)
// and bytes in the middle that are no chunk.
#ifndef TAVO_CLI_HISTORY_HISTORY_FILE_H
#define TAVO_CLI_HISTORY_HISTORY_FILE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "history/format.h"

namespace tavo::cli::history {

// Where messages about a file go; the default writes them to standard error.
using Warn = std::function<void(std::string_view)>;
void warn_to_stderr(std::string_view text);

// The index file beside a data file.
std::string index_path(const std::string& data_path);

struct ChunkList {
  std::vector<ChunkEntry> chunks;       // in file order, each header checked
  uint64_t good_end = kFileHeaderSize;  // end of the last whole chunk
  uint64_t size = 0;                    // of the data file
  FileHeader header;                    // as read
};

// False with `error` when the file header is not a history file's. `name`
// names the file in messages. `index_fd` may be -1.
bool list_chunks(int fd, int index_fd, std::string_view name, ChunkList* out, std::string* error,
                 const Warn& warn);

// Reads chunk `e` (its header again, then the payload) and decompresses it
// into `raw`. False, after a message, when the header no longer matches, the
// checksum fails or the frame does not decompress to the size it claims.
bool read_chunk(int fd, const ChunkEntry& e, std::string_view name, std::string& compressed,
                std::string& raw, const Warn& warn);

// pread/pwrite of exactly `n` bytes at `off`, through short counts and EINTR.
bool read_all_at(int fd, void* buf, size_t n, uint64_t off);
bool write_all_at(int fd, const void* buf, size_t n, uint64_t off);

// Rewrites the whole index for `chunks`, atomically (a new file renamed over).
bool write_index(const std::string& data_path, const std::vector<ChunkEntry>& chunks);

// The index entries of an index file that agree with each other: each chunk
// starts where the one before ends. Stops at the first that does not.
std::vector<ChunkEntry> read_index(int index_fd, uint64_t data_size);

}  // namespace tavo::cli::history

#endif
