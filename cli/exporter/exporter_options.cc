#include "exporter/exporter_options.h"

#include <cmath>
#include <cstdlib>

#include "escape.h"
#include "exporter/listen_address.h"

namespace tavo::cli {
namespace {

// Whole seconds from 1 up to a year.
bool parse_whole_seconds(std::string_view s, uint64_t* ns) {
  if (s.empty() || s.size() > 8) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > 86400ull * 365) return false;
  *ns = v * 1000000000ull;
  return true;
}

bool fail(TextBuffer& error, std::string_view what, std::string_view value) {
  put_option_error(error, what, value);
  return false;
}

}  // namespace

bool apply_exporter_option(std::string_view name, std::string_view value, ExporterOptions& out,
                           TextBuffer& error) {
  if (name == "listen") {
    std::string_view host;
    uint16_t port = 0;
    if (!exporter::split_host_port(value, &host, &port))
      return fail(error, exporter::listen_address_fault(value), value);
    out.listen = value;
    return true;
  }
  if (name == "textfile") {
    if (value.empty()) return fail(error, "--textfile takes a file path", value);
    out.textfile = value;
    return true;
  }
  if (name == "config") {
    if (value.empty()) return fail(error, "--config takes a file path", value);
    out.config = value;
    return true;
  }
  if (name == "group-by") {
    if (!exporter::parse_group_by(value, &out.by))
      return fail(error, "--group-by takes name, user, cgroup or pid", value);
    return true;
  }
  if (name == "drop-after") {
    if (!parse_whole_seconds(value, &out.drop_after_ns))
      return fail(error, "--drop-after takes whole seconds from 1", value);
    return true;
  }
  return fail(error, "unknown option", name);
}

}  // namespace tavo::cli
