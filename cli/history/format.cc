#include "history/format.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#include "history/crc32c.h"

namespace tavo::cli::history {
namespace {

void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

#define TAVO_COL(id, member, pred, gauge)                                              \
  RecordColumn {                                                                       \
    id, static_cast<uint16_t>(offsetof(tavo_task_sample, member)),                     \
        static_cast<uint8_t>(sizeof(tavo_task_sample::member)), Predictor::pred, gauge \
  }
#define TAVO_QOS(id, i)                                                               \
  RecordColumn {                                                                      \
    id, static_cast<uint16_t>(offsetof(tavo_task_sample, cpu_time_qos) + 8 * (i)), 8, \
        (i) == 0 ? Predictor::previous_cpu : Predictor::previous, false               \
  }

// User and system time come before the columns predicted from them.
const RecordColumn kRecordColumns[] = {
    TAVO_COL(1, power.total_user, previous, false),
    TAVO_COL(2, power.total_system, previous, false),
    TAVO_COL(3, power.task_interrupt_wakeups, previous, false),
    TAVO_COL(4, power.task_platform_idle_wakeups, previous, false),
    TAVO_COL(5, power.task_timer_wakeups_bin_1, previous, false),
    TAVO_COL(6, power.task_timer_wakeups_bin_2, previous, false),
    TAVO_COL(7, network.pid, previous, true),
    TAVO_COL(8, network.rx_packets, previous, false),
    TAVO_COL(9, network.tx_packets, previous, false),
    TAVO_COL(10, network.rx_bytes, previous, false),
    TAVO_COL(11, network.tx_bytes, previous, false),
    TAVO_COL(12, wait_state.total_wait_state_time, previous, false),
    TAVO_COL(13, wait_state.total_wait_sfi_state_time, previous, false),
    TAVO_QOS(14, 0),
    TAVO_QOS(15, 1),
    TAVO_QOS(16, 2),
    TAVO_QOS(17, 3),
    TAVO_QOS(18, 4),
    TAVO_QOS(19, 5),
    TAVO_QOS(20, 6),
    TAVO_COL(21, diskio_bytesread, previous, false),
    TAVO_COL(22, diskio_byteswritten, previous, false),
    TAVO_COL(23, pageins, previous, false),
    TAVO_COL(24, gpu_utilisation, previous, false),
    TAVO_COL(25, task_energy, previous, false),
    TAVO_COL(26, task_ptime, previous_cpu, false),
    TAVO_COL(27, task_pset_switches, previous, false),
    TAVO_COL(28, age, previous_clock, true),
};
#undef TAVO_COL
#undef TAVO_QOS

}  // namespace

void encode_file_header(const FileHeader& h, unsigned char out[kFileHeaderSize]) {
  std::memset(out, 0, kFileHeaderSize);
  std::memcpy(out, kFileMagic, sizeof kFileMagic);
  put16(out + 8, h.version);
  put16(out + 10, static_cast<uint16_t>(kFileHeaderSize));
  put32(out + 12, h.flags);
  put64(out + 16, h.created_unix_ns);
  put32(out + 28, crc32c(out, 28));
}

bool decode_file_header(const unsigned char in[kFileHeaderSize], FileHeader* h) {
  if (std::memcmp(in, kFileMagic, sizeof kFileMagic) != 0) return false;
  if (get32(in + 28) != crc32c(in, 28)) return false;
  if (get16(in + 10) != kFileHeaderSize) return false;
  h->version = get16(in + 8);
  h->flags = get32(in + 12);
  h->created_unix_ns = get64(in + 16);
  return h->version >= 1 && h->version <= kFormatVersion;
}

void encode_chunk_header(const ChunkHeader& h, unsigned char out[kChunkHeaderSize]) {
  std::memset(out, 0, kChunkHeaderSize);
  put32(out, kChunkMagic);
  put16(out + 4, static_cast<uint16_t>(kChunkHeaderSize));
  put32(out + 8, h.compressed_bytes);
  put32(out + 12, h.raw_bytes);
  put32(out + 16, h.passes);
  put16(out + 6, h.level);
  put32(out + 20, h.interval_ms);
  put64(out + 24, h.first_unix_ns);
  put64(out + 32, h.last_unix_ns);
  put32(out + 40, h.payload_crc);
  put32(out + 44, crc32c(out, 44));
}

bool decode_chunk_header(const unsigned char in[kChunkHeaderSize], ChunkHeader* h) {
  if (get32(in) != kChunkMagic || get16(in + 4) != kChunkHeaderSize) return false;
  if (get32(in + 44) != crc32c(in, 44)) return false;
  h->compressed_bytes = get32(in + 8);
  h->raw_bytes = get32(in + 12);
  h->passes = get32(in + 16);
  h->level = get16(in + 6);
  h->interval_ms = get32(in + 20);
  h->first_unix_ns = get64(in + 24);
  h->last_unix_ns = get64(in + 32);
  h->payload_crc = get32(in + 40);
  return h->compressed_bytes <= kMaxCompressedBytes && h->raw_bytes <= kMaxRawBytes &&
         h->passes > 0 && h->first_unix_ns <= h->last_unix_ns;
}

void encode_index_entry(const ChunkEntry& e, unsigned char out[kIndexEntrySize]) {
  std::memset(out, 0, kIndexEntrySize);
  put64(out, e.offset);
  put32(out + 8, e.header.compressed_bytes);
  put32(out + 12, e.header.passes);
  put64(out + 16, e.header.first_unix_ns);
  put64(out + 24, e.header.last_unix_ns);
  put32(out + 32, e.header.interval_ms);
  put32(out + 36, crc32c(out, 36));
}

bool decode_index_entry(const unsigned char in[kIndexEntrySize], ChunkEntry* e) {
  if (get32(in + 36) != crc32c(in, 36)) return false;
  e->offset = get64(in);
  e->header.compressed_bytes = get32(in + 8);
  e->header.passes = get32(in + 12);
  e->header.first_unix_ns = get64(in + 16);
  e->header.last_unix_ns = get64(in + 24);
  e->header.interval_ms = get32(in + 32);
  return e->header.compressed_bytes <= kMaxCompressedBytes &&
         e->header.first_unix_ns <= e->header.last_unix_ns;
}

std::span<const RecordColumn> record_columns() { return kRecordColumns; }

std::span<const uint16_t> tool_extension_columns() {
  static constexpr uint16_t kIds[] = {kUnreadColumn, kNetTotalsColumn, kNetTotalsColumn + 1,
                                      kNetTotalsColumn + 2, kNetTotalsColumn + 3};
  static_assert(std::size(kIds) == 1 + kNetTotalsColumns);
  return kIds;
}

void default_tool_extension(const tavo_task_sample& r, uint64_t out[1 + kNetTotalsColumns]) {
  out[0] = 0;
  out[1] = r.network.rx_packets;
  out[2] = r.network.tx_packets;
  out[3] = r.network.rx_bytes;
  out[4] = r.network.tx_bytes;
}

const RecordColumn* find_record_column(uint64_t id) {
  for (const RecordColumn& c : kRecordColumns) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

uint64_t read_column(const tavo_task_sample& r, const RecordColumn& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(&r) + c.offset;
  if (c.width == 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

bool write_column(tavo_task_sample& r, const RecordColumn& c, uint64_t v) {
  auto* p = reinterpret_cast<unsigned char*>(&r) + c.offset;
  if (c.width == 4) {
    if (v > UINT32_MAX) return false;
    const auto w = static_cast<uint32_t>(v);
    std::memcpy(p, &w, 4);
    return true;
  }
  std::memcpy(p, &v, 8);
  return true;
}

}  // namespace tavo::cli::history
