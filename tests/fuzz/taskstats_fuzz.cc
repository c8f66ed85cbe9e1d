// taskstats replies: each input is one received datagram, read as the reply
// to a chunk of requests (twice: once with sequence numbers that wrap), as
// one reply's payload, and as the answer to the family look-up.
#include <cerrno>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "host/linux/process/taskstats_parse.h"

using namespace tavo::host::linux_backend;

namespace {

constexpr size_t kChunk = 64;
const TaskstatsCounters kSentinel{0xabad1dea, 0xdeadbeef};

void check_datagram(const tavo::fuzz::ExactCopy& in, const TaskstatsBatch& batch) {
  TaskstatsCounters out[kChunk];
  int err[kChunk];
  for (size_t i = 0; i < kChunk; ++i) {
    out[i] = kSentinel;
    // A few requests answered already: a second answer must not count.
    err[i] = i % 7 == 3 ? ESRCH : -1;
  }
  size_t answered = parse_taskstats_datagram(in.data(), in.size(), batch, out, err);
  size_t changed = 0;
  for (size_t i = 0; i < kChunk; ++i) {
    if (i >= batch.n) FUZZ_CHECK(err[i] == (i % 7 == 3 ? ESRCH : -1));
    if (i % 7 == 3) {
      FUZZ_CHECK(err[i] == ESRCH);
    } else if (err[i] != -1) {
      ++changed;
      FUZZ_CHECK(err[i] >= 0);
    }
    if (err[i] != 0)
      FUZZ_CHECK(out[i].nvcsw == kSentinel.nvcsw &&
                 out[i].cpu_delay_total == kSentinel.cpu_delay_total);
  }
  FUZZ_CHECK(answered == changed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavo::fuzz::ExactCopy in(data, size);
  check_datagram(in, TaskstatsBatch{4242, 0x1a, 100, kChunk});
  check_datagram(in, TaskstatsBatch{4242, 0x1a, 0xfffffff0u, 40});

  TaskstatsCounters c = kSentinel;
  if (!parse_taskstats_reply(in.data(), in.size(), &c))
    FUZZ_CHECK(c.nvcsw == kSentinel.nvcsw && c.cpu_delay_total == kSentinel.cpu_delay_total);

  uint16_t family = 0;
  parse_family_datagram(in.data(), in.size(), 1, 4242, &family);
  uint16_t again = 0x77;
  parse_family_datagram(in.data(), in.size(), 1, 4242, &again);
  FUZZ_CHECK(again == (family != 0 ? family : 0x77));  // only ever set, never cleared
  return 0;
}
