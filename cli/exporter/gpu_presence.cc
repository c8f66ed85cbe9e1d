#include "exporter/gpu_presence.h"

#include <dirent.h>

#include <cstring>

namespace tavo::cli::exporter {

bool gpu_device_present(const std::string& drm_class_dir) {
  DIR* d = opendir(drm_class_dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    // "card0", "renderD128"; connectors ("card0-HDMI-A-1") belong to a card.
    if (std::strncmp(e->d_name, "card", 4) == 0 || std::strncmp(e->d_name, "renderD", 7) == 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace tavo::cli::exporter
