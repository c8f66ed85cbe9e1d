// Whether the machine has a GPU whose time the library can count: a DRM
// device (card or render node) under the DRM class directory.
#ifndef TAVO_CLI_EXPORTER_GPU_PRESENCE_H
#define TAVO_CLI_EXPORTER_GPU_PRESENCE_H

#include <string>

namespace tavo::cli::exporter {

bool gpu_device_present(const std::string& drm_class_dir = "/sys/class/drm");

}  // namespace tavo::cli::exporter

#endif
