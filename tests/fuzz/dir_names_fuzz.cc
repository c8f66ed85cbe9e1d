// Directory entry names under /proc and /proc/<pid>/fd: the input up to its
// first NUL is one name, NUL-terminated in an exactly sized buffer as readdir
// gives it.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "host/linux/network/net_owners.h"
#include "host/linux/proc_io.h"

namespace {

using namespace tavo::host::linux_backend;

// Digits only, at most INT32_MAX.
std::optional<int64_t> number_of(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > INT32_MAX) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const void* nul = std::memchr(data, 0, size);
  const size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  // The name and its terminator, and not a byte more.
  const auto name = tavo::fuzz::ExactCopy::terminated(data, len);
  const std::string_view s = name.view();
  const auto want = number_of(s);

  // A pid: no leading zero, so "0" and "007" are not pids.
  int32_t pid = parse_pid_name(name.chars());
  if (want && s.front() != '0') {
    FUZZ_CHECK(pid == *want);
  } else {
    FUZZ_CHECK(pid == -1);
  }

  int64_t n = -42;
  bool ok = parse_entry_number(name.chars(), &n);
  FUZZ_CHECK(ok == want.has_value());
  FUZZ_CHECK(n == (ok ? *want : -42));
  return 0;
}
