// A group-name template in process-exporter's syntax: text with {{.Field}}
// actions, of which only plain field references are taken. Parsing checks
// every field once; expanding then cannot fail.
#ifndef TAVO_CLI_EXPORTER_NAME_TEMPLATE_H
#define TAVO_CLI_EXPORTER_NAME_TEMPLATE_H

#include <string>
#include <string_view>
#include <vector>

#include "exporter/process_facts.h"

namespace tavo::cli::exporter {

// The captures of a rule's cmdline expressions, by group name.
class CaptureLookup {
 public:
  virtual ~CaptureLookup() = default;
  virtual std::string_view capture(size_t index) const = 0;
};

class NameTemplate {
 public:
  // Fields the template reads, so that a resolver reads only what it needs.
  enum Needs : unsigned { kNeedsArgv = 1, kNeedsUser = 2 };

  // Parses `text`. `capture_index` maps a {{.Matches.NAME}} to an index for
  // CaptureLookup, or returns -1 when no expression of the rule has that
  // group. On failure returns false with a one-line reason in `error`.
  bool parse(std::string_view text, int (*capture_index)(const void*, std::string_view),
             const void* ctx, std::string& error);

  // Appends the name of a process (raw bytes, the caller escapes them).
  void expand(const ProcessFacts& facts, const CaptureLookup& captures, std::string& out) const;

  unsigned needs() const { return needs_; }

 private:
  enum class Field { text, comm, exe_base, exe_full, username, match, pid, start_time };
  struct Piece {
    Field field;
    std::string text;  // for text
    size_t capture = 0;
  };
  std::vector<Piece> pieces_;
  unsigned needs_ = 0;
};

// Go's filepath.Base: the last element, trailing slashes ignored; "." for
// an empty path, "/" for slashes only.
std::string_view path_base(std::string_view path);

// Go's time.Time String() in the local zone: "2006-01-02 15:04:05.5 -0700 MST",
// the fraction without trailing zeros and left out when zero.
void append_go_time(std::string& out, int64_t seconds, uint32_t nanos);

}  // namespace tavo::cli::exporter

#endif
