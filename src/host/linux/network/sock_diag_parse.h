// Parsers of sock_diag replies: pure functions over the bytes received, so
// that truncated, malformed and error replies can be tested from fixtures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace tavo::host::linux_backend {

// One socket of a dump or of a destroy event.
struct DiagSocket {
  uint64_t cookie = 0;
  uint8_t family = 0;
  uint8_t state = 0;
  uint32_t inode = 0;  // 0 for a socket no descriptor holds any more
  uint32_t uid = 0;
  // From tcp_info, when the reply carries it far enough.
  std::optional<uint32_t> segs_in;
  std::optional<uint32_t> segs_out;
  std::optional<uint64_t> bytes_received;
  std::optional<uint64_t> bytes_sent;
  std::optional<uint64_t> bytes_retrans;  // of bytes_sent, sent again
};

enum class ParseStatus {
  kMore,       // the buffer held whole messages; the dump goes on
  kDone,       // NLMSG_DONE reached
  kError,      // an NLMSG_ERROR, or a NLMSG_DONE carrying one: *error set
  kMalformed,  // a truncated message, or one too short for its type
};

// Parses the messages in `buf`, calling `on_socket` for each socket message
// in order. Sockets before a fault are still reported. Messages of other
// types, and an NLMSG_ERROR of 0 (an acknowledgement), are skipped.
ParseStatus parse_diag_messages(const void* buf, size_t len,
                                const std::function<void(const DiagSocket&)>& on_socket,
                                int* error);

// Builds a dump request for `family` and `protocol` into `buf` (at least
// diag_request_size() bytes); returns its length.
size_t diag_request_size();
size_t build_diag_request(void* buf, uint8_t family, uint8_t protocol, uint32_t seq);

}  // namespace tavo::host::linux_backend
