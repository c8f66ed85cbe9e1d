// History files from arbitrary bytes. The first byte chooses what the rest
// is: a whole file (through the chunk walk, checksums and decompression) or
// one decompressed chunk payload (straight to the record decoder, which no
// checksum shields). Every pass given holds together: pids ascending, one
// description per record, names terminated within their field.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "cli/history/chunk_decoder.h"
#include "cli/history/history_reader.h"
#include "fuzz/fuzz_support.h"

using namespace tavo::cli::history;

namespace {

void check_pass(const RecordedPass& p) {
  FUZZ_CHECK(p.info.size() == p.tasks.size());
  FUZZ_CHECK(p.exited_info.size() == p.exited.size());
  FUZZ_CHECK(p.extension.size() == p.tasks.size() * p.extension_ids.size());
  int32_t last = -1;
  for (const tavo_task_sample& t : p.tasks) {
    FUZZ_CHECK(t.pid > last);
    last = t.pid;
    FUZZ_CHECK(std::memchr(t.name, '\0', sizeof t.name) != nullptr);
    FUZZ_CHECK(t.task_port == nullptr);
  }
  for (const InstanceInfo& i : p.info) {
    FUZZ_CHECK(i.user.size() <= kMaxUserBytes && i.command.size() <= kMaxCommandBytes);
  }
  FUZZ_CHECK(p.sources_known || p.sources.energy.empty());
  for (std::string_view f :
       {p.sources.energy, p.sources.energy_zones, p.sources.process, p.sources.network})
    FUZZ_CHECK(f.size() <= kMaxSourceBytes);
  FUZZ_CHECK((p.extension_present >> p.extension_ids.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A record member, an unknown extension and two the tool records.
  const uint16_t ext[] = {28, 300, kUnreadColumn, kNetTotalsColumn};
  const tavo::fuzz::ExactCopy in(data + 1, size - 1);
  RecordedPass p;
  if (data[0] % 2 == 0) {
    ChunkDecoder d(ext);
    ChunkHeader h;
    h.interval_ms = 1000;
    if (!d.start(std::string(in.view()), h)) return 0;
    while (d.next(p) == ChunkDecoder::Step::pass) check_pass(p);
    return 0;
  }
  int fd = memfd_create("history", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, in.data(), in.size()) == static_cast<ssize_t>(in.size()));
  HistoryReader r;
  std::string error;
  if (r.open_fd(fd, "fuzz", &error, [](std::string_view) {},
                std::vector<uint16_t>(std::begin(ext), std::end(ext)))) {
    for (const ChunkEntry& e : r.chunks()) FUZZ_CHECK(e.end() <= in.size() + 0);
    while (r.next(p)) check_pass(p);
  }
  close(fd);
  return 0;
}
