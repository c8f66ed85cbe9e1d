// What the owner cache reads of a process: descriptor link targets
// ("socket:[inode]", exactly as readlink returns them, unterminated) and the
// start time in a stat text, which must agree with the host's stat parser.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "host/linux/network/net_owners.h"
#include "host/linux/proc_parse.h"

using namespace tavo::host::linux_backend;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavo::fuzz::ExactCopy in(data, size);
  const std::string_view s = in.view();

  uint32_t inode = parse_socket_link(in.chars(), in.size());
  std::optional<uint64_t> want;
  if (s.starts_with("socket:[") && s.ends_with("]") && s.size() > 9) {
    std::string_view digits = s.substr(8, s.size() - 9);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.front() >= '0' && digits.front() <= '9' && ec == std::errc() &&
        end == digits.data() + digits.size() && v <= UINT32_MAX)
      want = v;
  }
  FUZZ_CHECK(inode == want.value_or(0));

  StatFields st;
  bool stat_ok = parse_stat(s, &st);
  uint64_t ticks = 0x5eed;
  FUZZ_CHECK(parse_stat_start_time(s, &ticks) == stat_ok);
  FUZZ_CHECK(ticks == (stat_ok ? st.starttime : 0x5eed));
  return 0;
}
