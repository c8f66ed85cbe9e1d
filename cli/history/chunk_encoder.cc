#include "history/chunk_encoder.h"

#include <algorithm>
#include <cstring>

#include "history/varint.h"

namespace tavo::cli::history {
namespace {

constexpr uint64_t kNone = UINT64_MAX;
// Ages count in 10 ms ticks of the start time: two of them of slack.
constexpr uint64_t kAgeSlackNs = 20000000;

size_t name_length(const char* name) { return strnlen(name, kMaxNameBytes); }

bool ascending(std::span<const tavo_task_sample> tasks) {
  int32_t last = -1;
  for (const tavo_task_sample& t : tasks) {
    if (t.pid < 0) continue;
    if (t.pid <= last) return false;
    last = t.pid;
  }
  return true;
}

}  // namespace

ChunkEncoder::ChunkEncoder(std::span<const uint16_t> extension_ids, uint16_t level)
    : ext_ids_(extension_ids.begin(), extension_ids.end()),
      level_(level),
      columns_(record_columns().size() + ext_ids_.size()) {}

void ChunkEncoder::start_chunk() {
  raw_.clear();
  passes_ = 0;
  slots_ = 0;
  prev_begin_ = prev_unix_ = 0;
  values_.clear();
  slot_begin_.clear();
  for (Live& l : live_) l.slot = -1;
  sources_put_ = false;
  raw_.push_back(static_cast<char>(RecordKind::columns));
  put_varint(raw_, columns_);
  for (const RecordColumn& c : record_columns()) put_varint(raw_, c.id);
  for (uint16_t id : ext_ids_) put_varint(raw_, id);
}

bool ChunkEncoder::same_instance(const Live& old, const tavo_task_sample& r,
                                 uint64_t begin_ns) const {
  if (old.pid != r.pid || std::strncmp(old.name.data(), r.name, old.name.size()) != 0) {
    return false;
  }
  if (old.age == 0 && r.age == 0) return true;  // no ages recorded: pids alone
  // Between the old reading and this one at least begin - end passed.
  const uint64_t least = begin_ns > old.end_ns ? begin_ns - old.end_ns : 0;
  return r.age >= old.age && (least <= kAgeSlackNs || r.age >= least - kAgeSlackNs);
}

ChunkEncoder::Live ChunkEncoder::fresh(const tavo_task_sample& r, uint64_t end_ns,
                                       Describer& describer) const {
  Live l;
  l.pid = r.pid;
  l.age = r.age;
  l.end_ns = end_ns;
  std::memcpy(l.name.data(), r.name, name_length(r.name));
  InstanceInfo info = describer.describe(r);
  l.uid = info.uid;
  l.uid_known = info.uid_known;
  l.user.assign(info.user.substr(0, kMaxUserBytes));
  l.command.assign(info.command.substr(0, kMaxCommandBytes));
  l.comm.assign(info.comm.substr(0, kMaxCommBytes));
  return l;
}

void ChunkEncoder::put_instance(Live& l) {
  l.slot = static_cast<int32_t>(slots_++);
  values_.resize(values_.size() + columns_, 0);
  slot_begin_.push_back(kNone);
  raw_.push_back(static_cast<char>(RecordKind::instance));
  put_varint(raw_, static_cast<uint32_t>(l.pid));
  put_varint(raw_, l.end_ns - l.age);  // start on CLOCK_BOOTTIME, as first seen
  put_varint(raw_, l.uid_known ? static_cast<uint64_t>(l.uid) + 1 : 0);
  const size_t name_len = name_length(l.name.data());
  put_varint(raw_, name_len);
  raw_.append(l.name.data(), name_len);
  put_varint(raw_, l.user.size());
  raw_.append(l.user);
  put_varint(raw_, l.command.size());
  raw_.append(l.command);
  put_varint(raw_, l.comm.size());
  raw_.append(l.comm);
}

void ChunkEncoder::put_sources(const Sources& s) {
  const std::string_view fields[4] = {s.energy, s.energy_zones, s.process, s.network};
  std::string body;
  for (size_t i = 0; i < 4; ++i) {
    sources_[i].assign(fields[i].substr(0, kMaxSourceBytes));
    put_varint(body, sources_[i].size());
    body += sources_[i];
  }
  raw_.push_back(static_cast<char>(RecordKind::sources));
  put_varint(raw_, body.size());
  raw_ += body;
  sources_put_ = true;
}

void ChunkEncoder::put_sample(std::string& out, int32_t slot, const tavo_task_sample& r,
                              const uint64_t* ext, uint64_t begin_ns) {
  uint64_t* prev = &values_[static_cast<size_t>(slot) * columns_];
  uint64_t& seen = slot_begin_[static_cast<size_t>(slot)];
  const std::span<const RecordColumn> cols = record_columns();
  uint64_t residual[kMaxColumns];
  uint64_t mask = 0;
  uint64_t cur[kMaxColumns];
  for (size_t i = 0; i < columns_; ++i) {
    cur[i] =
        i < cols.size() ? read_column(r, cols[i]) : (ext != nullptr ? ext[i - cols.size()] : 0);
    uint64_t predicted = prev[i];
    if (i < cols.size() && cols[i].predictor == Predictor::previous_cpu) {
      predicted += (cur[0] - prev[0]) + (cur[1] - prev[1]);
    } else if (i < cols.size() && cols[i].predictor == Predictor::previous_clock && seen != kNone) {
      predicted += begin_ns - seen;
    }
    residual[i] = cur[i] - predicted;
    if (residual[i] != 0) mask |= uint64_t{1} << i;
  }
  put_varint(out, mask);
  for (size_t i = 0; i < columns_; ++i) {
    if (residual[i] != 0) put_varint(out, zigzag(residual[i]));
    prev[i] = cur[i];
  }
  seen = begin_ns;
}

bool ChunkEncoder::add(const PassInput& pass, Describer& describer) {
  const size_t ext = ext_ids_.size();
  if (!ascending(pass.tasks)) return false;
  if (ext == 0 ? !pass.extension.empty() || !pass.exited_extension.empty()
               : pass.extension.size() != pass.tasks.size() * ext ||
                     pass.exited_extension.size() != pass.exited.size() * ext) {
    return false;
  }
  if (passes_ == 0) start_chunk();
  if (pass.sources != nullptr) {
    const Sources& src = *pass.sources;
    const std::string_view fields[4] = {src.energy, src.energy_zones, src.process, src.network};
    bool same = sources_put_;
    for (size_t i = 0; same && i < 4; ++i) same = fields[i].substr(0, kMaxSourceBytes) == sources_[i];
    if (!same) put_sources(src);
  }

  body_.clear();
  next_.clear();
  size_t j = 0, live_count = 0;
  int64_t prev_slot = -1;
  for (size_t i = 0; i < pass.tasks.size(); ++i) {
    const tavo_task_sample& r = pass.tasks[i];
    if (r.pid < 0) continue;
    while (j < live_.size() && live_[j].pid < r.pid) ++j;
    if (j < live_.size() && same_instance(live_[j], r, pass.begin_ns)) {
      next_.push_back(std::move(live_[j]));
    } else {
      next_.push_back(fresh(r, pass.end_ns, describer));
    }
    Live& l = next_.back();
    l.age = r.age;
    l.end_ns = pass.end_ns;
    if (l.slot < 0) put_instance(l);
    put_varint(body_, zigzag(static_cast<uint64_t>(l.slot - (prev_slot + 1))));
    prev_slot = l.slot;
    put_sample(body_, l.slot, r, ext != 0 ? &pass.extension[i * ext] : nullptr, pass.begin_ns);
    ++live_count;
  }
  // Exited instances after the live ones, as the reader takes them: each is
  // looked up among this pass's instances, then among the last pass's.
  exited_body_.clear();
  put_varint(exited_body_, pass.exited.size());
  auto by_pid = [](const Live& l, int32_t pid) { return l.pid < pid; };
  for (size_t k = 0; k < pass.exited.size(); ++k) {
    const tavo_task_sample& r = pass.exited[k];
    Live* l = nullptr;
    for (std::vector<Live>* list : {&next_, &live_}) {
      auto it = std::lower_bound(list->begin(), list->end(), r.pid, by_pid);
      if (l == nullptr && it != list->end() && same_instance(*it, r, pass.begin_ns) &&
          (list == &next_ || it->slot >= 0)) {
        l = &*it;
      }
    }
    Live gone;
    if (l == nullptr) {
      gone = fresh(r, pass.end_ns, describer);
      l = &gone;
    }
    if (l->slot < 0) put_instance(*l);
    put_varint(exited_body_, static_cast<uint32_t>(l->slot));
    put_sample(exited_body_, l->slot, r, ext != 0 ? &pass.exited_extension[k * ext] : nullptr,
               pass.begin_ns);
  }
  live_.swap(next_);

  raw_.push_back(static_cast<char>(RecordKind::pass));
  put_varint(raw_, (pass.reads_at_start ? 1 : 0) | (pass.groups & 0xFF) << 8);
  put_varint(raw_, zigzag(pass.begin_ns - prev_begin_));
  put_varint(raw_, zigzag(pass.end_ns - pass.begin_ns));
  put_varint(raw_, zigzag(pass.unix_ns - (prev_unix_ + (pass.begin_ns - prev_begin_))));
  put_varint(raw_, live_count);
  raw_.append(body_);
  raw_.append(exited_body_);
  prev_begin_ = pass.begin_ns;
  prev_unix_ = pass.unix_ns;
  if (passes_ == 0) first_unix_ = pass.unix_ns;
  last_unix_ = std::max(last_unix_, pass.unix_ns);
  if (passes_ == 0) last_unix_ = pass.unix_ns;
  ++passes_;
  return true;
}

void ChunkEncoder::take(std::string& raw, ChunkHeader& header) {
  raw.swap(raw_);
  raw_.clear();
  header = ChunkHeader{};
  header.raw_bytes = static_cast<uint32_t>(raw.size());
  header.passes = passes_;
  header.level = level_;
  header.first_unix_ns = first_unix_;
  header.last_unix_ns = last_unix_;
  passes_ = 0;
}

}  // namespace tavo::cli::history
