#include "history/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "history/crc32c.h"

namespace tavo::cli::history {
namespace {

bool header_at(int fd, uint64_t off, uint64_t size, ChunkHeader* h) {
  unsigned char buf[kChunkHeaderSize];
  if (off + kChunkHeaderSize > size || !read_all_at(fd, buf, sizeof buf, off)) return false;
  return decode_chunk_header(buf, h);
}

// The next offset after `from` where a whole chunk's header starts, or size.
// Holes (punched out by retention) are stepped over without reading them.
uint64_t resync(int fd, uint64_t from, uint64_t size) {
  constexpr size_t kBlock = 1 << 16;
  std::string buf(kBlock + 3, '\0');
  uint64_t off = from;
  while (off + kChunkHeaderSize <= size) {
    off_t data = lseek(fd, static_cast<off_t>(off), SEEK_DATA);
    if (data < 0) return size;
    off = static_cast<uint64_t>(data);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    if (want < 4 || !read_all_at(fd, buf.data(), want, off)) return size;
    for (size_t i = 0; i + 4 <= want; ++i) {
      if (std::memcmp(buf.data() + i, "TCHK", 4) != 0) continue;
      ChunkHeader h;
      if (header_at(fd, off + i, size, &h) &&
          off + i + kChunkHeaderSize + h.compressed_bytes <= size) {
        return off + i;
      }
    }
    off += want - 3;
  }
  return size;
}

__attribute__((format(printf, 3, 4))) void note(const Warn& warn, std::string_view name,
                                                const char* fmt, ...) {
  char text[512];
  const int n =
      std::snprintf(text, sizeof text,
                    "%.*s: ", static_cast<int>(std::min<size_t>(name.size(), 300)), name.data());
  if (n < 0) return;
  va_list ap;
  va_start(ap, fmt);
  const int m = std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
  va_end(ap);
  if (m < 0) return;
  warn(std::string_view(text, std::min(sizeof text - 1, static_cast<size_t>(n + m))));
}

}  // namespace

bool read_all_at(int fd, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = pread(fd, p, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    off += static_cast<uint64_t>(got);
  }
  return true;
}

bool write_all_at(int fd, const void* buf, size_t n, uint64_t off) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t put = pwrite(fd, p, n, static_cast<off_t>(off));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
    off += static_cast<uint64_t>(put);
  }
  return true;
}

void warn_to_stderr(std::string_view text) {
  std::fprintf(stderr, "tavostat: %.*s\n", static_cast<int>(text.size()), text.data());
}

std::string index_path(const std::string& data_path) { return data_path + ".idx"; }

std::vector<ChunkEntry> read_index(int index_fd, uint64_t data_size) {
  std::vector<ChunkEntry> out;
  if (index_fd < 0) return out;
  unsigned char magic[sizeof kIndexMagic];
  if (!read_all_at(index_fd, magic, sizeof magic, 0) ||
      std::memcmp(magic, kIndexMagic, sizeof magic) != 0) {
    return out;
  }
  struct stat st {};
  if (fstat(index_fd, &st) != 0) return out;
  const uint64_t entries =
      (static_cast<uint64_t>(st.st_size) - sizeof kIndexMagic) / kIndexEntrySize;
  uint64_t expect = kFileHeaderSize;
  std::string buf(static_cast<size_t>(std::min<uint64_t>(entries, 1 << 20)) * kIndexEntrySize,
                  '\0');
  if (buf.empty() || !read_all_at(index_fd, buf.data(), buf.size(), sizeof kIndexMagic)) return out;
  for (size_t i = 0; i * kIndexEntrySize < buf.size(); ++i) {
    ChunkEntry e;
    if (!decode_index_entry(
            reinterpret_cast<const unsigned char*>(buf.data()) + i * kIndexEntrySize, &e)) {
      break;
    }
    // Retention may punch out the oldest chunks: the first entry may start
    // later, but every next one where the one before ends.
    if ((out.empty() ? e.offset < expect : e.offset != expect) || e.end() > data_size) break;
    out.push_back(e);
    expect = e.end();
  }
  return out;
}

