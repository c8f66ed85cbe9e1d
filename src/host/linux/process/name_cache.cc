#include "host/linux/process/name_cache.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace tavo::host::linux_backend {
namespace {

// Listings forget what they no longer see; between them, single samples of
// ever new processes stop growing the cache here.
constexpr size_t kMaxEntries = 1u << 22;

}  // namespace

void NameCache::on_exec(void* self, int32_t tgid) {
  // Called under mu_ from refresh.
  static_cast<NameCache*>(self)->by_pid_.erase(tgid);
}

void NameCache::refresh(ExecEvents& events) {
  std::lock_guard<std::mutex> lock(mu_);
  ExecEvents::Drained d = events.drain(&NameCache::on_exec, this);
  notices_ = d != ExecEvents::Drained::kNone;
  if (d != ExecEvents::Drained::kEvents) by_pid_.clear();
}

bool NameCache::trusted(const ProcessInstance& p, uint64_t pass) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!notices_) return false;
  auto it = by_pid_.find(p.pid);
  if (it == by_pid_.end() || !same_process(it->second.instance, p)) return false;
  it->second.pass = pass;
  return ++it->second.uses < kRecheckUses;
}

void NameCache::put(const ProcessInstance& p, const char* path, size_t len, uint64_t pass,
                    std::string_view command) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    if (by_pid_.size() >= kMaxEntries && by_pid_.find(p.pid) == by_pid_.end()) by_pid_.clear();
    Entry& e = by_pid_[p.pid];
    // A single sample knows the inode, a walk does not: keep what is known.
    const uint64_t inode = same_process(e.instance, p) && p.inode == 0 ? e.instance.inode : p.inode;
    e.instance = p;
    e.instance.inode = inode;
    e.path.assign(path, len);
    e.command_len = static_cast<uint32_t>(std::min(command.size(), sizeof e.command - 1));
    if (e.command_len > 0) std::memcpy(e.command, command.data(), e.command_len);
    e.uses = 0;
    e.pass = pass;
  } catch (const std::bad_alloc&) {
    by_pid_.erase(p.pid);
  }
}

int NameCache::copy(const ProcessInstance& p, char* buf, uint32_t size) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_pid_.find(p.pid);
  if (it == by_pid_.end() || !same_process(it->second.instance, p) || size < 2) return -1;
  std::string_view path = it->second.path;
  if (path.empty() || path.size() + 1 > size) return -1;
  std::memcpy(buf, path.data(), path.size());
  buf[path.size()] = '\0';
  return static_cast<int>(path.size());
}

int NameCache::copy_command(const ProcessInstance& p, char* buf, uint32_t size) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_pid_.find(p.pid);
  if (it == by_pid_.end() || !same_process(it->second.instance, p) || size < 2) return -1;
  const Entry& e = it->second;
  if (e.command_len == 0 || e.command_len + 1 > size) return -1;
  std::memcpy(buf, e.command, e.command_len);
  buf[e.command_len] = '\0';
  return static_cast<int>(e.command_len);
}

void NameCache::sweep(uint64_t pass) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = by_pid_.begin(); it != by_pid_.end();) {
    if (it->second.pass != pass) {
      it = by_pid_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tavo::host::linux_backend
