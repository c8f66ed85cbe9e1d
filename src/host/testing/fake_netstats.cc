#include "host/testing/fake_netstats.h"

#include <utility>

namespace tavo::host::fake {

struct FakeNetStats::FakeSource {
  int id = 0;
  SourceDescription description;
  std::optional<SourceDescription> properties;
  std::optional<SourceCounts> counts;
  std::function<void()> removed;
  std::function<void(const SourceCounts&)> on_counts;
  std::function<void(const SourceDescription&)> on_description;
  int references = 0;
  bool gone = false;          // removal queued: no more handlers are queued
  bool removed_ran = false;   // the removed handler has run
};

// Sources are the fake's: the handle a caller sees is the FakeSource itself.
FakeNetStats::FakeSource* FakeNetStats::of(Source* source) const {
  return reinterpret_cast<FakeSource*>(source);
}

FakeNetStats::FakeSource* FakeNetStats::find(int id) const {
  auto it = sources_.find(id);
  return it == sources_.end() ? nullptr : it->second;
}

FakeNetStats::~FakeNetStats() {
  for (auto& [id, s] : sources_) delete s;
}

void FakeNetStats::post(std::function<void()> fn) { queue_->async(std::move(fn)); }

int FakeNetStats::add_source(SourceDescription description, std::optional<SourceCounts> counts) {
  std::lock_guard lock(mu_);
  auto* s = new FakeSource;
  s->id = next_id_++;
  s->description = description;
  s->properties = description;
  s->counts = counts;
  sources_[s->id] = s;
  if (queue_ != nullptr) {
    post([this, s] {
      std::function<void(Source*)> announce;
      {
        std::lock_guard inner(mu_);
        announce = on_new_source_;
      }
      announce(reinterpret_cast<Source*>(s));
    });
  }
  return s->id;
}

void FakeNetStats::set_counts(int id, std::optional<SourceCounts> counts) {
  std::lock_guard lock(mu_);
  if (FakeSource* s = find(id)) s->counts = counts;
}

void FakeNetStats::set_description(int id, SourceDescription description) {
  std::lock_guard lock(mu_);
  if (FakeSource* s = find(id)) s->description = description;
}

void FakeNetStats::set_properties(int id, std::optional<SourceDescription> properties) {
  std::lock_guard lock(mu_);
  if (FakeSource* s = find(id)) s->properties = properties;
}

void FakeNetStats::remove_source(int id) {
  std::lock_guard lock(mu_);
  FakeSource* s = find(id);
  if (s == nullptr || s->gone) return;
  s->gone = true;
  post([this, s] {
    std::function<void()> fn;
    {
      std::lock_guard inner(mu_);
      fn = std::move(s->removed);
      s->removed_ran = true;
      s->on_counts = nullptr;
      s->on_description = nullptr;
    }
    if (fn) fn();
  });
}

void FakeNetStats::send_counts(int id, const SourceCounts& counts) {
  std::lock_guard lock(mu_);
  FakeSource* s = find(id);
  if (s == nullptr || s->gone) return;
  post([this, s, counts] {
    std::function<void(const SourceCounts&)> fn;
    {
      std::lock_guard inner(mu_);
      if (s->removed_ran) misuse_ = true;
      fn = s->on_counts;
    }
    if (fn) fn(counts);
  });
}

void FakeNetStats::set_completion(Completion mode) {
  std::lock_guard lock(mu_);
  completion_ = mode;
}

void FakeNetStats::complete_held_queries() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (auto& fn : held) fn();
}

size_t FakeNetStats::held_queries() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void FakeNetStats::set_process_start(int32_t pid, uint64_t stamp) {
  std::lock_guard lock(mu_);
  starts_[pid] = stamp;
}

uint64_t FakeNetStats::process_start(int32_t pid) {
  std::lock_guard lock(mu_);
  auto it = starts_.find(pid);
  return it == starts_.end() ? 0 : it->second;
}

int FakeNetStats::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

int FakeNetStats::tracker_references(int id) const {
  std::lock_guard lock(mu_);
  FakeSource* s = find(id);
  return s ? s->references : 0;
}

