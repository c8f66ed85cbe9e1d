// Writes the exposition for node exporter's textfile collector.
#ifndef TAVO_CLI_EXPORTER_TEXTFILE_H
#define TAVO_CLI_EXPORTER_TEXTFILE_H

#include <string>
#include <string_view>

namespace tavo::cli::exporter {

// Replaces `path` with `body` atomically: a reader sees the old file or the
// new one, never a part. The body goes to a fresh file beside it (the path
// plus ".tmp.<pid>", so a collector matching "*.prom" never reads it), then
// is renamed over the path. On failure the old file stays, the temporary is
// removed and errno tells why.
bool write_textfile(const std::string& path, std::string_view body);

}  // namespace tavo::cli::exporter

#endif
