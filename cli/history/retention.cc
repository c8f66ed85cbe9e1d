#include "history/retention.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "history/chunk_decoder.h"

namespace tavo::cli::history {
namespace {

// Chunks of the data file older than `before` (their last pass).
size_t count_older(const std::vector<ChunkEntry>& chunks, uint64_t before) {
  size_t n = 0;
  while (n < chunks.size() && chunks[n].header.last_unix_ns < before) ++n;
  return n;
}

uint64_t chunk_bytes(const std::vector<ChunkEntry>& chunks, size_t from = 0) {
  uint64_t sum = 0;
  for (size_t i = from; i < chunks.size(); ++i)
    sum += kChunkHeaderSize + chunks[i].header.compressed_bytes;
  return sum;
}

}  // namespace

namespace {

class OwnedDescriber final : public Describer {
 public:
  explicit OwnedDescriber(std::map<int32_t, InstanceInfo>& by_pid) : by_pid_(by_pid) {}
  InstanceInfo describe(const tavo_task_sample& r) override {
    auto it = by_pid_.find(r.pid);
    return it != by_pid_.end() ? it->second : InstanceInfo{};
  }

 private:
  std::map<int32_t, InstanceInfo>& by_pid_;
};

InstanceInfo view_of(const std::string& user, const std::string& command, const std::string& comm,
                     uint32_t uid, bool known) {
  InstanceInfo i;
  i.comm = comm;
  i.uid = uid;
  i.uid_known = known;
  i.user = user;
  i.command = command;
  return i;
}

}  // namespace

Thinner::Owned Thinner::own(const RecordedPass& p, size_t i, bool exited) const {
  const tavo_task_sample& r = exited ? p.exited[i] : p.tasks[i];
  const InstanceInfo& f = exited ? p.exited_info[i] : p.info[i];
  Owned o{r, f.uid, f.uid_known, std::string(f.user), std::string(f.command), std::string(f.comm),
          {}};
  // A column the chunk lacks keeps what the record implies, never a zero
  // that would read as no traffic.
  default_tool_extension(r, o.ext.data());
  const size_t n = p.extension_ids.size();
  const std::vector<uint64_t>& row = exited ? p.exited_extension : p.extension;
  for (size_t k = 0; k < n && k < o.ext.size(); ++k) {
    if ((p.extension_present >> k) & 1) o.ext[k] = row[i * n + k];
  }
  return o;
}

bool Thinner::write_held(std::string* error) {
  if (!have_) return true;
  have_ = false;
  std::vector<tavo_task_sample> tasks, exited;
  std::vector<uint64_t> ext, exited_ext;
  std::map<int32_t, InstanceInfo> by_pid;
  for (const Owned& o : held_own_) {
    carried_.erase(o.record.pid);
    tasks.push_back(o.record);
    ext.insert(ext.end(), o.ext.begin(), o.ext.end());
    by_pid[o.record.pid] = view_of(o.user, o.command, o.comm, o.uid, o.uid_known);
  }
  for (const Owned& o : held_exited_) carried_[o.record.pid] = o;
  for (const auto& [pid, o] : carried_) {
    exited.push_back(o.record);
    exited_ext.insert(exited_ext.end(), o.ext.begin(), o.ext.end());
    by_pid.emplace(pid, view_of(o.user, o.command, o.comm, o.uid, o.uid_known));
  }
  OwnedDescriber describer(by_pid);
  PassInput in;
  in.begin_ns = held_.begin_ns;
  in.end_ns = held_.end_ns;
  in.unix_ns = held_.unix_ns;
  in.reads_at_start = held_.reads_at_start;
  in.groups = held_.groups;
  in.tasks = tasks;
  in.exited = exited;
  in.extension = ext;
  in.exited_extension = exited_ext;
  const Sources sources{held_sources_[0], held_sources_[1], held_sources_[2], held_sources_[3]};
  if (held_sources_known_) in.sources = &sources;
  const bool ok = out_.append(in, describer, error);
  carried_.clear();
  return ok;
}

bool Thinner::add(int fd, const ChunkEntry& e, std::string_view name, std::string* error) {
  std::string compressed, raw;
  if (!read_chunk(fd, e, name, compressed, raw, warn_to_stderr)) return true;  // said; lost
  ChunkDecoder d(tool_extension_columns());
  if (!d.start(std::move(raw), e.header)) return true;
  RecordedPass cur;
  while (d.next(cur) == ChunkDecoder::Step::pass) {
    if (cur.unix_ns < cutoff_ || cur.unix_ns >= limit_) continue;
    if (have_ && cur.unix_ns / step_ns_ != held_unix_ / step_ns_ && !write_held(error))
      return false;
    if (have_) {
      // The held pass is not its step's last: its instances may leave.
      for (const Owned& o : held_own_) carried_[o.record.pid] = o;
      for (const Owned& o : held_exited_) carried_[o.record.pid] = o;
    }
    have_ = true;
    held_unix_ = cur.unix_ns;
    held_.begin_ns = cur.begin_ns;
    held_.end_ns = cur.end_ns;
    held_.unix_ns = cur.unix_ns;
    held_.reads_at_start = cur.reads_at_start;
    held_.groups = cur.groups;
    held_sources_known_ = cur.sources_known;
    if (cur.sources_known) {
      held_sources_[0] = cur.sources.energy;
      held_sources_[1] = cur.sources.energy_zones;
      held_sources_[2] = cur.sources.process;
      held_sources_[3] = cur.sources.network;
    }
    held_own_.clear();
    held_exited_.clear();
    for (size_t i = 0; i < cur.tasks.size(); ++i) held_own_.push_back(own(cur, i, false));
    for (size_t i = 0; i < cur.exited.size(); ++i) held_exited_.push_back(own(cur, i, true));
  }
  return true;
}

bool Thinner::finish(std::string* error) { return write_held(error); }

bool Retention::rewrite_thin(const std::string& thin, uint64_t now, uint64_t main_bytes,
                             std::string* error) {
  HistoryReader r;
  std::string why;
  int fd = ::open(thin.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  if (!r.open_fd(fd, thin, &why, warn_to_stderr)) {
    ::close(fd);
    return true;
  }
  const std::vector<ChunkEntry>& chunks = r.chunks();
  size_t from = 0;
  if (age_ns_ != 0) from = count_older(chunks, now > age_ns_ ? now - age_ns_ : 0);
  while (bytes_ != 0 && from < chunks.size() && chunk_bytes(chunks, from) + main_bytes > bytes_)
    ++from;
  const uint64_t second = now > tiers_.first_ns ? now - tiers_.first_ns : 0;
  const uint64_t cutoff = age_ns_ != 0 && now > age_ns_ ? now - age_ns_ : 0;
  bool work = from > 0 || (from < chunks.size() && chunks[from].header.first_unix_ns < cutoff);
  for (size_t i = from; i < chunks.size(); ++i) {
    const uint64_t boundary = second / tiers_.second_step_ns * tiers_.second_step_ns;
    if (chunks[i].header.level < 2 &&
        chunks[i].header.first_unix_ns + tiers_.batch_ns <= boundary) {
      work = true;
    }
  }
  if (!work) {
    ::close(fd);
    return true;
  }
  const std::string fresh = thin + ".new";
  unlink(fresh.c_str());
  unlink(index_path(fresh).c_str());
  {
    WriterOptions o1, o2;
    const std::span<const uint16_t> ids = tool_extension_columns();
    o1.extension_ids.assign(ids.begin(), ids.end());
    o2.extension_ids = o1.extension_ids;
    o1.level = 1;
    o1.interval_ms = static_cast<uint32_t>(tiers_.first_step_ns / 1000000);
    o2.level = 2;
    o2.interval_ms = static_cast<uint32_t>(tiers_.second_step_ns / 1000000);
    // Two writers could not share one file: the coarser chunks come first
    // (they are the older), each written whole before the next begins.
    HistoryWriter w;
    if (!w.open(fresh, o2, error)) {
      ::close(fd);
      return false;
    }
    // Whole coarse steps only: a step still partly young stays fine.
    const uint64_t boundary = second / tiers_.second_step_ns * tiers_.second_step_ns;
    size_t i = from;
    Thinner coarse(tiers_.second_step_ns, cutoff, boundary, w);
    for (; i < chunks.size() && chunks[i].header.first_unix_ns < boundary; ++i) {
      if (!coarse.add(fd, chunks[i], thin, error)) break;
    }
    if (!coarse.finish(error) || !w.close(error)) i = SIZE_MAX;
    if (i != SIZE_MAX) {
      HistoryWriter w1;
      if (!w1.open(fresh, o1, error)) i = SIZE_MAX;
      // Already at this step: thinning again keeps every pass.
      Thinner same(tiers_.first_step_ns, std::max(cutoff, boundary), UINT64_MAX, w1);
      for (i = from; i != SIZE_MAX && i < chunks.size(); ++i) {
        if (chunks[i].header.last_unix_ns < boundary) continue;
        if (!same.add(fd, chunks[i], thin, error)) break;
      }
      if (!same.finish(error) || !w1.close(error)) i = SIZE_MAX;
    }
    ::close(fd);
    if (i != chunks.size()) {
      unlink(fresh.c_str());
      unlink(index_path(fresh).c_str());
      return false;
    }
  }
  if (rename(index_path(fresh).c_str(), index_path(thin).c_str()) != 0 ||
      rename(fresh.c_str(), thin.c_str()) != 0) {
    *error = thin + ": cannot replace the thinned file";
    return false;
  }
  return true;
}

bool Retention::apply(HistoryWriter& writer, std::string* error) {
  if (!active() || writer.chunks().empty()) return true;
  const uint64_t now = writer.chunks().back().header.last_unix_ns;
  const std::string thin = writer.path() + ".thin";
  const std::vector<ChunkEntry> chunks = writer.chunks();
  // Never the newest chunk: it is what the next append follows.
  const size_t old = std::min(count_older(chunks, now > tiers_.full_ns ? now - tiers_.full_ns : 0),
                              chunks.size() - 1);
  const size_t gone = age_ns_ != 0 ? count_older(chunks, now > age_ns_ ? now - age_ns_ : 0) : 0;
  if (old > gone) {
    int fd = ::open(writer.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    WriterOptions o;
    const std::span<const uint16_t> ids = tool_extension_columns();
    o.extension_ids.assign(ids.begin(), ids.end());
    o.level = 1;
    o.interval_ms = static_cast<uint32_t>(tiers_.first_step_ns / 1000000);
    HistoryWriter w;
    bool ok = w.open(thin, o, error);
    Thinner fine(tiers_.first_step_ns, 0, UINT64_MAX, w);
    for (size_t i = gone; ok && i < old; ++i) ok = fine.add(fd, chunks[i], writer.path(), error);
    ok = ok && fine.finish(error);
    ok = w.close(error) && ok;
    ::close(fd);
    if (!ok) return false;
  }
  if (!writer.drop_oldest(std::max(old, gone), error)) return false;
  uint64_t main_bytes = chunk_bytes(writer.chunks());
  if (!rewrite_thin(thin, now, main_bytes, error)) return false;
  // Size: when the thinned file alone no longer makes room, full-resolution
  // chunks go too, oldest first.
  if (bytes_ != 0) {
    uint64_t thin_bytes = 0;
    HistoryReader r;
    std::string why;
    int fd = ::open(thin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && r.open_fd(fd, thin, &why, [](std::string_view) {}))
      thin_bytes = chunk_bytes(r.chunks());
    if (fd >= 0) ::close(fd);
    size_t n = 0;
    const std::vector<ChunkEntry>& now_chunks = writer.chunks();
    while (n + 1 < now_chunks.size() && thin_bytes + chunk_bytes(now_chunks, n) > bytes_) ++n;
    if (!writer.drop_oldest(n, error)) return false;
  }
  return true;
}

}  // namespace tavo::cli::history
