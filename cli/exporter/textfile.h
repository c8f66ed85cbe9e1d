// Writes the exposition for node exporter's textfile collector.
#ifndef TAVO_CLI_EXPORTER_TEXTFILE_H
#define TAVO_CLI_EXPORTER_TEXTFILE_H

#include <string>
#include <string_view>

namespace tavo::cli::exporter {

// Replaces `path` with `body` atomically: a reader sees the old file or the
// new one, never a part. The body goes to a new file beside it, created
// exclusively under a name no one can guess (".NAME.XXXXXX", hidden, so a
// collector matching "*.prom" never reads it), then is renamed over the
// path: nothing another user plants in the directory can stop it or be
// written through. On failure the old file stays, the temporary is removed
// and errno tells why.
bool write_textfile(const std::string& path, std::string_view body);

// Whether a file can be made beside `path` (tried, then removed); errno
// tells why not.
bool textfile_writable(const std::string& path);

}  // namespace tavo::cli::exporter

#endif