bool FakeNetStats::removed_called(int id) const {
  std::lock_guard lock(mu_);
  FakeSource* s = find(id);
  return s && s->removed_ran;
}

bool FakeNetStats::has_manager() const {
  std::lock_guard lock(mu_);
  return manager_;
}

bool FakeNetStats::misuse() const {
  std::lock_guard lock(mu_);
  return misuse_;
}

Manager* FakeNetStats::manager_create(Queue* queue, std::function<void(Source*)> on_new_source) {
  std::lock_guard lock(mu_);
  queue_ = queue;
  on_new_source_ = std::move(on_new_source);
  manager_ = true;
  // Sources added before the manager existed are announced now.
  for (auto& [id, s] : sources_) {
    FakeSource* src = s;
    post([this, src] {
      std::function<void(Source*)> announce;
      {
        std::lock_guard inner(mu_);
        announce = on_new_source_;
      }
      announce(reinterpret_cast<Source*>(src));
    });
  }
  return reinterpret_cast<Manager*>(this);
}

void FakeNetStats::add_all_tcp(Manager*) {}
void FakeNetStats::add_all_udp(Manager*) {}

void FakeNetStats::query_all_sources(Manager*, std::function<void()> on_complete) {
  std::unique_lock lock(mu_);
  ++queries_;
  for (auto& [id, s] : sources_) {
    if (s->gone) continue;
    FakeSource* src = s;
    post([this, src] {
      std::function<void(const SourceCounts&)> fn;
      SourceCounts counts;
      {
        std::lock_guard inner(mu_);
        if (src->removed_ran) return;
        fn = src->on_counts;
        counts = src->counts.value_or(SourceCounts{});
      }
      if (fn) fn(counts);
    });
  }
  switch (completion_) {
    case Completion::kAfterDescriptions:
      // Runs after every counts handler above, which have queued their
      // descriptions by then.
      post(std::move(on_complete));
      break;
    case Completion::kImmediate:
      lock.unlock();
      on_complete();
      break;
    case Completion::kHeld:
      held_.push_back(std::move(on_complete));
      break;
  }
}

void FakeNetStats::source_retain(Source* source) {
  std::lock_guard lock(mu_);
  FakeSource* s = of(source);
  if (s->removed_ran && s->references == 0) misuse_ = true;
  ++s->references;
}

void FakeNetStats::source_release(Source* source) {
  std::lock_guard lock(mu_);
  FakeSource* s = of(source);
  if (s->references <= 0) misuse_ = true;
  --s->references;
}

void FakeNetStats::source_set_removed_block(Source* source, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  of(source)->removed = std::move(fn);
}

void FakeNetStats::source_set_counts_block(Source* source,
                                           std::function<void(const SourceCounts&)> fn) {
  std::lock_guard lock(mu_);
  of(source)->on_counts = std::move(fn);
}

void FakeNetStats::source_set_description_block(
    Source* source, std::function<void(const SourceDescription&)> fn) {
  std::lock_guard lock(mu_);
  of(source)->on_description = std::move(fn);
}

void FakeNetStats::source_query_description(Source* source) {
  std::lock_guard lock(mu_);
  FakeSource* s = of(source);
  if (s->removed_ran) misuse_ = true;
  post([this, s] {
    std::function<void(const SourceDescription&)> fn;
    SourceDescription description;
    {
      std::lock_guard inner(mu_);
      if (s->removed_ran) return;
      fn = s->on_description;
      description = s->description;
    }
    if (fn) fn(description);
  });
}

bool FakeNetStats::source_copy_counts(Source* source, SourceCounts* out) {
  std::lock_guard lock(mu_);
  FakeSource* s = of(source);
  if (!s->counts) return false;
  *out = *s->counts;
  return true;
}

bool FakeNetStats::source_copy_properties(Source* source, SourceDescription* out) {
  std::lock_guard lock(mu_);
  FakeSource* s = of(source);
  if (!s->properties) return false;
  *out = *s->properties;
  return true;
}

}  // namespace tavo::host::fake
