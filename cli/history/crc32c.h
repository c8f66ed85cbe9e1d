// CRC-32C (Castagnoli), the checksum of every header and payload of a
// history file. Small enough to write here: no Debian library ships it alone.
#ifndef TAVO_CLI_HISTORY_CRC32C_H
#define TAVO_CLI_HISTORY_CRC32C_H

#include <cstddef>
#include <cstdint>

namespace tavo::cli::history {

// `seed` is the result of an earlier call over the bytes before these (0 to
// start).
uint32_t crc32c(const void* data, size_t size, uint32_t seed = 0);

}  // namespace tavo::cli::history

#endif
