#include "history/history_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "history/crc32c.h"

namespace tavo::cli::history {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// An open file description's lock: two writers conflict even inside one
// process, and the lock goes with the descriptor.
bool lock_whole(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

HistoryWriter::~HistoryWriter() {
  std::string ignored;
  (void)close(&ignored);
}

bool HistoryWriter::open(const std::string& path, const WriterOptions& options, std::string* error,
                         const Warn& warn) {
  path_ = path;
  options_ = options;
  if (options_.passes_per_chunk == 0) options_.passes_per_chunk = 1;
  encoder_ = ChunkEncoder(options_.extension_ids, options_.level);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = errno_text(path.c_str());
    return false;
  }
  if (!lock_whole(fd_)) {
    *error = errno == EAGAIN || errno == EACCES
                 ? path + ": another tavostat is writing this history file"
                 : errno_text(path.c_str());
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    *error = errno_text(path.c_str());
    return false;
  }
  if (st.st_size == 0) {
    FileHeader fh;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    fh.created_unix_ns =
        static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    unsigned char head[kFileHeaderSize];
    encode_file_header(fh, head);
    if (!write_all_at(fd_, head, sizeof head, 0) || (options_.sync && fdatasync(fd_) != 0)) {
      *error = errno_text(path.c_str());
      return false;
    }
  }
  ChunkList list;
  int index_fd = ::open(index_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  std::string why;
  const bool listed = list_chunks(fd_, index_fd, path, &list, &why, warn);
  if (index_fd >= 0) ::close(index_fd);
  if (!listed) {
    *error = path + ": " + why;
    return false;
  }
  // An older version's reader would stop at records it does not know: the
  // file says it holds the newer ones before it gets any.
  if (list.header.version < kFormatVersion) {
    FileHeader fh = list.header;
    fh.version = kFormatVersion;
    unsigned char head[kFileHeaderSize];
    encode_file_header(fh, head);
    if (!write_all_at(fd_, head, sizeof head, 0) || (options_.sync && fdatasync(fd_) != 0)) {
      *error = errno_text(path.c_str());
      return false;
    }
  }
  // The last chunk is read whole: a crash can leave its header written and
  // its payload not.
  if (!list.chunks.empty()) {
    std::string compressed, raw;
    if (!read_chunk(fd_, list.chunks.back(), path, compressed, raw, warn)) list.chunks.pop_back();
  }
  end_ = list.chunks.empty() ? kFileHeaderSize : list.chunks.back().end();
  if (end_ < list.size) {
    if (ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
      *error = errno_text(path.c_str());
      return false;
    }
  }
  chunks_ = list.chunks;
  if (!write_index(path, chunks_)) {
    *error = errno_text(index_path(path).c_str());
    return false;
  }
  index_fd_ = ::open(index_path(path).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (index_fd_ < 0) {
    *error = errno_text(index_path(path).c_str());
    return false;
  }
  cctx_ = ZSTD_createCCtx();
  if (cctx_ == nullptr) {
    *error = "out of memory for the compressor";
    return false;
  }
  return true;
}

bool HistoryWriter::append(const PassInput& pass, Describer& describer, std::string* error) {
  if (fd_ < 0) {
    *error = "the history file is not open";
    return false;
  }
  if (!encoder_.add(pass, describer)) {
    *error = "a pass with records out of pid order or extension values not one row per record";
    return false;
  }
  if (encoder_.passes() >= options_.passes_per_chunk || encoder_.raw_bytes() >= kMaxRawBytes / 4) {
    return write_chunk(error);
  }
  return true;
}

bool HistoryWriter::write_chunk(std::string* error) {
  ChunkHeader h;
  encoder_.take(raw_, h);
  h.interval_ms = options_.interval_ms;
  // The header goes in front of the frame: the chunk is one write.
  compressed_.resize(kChunkHeaderSize + ZSTD_compressBound(raw_.size()));
  const size_t n = ZSTD_compressCCtx(cctx_, compressed_.data() + kChunkHeaderSize,
                                     compressed_.size() - kChunkHeaderSize, raw_.data(),
                                     raw_.size(), options_.zstd_level);
  if (ZSTD_isError(n) || n > kMaxCompressedBytes) {
    *error = std::string("cannot compress a chunk: ") + ZSTD_getErrorName(n);
    return false;
  }
  compressed_.resize(kChunkHeaderSize + n);
  h.compressed_bytes = static_cast<uint32_t>(n);
  h.payload_crc = crc32c(compressed_.data() + kChunkHeaderSize, n);
  encode_chunk_header(h, reinterpret_cast<unsigned char*>(compressed_.data()));
  if (!write_all_at(fd_, compressed_.data(), compressed_.size(), end_) ||
      (options_.sync && fdatasync(fd_) != 0)) {
    *error = errno_text(path_.c_str());
    // What was written of it goes: the next chunk starts where this one did.
    if (ftruncate(fd_, static_cast<off_t>(end_)) != 0) *error += " (and it cannot be cut off)";
    return false;
  }
  ChunkEntry e{end_, h};
  chunks_.push_back(e);
  end_ = e.end();
  bytes_written_ += kChunkHeaderSize + n;
  unsigned char entry[kIndexEntrySize];
  encode_index_entry(e, entry);
  // The index can be made again from the data: a failure here costs a scan.
  if (write(index_fd_, entry, sizeof entry) != static_cast<ssize_t>(sizeof entry)) {
    ::close(index_fd_);
    index_fd_ = -1;
  }
  return true;
}

bool HistoryWriter::drop_oldest(size_t n, std::string* error) {
  if (fd_ < 0 || n == 0) return true;
  n = std::min(n, chunks_.size());
  const uint64_t from = chunks_.front().offset;
  const uint64_t to = chunks_[n - 1].end();
  std::vector<ChunkEntry> kept(chunks_.begin() + static_cast<ptrdiff_t>(n), chunks_.end());
  // The index first: a crash between the two leaves chunks the index no
  // longer names, which a reader does not look for.
  if (!write_index(path_, kept)) {
    *error = errno_text(index_path(path_).c_str());
    return false;
  }
  if (index_fd_ >= 0) ::close(index_fd_);
  index_fd_ = ::open(index_path(path_).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                static_cast<off_t>(to - from)) != 0) {
    *error = errno_text(path_.c_str());
    return false;
  }
  chunks_.swap(kept);
  return true;
}

bool HistoryWriter::flush(std::string* error) {
  if (fd_ < 0 || encoder_.passes() == 0) return true;
  return write_chunk(error);
}

bool HistoryWriter::close(std::string* error) {
  bool ok = flush(error);
  if (index_fd_ >= 0) ::close(index_fd_);
  if (fd_ >= 0) ::close(fd_);
  index_fd_ = fd_ = -1;
  if (cctx_ != nullptr) ZSTD_freeCCtx(cctx_);
  cctx_ = nullptr;
  return ok;
}

}  // namespace tavo::cli::history
