// A scriptable network-statistics framework for tests: the test creates
// sources, sets their counts, descriptions and properties, removes them and
// decides when a query completes. Every handler runs on the manager's queue,
// as the real one does; nothing runs until that queue does.
//
// Thread safety: any method from any thread; handlers are called without the
// fake's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "host/netstats.h"

namespace tavo::host::fake {

class FakeNetStats : public NetStats {
 public:
  enum class Completion {
    kAfterDescriptions,  // like the Linux backend: once the descriptions that
                         // the counts handlers asked for are queued
    kImmediate,          // right after the counts handlers are queued
    kHeld,               // when the test calls complete_held_queries()
  };

  FakeNetStats() = default;
  ~FakeNetStats() override;

  // --- The test's side ------------------------------------------------------
  // Adds a watched source and announces it on the queue. Properties default to
  // the description. Returns the source's id.
  int add_source(SourceDescription description, std::optional<SourceCounts> counts);
  // What source_copy_counts returns from now on; empty: none.
  void set_counts(int id, std::optional<SourceCounts> counts);
  void set_description(int id, SourceDescription description);
  // What source_copy_properties returns; empty: none.
  void set_properties(int id, std::optional<SourceDescription> properties);
  // Queues the removed handler; no handler of the source runs after it.
  void remove_source(int id);
  // Queues the counts handler with `counts`, outside any query.
  void send_counts(int id, const SourceCounts& counts);

  // What process_start(pid) answers from now on (0: no stamp, the default).
  void set_process_start(int32_t pid, uint64_t stamp);

  void set_completion(Completion mode);
  // Calls the completions of held queries, in order, on the calling thread.
  void complete_held_queries();
  size_t held_queries() const;

  int queries() const;                // full queries so far
  int tracker_references(int id) const;  // retains minus releases by the caller
  bool removed_called(int id) const;  // the removed handler has run
  bool has_manager() const;
  // Ran a handler after the source's removed handler, or on a released source.
  bool misuse() const;

  // --- The framework ----------------------------------------------------------
  Manager* manager_create(Queue* queue, std::function<void(Source*)> on_new_source) override;
  void add_all_tcp(Manager* manager) override;
  void add_all_udp(Manager* manager) override;
  void query_all_sources(Manager* manager, std::function<void()> on_complete) override;
  void source_retain(Source* source) override;
  void source_release(Source* source) override;
  void source_set_removed_block(Source* source, std::function<void()> fn) override;
  void source_set_counts_block(Source* source,
                               std::function<void(const SourceCounts&)> fn) override;
  void source_set_description_block(Source* source,
                                    std::function<void(const SourceDescription&)> fn) override;
  void source_query_description(Source* source) override;
  bool source_copy_counts(Source* source, SourceCounts* out) override;
  bool source_copy_properties(Source* source, SourceDescription* out) override;
  uint64_t process_start(int32_t pid) override;
  const char* source_name() override { return "fake"; }

 private:
  struct FakeSource;
  FakeSource* find(int id) const;
  FakeSource* of(Source* source) const;
  void post(std::function<void()> fn);

  mutable std::mutex mu_;
  Queue* queue_ = nullptr;
  std::function<void(Source*)> on_new_source_;
  std::map<int, FakeSource*> sources_;
  std::map<int32_t, uint64_t> starts_;
  std::vector<std::function<void()>> held_;
  Completion completion_ = Completion::kAfterDescriptions;
  int next_id_ = 1;
  int queries_ = 0;
  bool manager_ = false;
  bool misuse_ = false;
};

}  // namespace tavo::host::fake