bool list_chunks(int fd, int index_fd, std::string_view name, ChunkList* out, std::string* error,
                 const Warn& warn) {
  out->chunks.clear();
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  out->size = static_cast<uint64_t>(st.st_size);
  unsigned char head[kFileHeaderSize];
  FileHeader fh;
  if (out->size < kFileHeaderSize || !read_all_at(fd, head, sizeof head, 0) ||
      !decode_file_header(head, &fh)) {
    *error = "not a tavostat history file (or of a newer version)";
    return false;
  }
  out->header = fh;
  // The index gives the offsets; each header it names is checked again, and
  // whatever lies beyond its last entry is walked.
  std::vector<ChunkEntry> indexed = read_index(index_fd, out->size);
  uint64_t off = kFileHeaderSize;
  for (const ChunkEntry& e : indexed) {
    ChunkHeader h;
    if (!header_at(fd, e.offset, out->size, &h) ||
        h.compressed_bytes != e.header.compressed_bytes ||
        h.first_unix_ns != e.header.first_unix_ns) {
      break;
    }
    out->chunks.push_back(ChunkEntry{e.offset, h});
    off = e.end();
  }
  if (out->chunks.empty()) off = kFileHeaderSize;
  while (off < out->size) {
    ChunkHeader h;
    if (header_at(fd, off, out->size, &h) &&
        off + kChunkHeaderSize + h.compressed_bytes <= out->size) {
      out->chunks.push_back(ChunkEntry{off, h});
      off += kChunkHeaderSize + h.compressed_bytes;
      continue;
    }
    const uint64_t next = resync(fd, off, out->size);
    if (next >= out->size) {
      note(warn, name,
           "the last %llu bytes (from offset %llu) are an incomplete chunk, a write cut short: "
           "skipped",
           static_cast<unsigned long long>(out->size - off), static_cast<unsigned long long>(off));
      break;
    }
    // A hole left by retention is no damage: say only what held data.
    off_t data = lseek(fd, static_cast<off_t>(off), SEEK_DATA);
    if (data < 0 || static_cast<uint64_t>(data) < next) {
      note(warn, name, "%llu bytes at offset %llu are not a chunk: skipped",
           static_cast<unsigned long long>(next - off), static_cast<unsigned long long>(off));
    }
    off = next;
  }
  out->good_end = out->chunks.empty() ? kFileHeaderSize : out->chunks.back().end();
  return true;
}

bool read_chunk(int fd, const ChunkEntry& e, std::string_view name, std::string& compressed,
                std::string& raw, const Warn& warn) {
  unsigned char head[kChunkHeaderSize];
  ChunkHeader h;
  if (!read_all_at(fd, head, sizeof head, e.offset) || !decode_chunk_header(head, &h) ||
      h.compressed_bytes != e.header.compressed_bytes) {
    note(warn, name, "the chunk at offset %llu has changed or gone: skipped",
         static_cast<unsigned long long>(e.offset));
    return false;
  }
  compressed.resize(h.compressed_bytes);
  if (!read_all_at(fd, compressed.data(), compressed.size(), e.offset + kChunkHeaderSize) ||
      crc32c(compressed.data(), compressed.size()) != h.payload_crc) {
    note(warn, name, "the chunk at offset %llu (%u bytes) fails its checksum: skipped",
         static_cast<unsigned long long>(e.offset), h.compressed_bytes);
    return false;
  }
  const unsigned long long claimed = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (claimed != h.raw_bytes) {
    note(warn, name, "the chunk at offset %llu is not the frame it claims: skipped",
         static_cast<unsigned long long>(e.offset));
    return false;
  }
  raw.resize(h.raw_bytes);
  const size_t got = ZSTD_decompress(raw.data(), raw.size(), compressed.data(), compressed.size());
  if (ZSTD_isError(got) || got != raw.size()) {
    note(warn, name, "the chunk at offset %llu does not decompress: skipped",
         static_cast<unsigned long long>(e.offset));
    return false;
  }
  return true;
}

bool write_index(const std::string& data_path, const std::vector<ChunkEntry>& chunks) {
  const std::string path = index_path(data_path);
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string buf(kIndexMagic, sizeof kIndexMagic);
  unsigned char e[kIndexEntrySize];
  for (const ChunkEntry& c : chunks) {
    encode_index_entry(c, e);
    buf.append(reinterpret_cast<const char*>(e), sizeof e);
  }
  bool ok = write_all_at(fd, buf.data(), buf.size(), 0);
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace tavo::cli::history
