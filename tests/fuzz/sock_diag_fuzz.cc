// sock_diag dump replies and destroy events: one received buffer of netlink
// messages per input, read by the parser and by a plain walk of the same
// bytes, which must agree on every socket, the status and the error.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>

#include <climits>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/linux/network/sock_diag_parse.h"

using namespace tavo::host::linux_backend;

namespace {

template <typename T>
T at(const unsigned char* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

bool same(const DiagSocket& a, const DiagSocket& b) {
  return a.cookie == b.cookie && a.family == b.family && a.state == b.state &&
         a.inode == b.inode && a.uid == b.uid && a.segs_in == b.segs_in &&
         a.segs_out == b.segs_out && a.bytes_received == b.bytes_received &&
         a.bytes_sent == b.bytes_sent && a.bytes_retrans == b.bytes_retrans;
}

// The socket in a SOCK_DIAG_BY_FAMILY payload; false when it is too short or
// an attribute overruns it.
bool socket_of(const unsigned char* p, size_t len, DiagSocket* s) {
  if (len < sizeof(inet_diag_msg)) return false;
  s->family = p[offsetof(inet_diag_msg, idiag_family)];
  s->state = p[offsetof(inet_diag_msg, idiag_state)];
  s->inode = at<uint32_t>(p, offsetof(inet_diag_msg, idiag_inode));
  s->uid = at<uint32_t>(p, offsetof(inet_diag_msg, idiag_uid));
  const size_t cookie = offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_cookie);
  s->cookie = uint64_t{at<uint32_t>(p, cookie + 4)} << 32 | at<uint32_t>(p, cookie);
  for (size_t off = align4(sizeof(inet_diag_msg)); off < len;) {
    if (len - off < NLA_HDRLEN) return false;
    const auto a = at<nlattr>(p, off);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > len - off) return false;
    if ((a.nla_type & NLA_TYPE_MASK) == INET_DIAG_INFO) {
      const unsigned char* info = p + off + NLA_HDRLEN;
      const size_t n = a.nla_len - NLA_HDRLEN;
      auto fits = [n](size_t o, size_t sz) { return o + sz <= n; };
      if (fits(offsetof(tcp_info, tcpi_segs_in), 4))
        s->segs_in = at<uint32_t>(info, offsetof(tcp_info, tcpi_segs_in));
      if (fits(offsetof(tcp_info, tcpi_segs_out), 4))
        s->segs_out = at<uint32_t>(info, offsetof(tcp_info, tcpi_segs_out));
      if (fits(offsetof(tcp_info, tcpi_bytes_received), 8))
        s->bytes_received = at<uint64_t>(info, offsetof(tcp_info, tcpi_bytes_received));
      if (fits(offsetof(tcp_info, tcpi_bytes_sent), 8))
        s->bytes_sent = at<uint64_t>(info, offsetof(tcp_info, tcpi_bytes_sent));
      if (fits(offsetof(tcp_info, tcpi_bytes_retrans), 8))
        s->bytes_retrans = at<uint64_t>(info, offsetof(tcp_info, tcpi_bytes_retrans));
    }
    off += align4(a.nla_len);
  }
  return true;
}

int errno_of(int code) { return code == INT_MIN ? EIO : (code < 0 ? -code : code); }

ParseStatus reference(const unsigned char* p, size_t len, std::vector<DiagSocket>* sockets,
                      int* error) {
  for (size_t off = 0; off < len;) {
    if (len - off < NLMSG_HDRLEN) return ParseStatus::kMalformed;
    const auto h = at<nlmsghdr>(p, off);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > len - off) return ParseStatus::kMalformed;
    const unsigned char* payload = p + off + NLMSG_HDRLEN;
    const size_t n = h.nlmsg_len - NLMSG_HDRLEN;
    if (h.nlmsg_type == NLMSG_DONE) {
      if (n >= sizeof(int) && at<int>(payload, 0) < 0) {
        *error = errno_of(at<int>(payload, 0));
        return ParseStatus::kError;
      }
      return ParseStatus::kDone;
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      if (n < sizeof(nlmsgerr)) return ParseStatus::kMalformed;
      if (at<int>(payload, 0) != 0) {
        *error = errno_of(at<int>(payload, 0));
        return ParseStatus::kError;
      }
    } else if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      DiagSocket s;
      if (!socket_of(payload, n, &s)) return ParseStatus::kMalformed;
      sockets->push_back(s);
    }
    off += align4(h.nlmsg_len);
  }
  return ParseStatus::kMore;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavo::fuzz::ExactCopy in(data, size);
  constexpr int kUntouched = -7;
  int error = kUntouched;
  std::vector<DiagSocket> got;
  const ParseStatus st = parse_diag_messages(
      in.data(), in.size(), [&](const DiagSocket& s) { got.push_back(s); }, &error);

  int want_error = kUntouched;
  std::vector<DiagSocket> want;
  FUZZ_CHECK(st == reference(in.data(), in.size(), &want, &want_error));
  FUZZ_CHECK(error == want_error);
  if (st == ParseStatus::kError) FUZZ_CHECK(error > 0);
  FUZZ_CHECK(got.size() == want.size());
  for (size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(same(got[i], want[i]));
  for (const DiagSocket& s : got) {
    // tcp_info is read as far as it reaches, so a counter further into it
    // comes only with every counter before it.
    static_assert(offsetof(tcp_info, tcpi_bytes_received) < offsetof(tcp_info, tcpi_segs_out));
    static_assert(offsetof(tcp_info, tcpi_segs_out) < offsetof(tcp_info, tcpi_segs_in));
    static_assert(offsetof(tcp_info, tcpi_segs_in) < offsetof(tcp_info, tcpi_bytes_sent));
    static_assert(offsetof(tcp_info, tcpi_bytes_sent) < offsetof(tcp_info, tcpi_bytes_retrans));
    if (s.segs_out) FUZZ_CHECK(s.bytes_received);
    if (s.segs_in) FUZZ_CHECK(s.segs_out);
    if (s.bytes_sent) FUZZ_CHECK(s.segs_in);
    if (s.bytes_retrans) FUZZ_CHECK(s.bytes_sent);
  }
  return 0;
}
