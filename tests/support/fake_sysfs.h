// A sysfs tree in a temporary directory, for the energy counters: zones and
// sensors written as files that a test advances in place. Removed with
// everything in it when the object goes.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavo::testing {

class FakeSysfs {
 public:
  FakeSysfs() {
    char tmpl[] = "/tmp/tavo-sysfs-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
  }
  ~FakeSysfs() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes `text` as the whole of the file `rel`, making its directories.
  // An existing file is rewritten in place (same inode), as the kernel's
  // attributes are, so that a descriptor kept open sees the new value.
  void write(const std::string& rel, const std::string& text) const {
    const std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      std::abort();
    ::close(fd);
  }
  void write_uj(const std::string& rel, uint64_t uj) const {
    write(rel, std::to_string(uj) + "\n");
  }

  // A RAPL zone: class/powercap/<dir>/{name,energy_uj,max_energy_range_uj}.
  void rapl_zone(const std::string& dir, const std::string& name, uint64_t uj,
                 uint64_t range = 262143328850) const {
    write("class/powercap/" + dir + "/name", name + "\n");
    write_uj("class/powercap/" + dir + "/energy_uj", uj);
    write_uj("class/powercap/" + dir + "/max_energy_range_uj", range);
  }
  std::string rapl_energy(const std::string& dir) const {
    return "class/powercap/" + dir + "/energy_uj";
  }

 private:
  std::string root_;
};

}  // namespace tavo::testing
