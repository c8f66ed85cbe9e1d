#include "history/chunk_decoder.h"

#include <cstring>

namespace tavo::cli::history {
namespace {

constexpr uint64_t kNone = UINT64_MAX;

}  // namespace

ChunkDecoder::ChunkDecoder(std::span<const uint16_t> extension_ids)
    : wanted_(extension_ids.begin(), extension_ids.end()) {}

bool ChunkDecoder::start(std::string&& raw, const ChunkHeader& header) {
  raw_ = std::move(raw);
  in_ = ByteReader(raw_);
  level_ = header.level;
  interval_ms_ = header.interval_ms;
  ids_.clear();
  record_.clear();
  ext_slot_.clear();
  slots_.clear();
  values_.clear();
  user_col_ = system_col_ = -1;
  prev_begin_ = prev_unix_ = 0;
  passes_ = 0;
  present_ = 0;
  sources_known_ = false;
  sources_ = Sources{};
  uint8_t kind;
  uint64_t n;
  if (!in_.byte(&kind) || kind != static_cast<uint8_t>(RecordKind::columns) || !in_.varint(&n) ||
      n > kMaxColumns) {
    return false;
  }
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t id;
    if (!in_.varint(&id)) return false;
    for (uint64_t seen : ids_) {
      if (seen == id) return false;  // one value per quantity
    }
    ids_.push_back(id);
    const RecordColumn* c = id < kFirstExtensionColumn ? find_record_column(id) : nullptr;
    record_.push_back(c);
    int ext = -1;
    for (size_t k = 0; k < wanted_.size(); ++k) {
      if (wanted_[k] == id) ext = static_cast<int>(k);
    }
    if (ext >= 0 && ext < 64) present_ |= uint64_t{1} << ext;
    ext_slot_.push_back(ext);
    if (id == 1) user_col_ = static_cast<int>(i);
    if (id == 2) system_col_ = static_cast<int>(i);
  }
  return true;
}

bool ChunkDecoder::read_instance() {
  uint64_t pid, start, uid1, len;
  Slot s{};
  if (!in_.varint(&pid) || pid > INT32_MAX || !in_.varint(&start) || !in_.varint(&uid1) ||
      uid1 > uint64_t{UINT32_MAX} + 1) {
    return false;
  }
  if (!in_.varint(&len) || !in_.bytes(len, kMaxNameBytes, &s.name)) return false;
  if (s.name.find('\0') != std::string_view::npos) return false;
  if (!in_.varint(&len) || !in_.bytes(len, kMaxUserBytes, &s.info.user)) return false;
  if (!in_.varint(&len) || !in_.bytes(len, kMaxCommandBytes, &s.info.command)) return false;
  if (!in_.varint(&len) || !in_.bytes(len, kMaxCommBytes, &s.info.comm)) return false;
  s.pid = static_cast<int32_t>(pid);
  s.start_ns = start;
  s.info.uid_known = uid1 != 0;
  s.info.uid = uid1 != 0 ? static_cast<uint32_t>(uid1 - 1) : 0;
  s.seen = kNone;
  // Each instance costs at least this record's bytes: the table cannot
  // outgrow the payload.
  slots_.push_back(s);
  values_.resize(values_.size() + ids_.size(), 0);
  return true;
}

bool ChunkDecoder::read_sized(uint8_t kind) {
  uint64_t len;
  std::string_view body;
  if (!in_.varint(&len) || !in_.bytes(len, kMaxSizedRecordBytes, &body)) return false;
  if (kind != static_cast<uint8_t>(RecordKind::sources)) return true;  // a later kind: skipped
  ByteReader r(body);
  std::string_view* fields[4] = {&sources_.energy, &sources_.energy_zones, &sources_.process,
                                 &sources_.network};
  for (std::string_view* f : fields) {
    uint64_t n;
    if (!r.varint(&n) || !r.bytes(n, kMaxSourceBytes, f)) return false;
  }
  // Fields after these are a later writer's: stepped over with the record.
  sources_known_ = true;
  return true;
}

