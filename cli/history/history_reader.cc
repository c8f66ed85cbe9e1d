#include "history/history_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavo::cli::history {

HistoryReader::~HistoryReader() {
  if (own_fd_ && fd_ >= 0) close(fd_);
  if (thin_fd_ >= 0) close(thin_fd_);
}

bool HistoryReader::open(const std::string& path, std::string* error, const Warn& warn,
                         std::vector<uint16_t> extension_ids) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  int index_fd = ::open(index_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = start(fd, index_fd, path, error, warn, std::move(extension_ids));
  own_fd_ = true;
  if (index_fd >= 0) close(index_fd);
  if (!ok) return false;
  std::string why;
  const std::string thin = path + ".thin";
  thin_fd_ = ::open(thin.c_str(), O_RDONLY | O_CLOEXEC);
  if (thin_fd_ < 0) return true;
  index_fd = ::open(index_path(thin).c_str(), O_RDONLY | O_CLOEXEC);
  ChunkList older;
  const bool thin_ok = list_chunks(thin_fd_, index_fd, thin, &older, &why, warn_);
  if (index_fd >= 0) close(index_fd);
  if (!thin_ok) {
    warn_(thin + ": " + why + ": left out");
    return true;
  }
  // A crash between thinning and punching out leaves a chunk in both: the
  // full resolution one is kept.
  const uint64_t full_from =
      list_.chunks.empty() ? UINT64_MAX : list_.chunks.front().header.first_unix_ns;
  std::vector<ChunkEntry> all;
  std::vector<int> fds;
  for (const ChunkEntry& e : older.chunks) {
    if (e.header.last_unix_ns >= full_from) continue;
    all.push_back(e);
    fds.push_back(thin_fd_);
  }
  all.insert(all.end(), list_.chunks.begin(), list_.chunks.end());
  fds.insert(fds.end(), chunk_fd_.begin(), chunk_fd_.end());
  list_.chunks.swap(all);
  chunk_fd_.swap(fds);
  return true;
}

bool HistoryReader::open_fd(int fd, std::string_view name, std::string* error, const Warn& warn,
                            std::vector<uint16_t> extension_ids) {
  return start(fd, -1, name, error, warn, std::move(extension_ids));
}

bool HistoryReader::start(int fd, int index_fd, std::string_view name, std::string* error,
                          const Warn& warn, std::vector<uint16_t> extension_ids) {
  fd_ = fd;
  own_fd_ = false;
  name_ = name;
  warn_ = warn;
  ext_ = std::move(extension_ids);
  std::string why;
  const bool ok = list_chunks(fd_, index_fd, name_, &list_, &why, warn_);
  if (!ok) *error = name_ + ": " + why;
  chunk_fd_.assign(list_.chunks.size(), fd_);
  return ok;
}

void HistoryReader::seek(uint64_t unix_ns) {
  // Chunks are in time order (they are written in order); the first whose
  // last pass ends at or after the moment.
  auto it =
      std::partition_point(list_.chunks.begin(), list_.chunks.end(),
                           [&](const ChunkEntry& e) { return e.header.last_unix_ns < unix_ns; });
  next_chunk_ = static_cast<size_t>(it - list_.chunks.begin());
  in_chunk_ = false;
}

bool HistoryReader::load(size_t index) {
  const ChunkEntry& e = list_.chunks[index];
  if (!read_chunk(chunk_fd_[index], e, name_, compressed_, raw_, warn_)) return false;
  auto d = previous_ != nullptr ? std::move(previous_) : std::make_unique<ChunkDecoder>(ext_);
  if (!d->start(std::move(raw_), e.header)) {
    char text[128];
    std::snprintf(text, sizeof text, "the chunk at offset %llu is malformed: skipped",
                  static_cast<unsigned long long>(e.offset));
    warn_(name_ + ": " + text);
    previous_ = std::move(d);
    return false;
  }
  previous_ = std::move(decoder_);
  decoder_ = std::move(d);
  return true;
}

bool HistoryReader::next(RecordedPass& out) {
  for (;;) {
    if (!in_chunk_) {
      if (next_chunk_ >= list_.chunks.size()) return false;
      const size_t i = next_chunk_++;
      if (!load(i)) {
        ++damaged_;
        continue;
      }
      in_chunk_ = true;
    }
    const ChunkDecoder::Step step = decoder_->next(out);
    if (step == ChunkDecoder::Step::pass) return true;
    in_chunk_ = false;
    const ChunkEntry& e = list_.chunks[next_chunk_ - 1];
    if (step == ChunkDecoder::Step::malformed || decoder_->passes_read() != e.header.passes) {
      ++damaged_;
      char text[160];
      std::snprintf(text, sizeof text,
                    "the chunk at offset %llu is malformed after %u of its %u passes: the rest "
                    "skipped",
                    static_cast<unsigned long long>(e.offset), decoder_->passes_read(),
                    e.header.passes);
      warn_(name_ + ": " + text);
    }
  }
}

}  // namespace tavo::cli::history
