// The on-disk layout of a history file (see doc/history-format.md): a file
// header, then chunks back to back, each a checked header and a zstd frame
// of records. All integers in headers are little-endian.
#ifndef TAVO_CLI_HISTORY_FORMAT_H
#define TAVO_CLI_HISTORY_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tavosample.h"

namespace tavo::cli::history {

inline constexpr char kFileMagic[8] = {'T', 'A', 'V', 'O', 'H', 'S', 'T', '\n'};
inline constexpr uint16_t kFormatVersion = 2;
inline constexpr size_t kFileHeaderSize = 32;
inline constexpr uint32_t kChunkMagic = 0x4B484354;  // "TCHK"
inline constexpr size_t kChunkHeaderSize = 48;
inline constexpr char kIndexMagic[8] = {'T', 'A', 'V', 'O', 'I', 'D', 'X', '\n'};
inline constexpr size_t kIndexEntrySize = 40;

// What a reader accepts before it allocates: a chunk beyond these is damage.
inline constexpr uint32_t kMaxCompressedBytes = 64u << 20;
inline constexpr uint32_t kMaxRawBytes = 256u << 20;
inline constexpr size_t kMaxNameBytes = 127;
inline constexpr size_t kMaxUserBytes = 255;
inline constexpr size_t kMaxCommandBytes = 4096;
inline constexpr size_t kMaxCommBytes = 64;
inline constexpr size_t kMaxColumns = 64;

// Record kinds inside a chunk's payload.
enum class RecordKind : uint8_t {
  columns = 1,   // the counter columns of the chunk, first record
  instance = 2,  // a process instance: pid, start, owner, name, command line
  pass = 3,      // one pass: its times, each live instance's counters, exited ones
  // From here on a record carries its length after the kind, so that a
  // reader steps over the kinds it does not know.
  sources = 4,  // where the counters of the passes after it came from
};
inline constexpr uint8_t kFirstSizedRecord = 4;
inline constexpr size_t kMaxSizedRecordBytes = 8192;
inline constexpr size_t kMaxSourceBytes = 1024;

struct FileHeader {
  uint16_t version = kFormatVersion;
  uint32_t flags = 0;
  uint64_t created_unix_ns = 0;
};
void encode_file_header(const FileHeader& h, unsigned char out[kFileHeaderSize]);
// False for a wrong magic or checksum, a version above ours, a wrong size.
bool decode_file_header(const unsigned char in[kFileHeaderSize], FileHeader* h);

struct ChunkHeader {
  uint32_t compressed_bytes = 0;  // payload after this header
  uint32_t raw_bytes = 0;         // payload once decompressed
  uint32_t passes = 0;
  uint16_t level = 0;  // 0: every recorded pass; 1, 2...: thinned once, twice...
  uint32_t interval_ms =
      0;  // the step between its passes: the recording's interval, or the thinned one
  uint64_t first_unix_ns = 0;  // wall clock at the end of its first pass
  uint64_t last_unix_ns = 0;   // ... and of its last
  uint32_t payload_crc = 0;    // CRC-32C of the compressed payload
};
void encode_chunk_header(const ChunkHeader& h, unsigned char out[kChunkHeaderSize]);
// False unless the magic and the header's checksum hold and the lengths and
// times are within bounds.
bool decode_chunk_header(const unsigned char in[kChunkHeaderSize], ChunkHeader* h);

// One chunk as the index (and a scan) knows it.
struct ChunkEntry {
  uint64_t offset = 0;  // of its header in the data file
  ChunkHeader header;
  uint64_t end() const { return offset + kChunkHeaderSize + header.compressed_bytes; }
};
void encode_index_entry(const ChunkEntry& e, unsigned char out[kIndexEntrySize]);
bool decode_index_entry(const unsigned char in[kIndexEntrySize], ChunkEntry* e);

// How a column's value is predicted from what the reader already has; only
// the residual is stored.
enum class Predictor : uint8_t {
  previous,        // the instance's previous value
  previous_cpu,    // previous plus this sample's growth of user + system time
  previous_clock,  // previous plus the pass clock's growth (the age)
};

// A counter column of the 408-byte record.
struct RecordColumn {
  uint16_t id;
  uint16_t offset;  // in tavo_task_sample
  uint8_t width;    // 4 or 8 bytes
  Predictor predictor;
  bool gauge;  // thinning keeps the last value (all are cumulative otherwise)
};

// Ids below kFirstExtensionColumn name record members; ids from it on are
// quantities kept beside the record (the writer's extension columns), which
// a reader that does not know them skips.
inline constexpr uint16_t kFirstExtensionColumn = 256;
std::span<const RecordColumn> record_columns();
const RecordColumn* find_record_column(uint64_t id);

// Extension columns tavostat records beside each record.
inline constexpr uint16_t kUnreadColumn = 256;  // TAVO_UNREAD_*: fields the recorder could not read
// The process's traffic summed over all its sockets (the record holds its
// busiest socket's): rx and tx packets, rx and tx bytes.
inline constexpr uint16_t kNetTotalsColumn = 257;  // ... to 260
inline constexpr uint16_t kNetTotalsColumns = 4;
// kUnreadColumn, then the traffic totals: the columns tavostat records.
std::span<const uint16_t> tool_extension_columns();
// A row of those for a record with nothing beside it: no marks, and the
// record's own traffic as its totals.
void default_tool_extension(const tavo_task_sample& r, uint64_t out[1 + kNetTotalsColumns]);

uint64_t read_column(const tavo_task_sample& r, const RecordColumn& c);
// False when the value does not fit the member (a 32-bit one).
bool write_column(tavo_task_sample& r, const RecordColumn& c, uint64_t v);

}  // namespace tavo::cli::history

#endif
