// TCP counters across readings, and the namespace links, from fixtures: the
// kernel's zeroing on an abortive close, 32-bit segment wraps, the peer's FIN.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/linux/network/net_namespaces.h"
#include "host/linux/network/tcp_counters.h"

namespace tavo::host::linux_backend {
namespace {

constexpr uint8_t kEstablished = 1, kFinWait2 = 5, kClose = 7, kCloseWait = 8, kLastAck = 9;

DiagSocket reading(uint8_t state, uint32_t segs_in, uint32_t segs_out, uint64_t received,
                   uint64_t sent) {
  DiagSocket d;
  d.state = state;
  d.segs_in = segs_in;
  d.segs_out = segs_out;
  d.bytes_received = received;
  d.bytes_sent = sent;
  return d;
}

struct CountersCase {
  const char* name;
  std::vector<DiagSocket> readings;
  uint64_t segs_in, segs_out, received, sent;
};

TEST(FoldTcpReading, Table) {
  const CountersCase cases[] = {
      {"first reading as it comes", {reading(kEstablished, 10, 12, 1000, 2000)}, 10, 12, 1000, 2000},
      {"abortive close zeroes the counters: no jump",
       {reading(kEstablished, 10, 12, 1000, 2000), reading(kClose, 0, 0, 0, 0)},
       10, 12, 1000, 2000},
      {"a socket reused after its reset counts on from where it was",
       {reading(kEstablished, 10, 12, 1000, 2000), reading(kClose, 0, 0, 0, 0),
        reading(kEstablished, 3, 4, 300, 400)},
       13, 16, 1300, 2400},
      {"32-bit segment counts wrap while the bytes grow",
       {reading(kEstablished, 0xFFFFFFF0u, 0xFFFFFFFFu, 1000, 2000),
        reading(kEstablished, 0x10, 0x1, 5000, 9000)},
       0xFFFFFFF0ull + 0x20, 0xFFFFFFFFull + 2, 5000, 9000},
      {"the peer's FIN is no payload byte",
       {reading(kEstablished, 5, 5, 500, 0), reading(kCloseWait, 6, 5, 501, 0)}, 6, 5, 500, 0},
      {"nor after our own close", {reading(kLastAck, 6, 6, 501, 0), reading(kClose, 6, 7, 501, 0)},
       6, 7, 500, 0},
      {"a FIN with nothing before it", {reading(kCloseWait, 1, 1, 1, 0)}, 1, 1, 0, 0},
      {"retransmitted bytes count once",
       {[] {
         DiagSocket d = reading(kEstablished, 40, 60, 0, 347'616);
         d.bytes_retrans = 47'616;
         return d;
       }()},
       40, 60, 0, 300'000},
      {"closed by a reset, no FIN: never lower than the last reading",
       {reading(kFinWait2, 5, 5, 500, 9), reading(kClose, 6, 5, 500, 9)}, 6, 5, 500, 9},
  };
  for (const CountersCase& c : cases) {
    SCOPED_TRACE(c.name);
    TcpCounters t;
    for (const DiagSocket& d : c.readings) fold_tcp_reading(t, d);
    EXPECT_EQ(t.segs_in, c.segs_in);
    EXPECT_EQ(t.segs_out, c.segs_out);
    EXPECT_EQ(t.bytes_received, c.received);
    EXPECT_EQ(t.bytes_sent, c.sent);
  }
}

TEST(FoldTcpReading, WithoutTcpInfoNothingIsKnown) {
  TcpCounters t;
  fold_tcp_reading(t, DiagSocket{});
  EXPECT_FALSE(t.counted);
  EXPECT_FALSE(t.has_bytes);
}

TEST(ParseNetnsLink, Table) {
  struct Case {
    std::string link;
    uint64_t inode;
  } cases[] = {
      {"net:[4026531840]", 4026531840ull},
      {"net:[1]", 1},
      {"net:[]", 0},
      {"net:[12a]", 0},
      {"mnt:[4026531840]", 0},
      {"net:[4026531840", 0},
      {"net:[99999999999999999999999]", 0},  // does not fit 64 bits
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(parse_netns_link(c.link.data(), c.link.size()), c.inode);
  }
}

}  // namespace
}  // namespace tavo::host::linux_backend
