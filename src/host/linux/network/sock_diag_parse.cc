#include "host/linux/network/sock_diag_parse.h"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tavo::host::linux_backend {

namespace {

// TCP states that the dump leaves out: their entries are minisockets with
// cookies of their own and no counters.
constexpr uint32_t kTcpTimeWait = 6;
constexpr uint32_t kTcpNewSynRecv = 12;

template <typename T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A netlink error code (a negative errno value) as an errno value. INT_MIN
// has no positive counterpart, and no errno is that large.
int errno_of(int code) {
  if (code == INT_MIN) return EIO;
  return code < 0 ? -code : code;
}

// Reads the counters that a tcp_info of `len` bytes covers: older kernels
// send a shorter struct.
void read_tcp_info(const unsigned char* p, size_t len, DiagSocket* s) {
  auto covers = [len](size_t offset, size_t size) { return offset + size <= len; };
  if (covers(offsetof(tcp_info, tcpi_segs_in), 4))
    s->segs_in = load<uint32_t>(p + offsetof(tcp_info, tcpi_segs_in));
  if (covers(offsetof(tcp_info, tcpi_segs_out), 4))
    s->segs_out = load<uint32_t>(p + offsetof(tcp_info, tcpi_segs_out));
  if (covers(offsetof(tcp_info, tcpi_bytes_received), 8))
    s->bytes_received = load<uint64_t>(p + offsetof(tcp_info, tcpi_bytes_received));
  if (covers(offsetof(tcp_info, tcpi_bytes_sent), 8))
    s->bytes_sent = load<uint64_t>(p + offsetof(tcp_info, tcpi_bytes_sent));
  if (covers(offsetof(tcp_info, tcpi_bytes_retrans), 8))
    s->bytes_retrans = load<uint64_t>(p + offsetof(tcp_info, tcpi_bytes_retrans));
}

// False when the message is too short or its attributes overrun it.
bool parse_socket(const nlmsghdr* nlh, DiagSocket* s) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) return false;
  const auto* msg = static_cast<const unsigned char*>(mnl_nlmsg_get_payload(nlh));
  inet_diag_msg m;
  std::memcpy(&m, msg, sizeof m);
  s->family = m.idiag_family;
  s->state = m.idiag_state;
  s->inode = m.idiag_inode;
  s->uid = m.idiag_uid;
  s->cookie = static_cast<uint64_t>(m.id.idiag_cookie[1]) << 32 | m.id.idiag_cookie[0];
  // mnl_attr_parse stops quietly at a bad attribute: walk them here so that
  // one overrunning its message fails the message.
  const size_t skip = MNL_ALIGN(sizeof(inet_diag_msg));
  int left = static_cast<int>(mnl_nlmsg_get_payload_len(nlh)) - static_cast<int>(skip);
  const auto* attr = reinterpret_cast<const nlattr*>(msg + skip);
  while (left > 0) {
    if (!mnl_attr_ok(attr, left)) return false;
    if (mnl_attr_get_type(attr) == INET_DIAG_INFO) {
      read_tcp_info(static_cast<const unsigned char*>(mnl_attr_get_payload(attr)),
                    mnl_attr_get_payload_len(attr), s);
    }
    left -= static_cast<int>(MNL_ALIGN(attr->nla_len));
    attr = mnl_attr_next(attr);
  }
  return true;
}

}  // namespace

ParseStatus parse_diag_messages(const void* buf, size_t len,
                                const std::function<void(const DiagSocket&)>& on_socket,
                                int* error) {
  const auto* bytes = static_cast<const unsigned char*>(buf);
  size_t at = 0;
  while (at < len) {
    // Not mnl_nlmsg_ok: it compares the length as a signed int, so one with
    // its top bit set passes and the walk jumps far outside the buffer.
    if (len - at < NLMSG_HDRLEN) return ParseStatus::kMalformed;
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(bytes + at);
    if (nlh->nlmsg_len < NLMSG_HDRLEN || nlh->nlmsg_len > len - at) return ParseStatus::kMalformed;
    switch (nlh->nlmsg_type) {
      case NLMSG_DONE: {
        if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(int)) {
          int code = load<int>(static_cast<const unsigned char*>(mnl_nlmsg_get_payload(nlh)));
          if (code < 0) {
            *error = errno_of(code);
            return ParseStatus::kError;
          }
        }
        return ParseStatus::kDone;
      }
      case NLMSG_ERROR: {
        if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) return ParseStatus::kMalformed;
        int code = load<int>(static_cast<const unsigned char*>(mnl_nlmsg_get_payload(nlh)));
        if (code != 0) {
          *error = errno_of(code);
          return ParseStatus::kError;
        }
        break;
      }
      case SOCK_DIAG_BY_FAMILY: {
        DiagSocket s;
        if (!parse_socket(nlh, &s)) return ParseStatus::kMalformed;
        on_socket(s);
        break;
      }
      default:
        break;
    }
    at += NLMSG_ALIGN(nlh->nlmsg_len);  // the last one may lack its padding
  }
  return ParseStatus::kMore;
}

size_t diag_request_size() { return NLMSG_ALIGN(sizeof(nlmsghdr)) + sizeof(inet_diag_req_v2); }

size_t build_diag_request(void* buf, uint8_t family, uint8_t protocol, uint32_t seq) {
  std::memset(buf, 0, diag_request_size());
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = seq;
  auto* req = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
  req->sdiag_family = family;
  req->sdiag_protocol = protocol;
  if (protocol == IPPROTO_TCP) {
    req->idiag_ext = 1 << (INET_DIAG_INFO - 1);
    req->idiag_states = ~((1u << kTcpTimeWait) | (1u << kTcpNewSynRecv));
  } else {
    req->idiag_states = ~0u;
  }
  return nlh->nlmsg_len;
}

}  // namespace tavo::host::linux_backend
