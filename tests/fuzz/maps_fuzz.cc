// The executable's file name looked up in /proc/<pid>/maps, for one file
// (device 103:2a, inode 4242) that seeds mention in several spellings. The
// lookup must agree with a plain reading of the lines, hand back a piece of
// the text itself, and find the same name again in the text cut after it.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/linux/proc_parse.h"

namespace {

using namespace tavo::host::linux_backend;

constexpr uint32_t kMajor = 0x103, kMinor = 0x2a;
constexpr uint64_t kInode = 4242;

std::optional<uint64_t> hex_of(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const char* digits = "0123456789abcdef";
    const void* at = std::memchr(digits, c, 16);
    if (at == nullptr) return std::nullopt;
    v = v * 16 + static_cast<uint64_t>(static_cast<const char*>(at) - digits);
  }
  return v;
}

std::optional<uint64_t> decimal_of(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT64_MAX) return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

// The line's name when it maps the file: five space-separated fields (range,
// permissions, offset, device, inode), then an absolute path.
std::optional<std::string_view> name_in(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (fields.size() < 5) {
    while (at < line.size() && line[at] == ' ') ++at;
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  const std::string_view dev = fields[3];
  const size_t colon = dev.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (hex_of(dev.substr(0, colon)) != kMajor || hex_of(dev.substr(colon + 1)) != kMinor)
    return std::nullopt;
  if (decimal_of(fields[4]) != kInode) return std::nullopt;
  while (at < line.size() && line[at] == ' ') ++at;
  std::string_view path = line.substr(at);
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string_view base = path.substr(path.rfind('/') + 1);
  if (base.empty()) return std::nullopt;
  return base;
}

std::optional<std::string_view> reference(std::string_view maps) {
  while (!maps.empty()) {
    const size_t nl = maps.find('\n');
    if (auto name = name_in(maps.substr(0, nl))) return name;
    if (nl == std::string_view::npos) break;
    maps.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavo::fuzz::ExactCopy in(data, size);
  const std::string_view maps = in.view();
  std::string_view name = "untouched";
  const bool found = find_mapped_file_name(maps, kMajor, kMinor, kInode, &name);
  const auto want = reference(maps);
  FUZZ_CHECK(found == want.has_value());
  if (!found) {
    FUZZ_CHECK(name == "untouched");
    return 0;
  }
  // The very bytes of the text: same place, same length.
  FUZZ_CHECK(name.data() == want->data() && name.size() == want->size());
  FUZZ_CHECK(name.data() > maps.data() && name.data() + name.size() <= maps.data() + maps.size());
  FUZZ_CHECK(name.data()[-1] == '/');
  FUZZ_CHECK(!name.empty() && name.find('/') == std::string_view::npos &&
             name.find('\n') == std::string_view::npos);
  // The first mapping wins: what follows it cannot change the answer.
  std::string_view again;
  const size_t end = static_cast<size_t>(name.data() + name.size() - maps.data());
  FUZZ_CHECK(find_mapped_file_name(maps.substr(0, end), kMajor, kMinor, kInode, &again));
  FUZZ_CHECK(again.data() == name.data() && again.size() == name.size());
  // Another inode is another file.
  FUZZ_CHECK(!find_mapped_file_name(maps.substr(0, end), kMajor, kMinor, kInode + 1, &again) ||
             again.data() != name.data());
  return 0;
}