bool ChunkDecoder::read_sample(uint32_t slot, uint64_t begin_ns, tavo_task_sample& rec,
                               uint64_t* ext) {
  Slot& s = slots_[slot];
  uint64_t* prev = values_.data() + static_cast<size_t>(slot) * ids_.size();
  uint64_t mask;
  if (!in_.varint(&mask)) return false;
  const size_t n = ids_.size();
  if (n < 64 && (mask >> n) != 0) return false;
  std::memset(&rec, 0, sizeof rec);
  rec.pid = s.pid;
  std::memcpy(rec.name, s.name.data(), s.name.size());
  uint64_t cur[kMaxColumns];
  for (size_t i = 0; i < n; ++i) {
    uint64_t residual = 0;
    if ((mask >> i) & 1) {
      if (!in_.varint(&residual)) return false;
      residual = unzigzag(residual);
    }
    uint64_t predicted = prev[i];
    const RecordColumn* c = record_[i];
    if (c != nullptr && c->predictor == Predictor::previous_cpu && user_col_ >= 0 &&
        system_col_ >= 0 && static_cast<size_t>(user_col_) < i &&
        static_cast<size_t>(system_col_) < i) {
      predicted += (cur[user_col_] - prev[user_col_]) + (cur[system_col_] - prev[system_col_]);
    } else if (c != nullptr && c->predictor == Predictor::previous_clock && s.seen != kNone) {
      predicted += begin_ns - s.seen;
    }
    cur[i] = predicted + residual;
  }
  for (size_t i = 0; i < n; ++i) {
    if (record_[i] != nullptr && !write_column(rec, *record_[i], cur[i])) return false;
    if (ext != nullptr && ext_slot_[i] >= 0) ext[ext_slot_[i]] = cur[i];
    prev[i] = cur[i];
  }
  s.seen = begin_ns;
  return true;
}

ChunkDecoder::Step ChunkDecoder::next(RecordedPass& out) {
  for (;;) {
    if (in_.left() == 0) return in_.failed() ? Step::malformed : Step::end;
    uint8_t kind;
    if (!in_.byte(&kind)) return Step::malformed;
    if (kind == static_cast<uint8_t>(RecordKind::instance)) {
      if (!read_instance()) return Step::malformed;
      continue;
    }
    if (kind >= kFirstSizedRecord) {
      if (!read_sized(kind)) return Step::malformed;
      continue;
    }
    if (kind != static_cast<uint8_t>(RecordKind::pass)) return Step::malformed;
    uint64_t flags, dbegin, duration, dunix, count;
    if (!in_.varint(&flags) || (flags & 0xFE) != 0 || (flags >> 16) != 0 || !in_.varint(&dbegin) ||
        !in_.varint(&duration) || !in_.varint(&dunix) || !in_.varint(&count)) {
      return Step::malformed;
    }
    const uint64_t begin = prev_begin_ + unzigzag(dbegin);
    out.begin_ns = begin;
    out.end_ns = begin + unzigzag(duration);
    out.unix_ns = prev_unix_ + (begin - prev_begin_) + unzigzag(dunix);
    out.reads_at_start = (flags & 1) != 0;
    out.level = level_;
    out.interval_ms = interval_ms_;
    out.groups = flags >> 8;
    prev_begin_ = begin;
    prev_unix_ = out.unix_ns;
    const size_t ext = wanted_.size();
    out.extension_ids = wanted_;
    out.extension_present = present_;
    out.sources_known = sources_known_;
    out.sources = sources_;
    // Every sample takes two bytes at least: a count beyond that is damage,
    // found before anything is sized by it.
    if (count > in_.left() / 2) return Step::malformed;
    out.tasks.resize(count);
    out.info.resize(count);
    out.extension.assign(count * ext, 0);
    int64_t slot = -1;
    int32_t last_pid = -1;
    for (uint64_t k = 0; k < count; ++k) {
      uint64_t gap;
      if (!in_.varint(&gap)) return Step::malformed;
      slot = slot + 1 + static_cast<int64_t>(unzigzag(gap));
      if (slot < 0 || static_cast<uint64_t>(slot) >= slots_.size()) return Step::malformed;
      const auto sl = static_cast<uint32_t>(slot);
      if (!read_sample(sl, begin, out.tasks[k], ext != 0 ? &out.extension[k * ext] : nullptr)) {
        return Step::malformed;
      }
      // Readers pair passes by walking pids in order.
      if (out.tasks[k].pid <= last_pid) return Step::malformed;
      last_pid = out.tasks[k].pid;
      out.info[k] = slots_[sl].info;
    }
    uint64_t exited;
    if (!in_.varint(&exited) || exited > in_.left() / 2) return Step::malformed;
    out.exited.resize(exited);
    out.exited_info.resize(exited);
    out.exited_extension.assign(exited * ext, 0);
    for (uint64_t k = 0; k < exited; ++k) {
      uint64_t s;
      if (!in_.varint(&s) || s >= slots_.size()) return Step::malformed;
      const auto sl = static_cast<uint32_t>(s);
      if (!read_sample(sl, begin, out.exited[k],
                       ext != 0 ? &out.exited_extension[k * ext] : nullptr)) {
        return Step::malformed;
      }
      out.exited_info[k] = slots_[sl].info;
    }
    ++passes_;
    return Step::pass;
  }
}

}  // namespace tavo::cli::history
