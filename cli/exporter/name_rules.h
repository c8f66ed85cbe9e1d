// Group names from process-exporter's configuration: a list of rules under
// "process_names", each with selectors (comm, exe, cmdline: all given must
// match) and a name template; the first rule that matches names the process,
// and a process no rule matches is in no group of its own.
#ifndef TAVO_CLI_EXPORTER_NAME_RULES_H
#define TAVO_CLI_EXPORTER_NAME_RULES_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/name_template.h"
#include "exporter/process_facts.h"

namespace tavo::cli::exporter {

class NameRules {
 public:
  NameRules();
  ~NameRules();
  NameRules(NameRules&&) noexcept;
  NameRules& operator=(NameRules&&) noexcept;

  // process-exporter's packaged default: every process with a command line,
  // named by its command name.
  static NameRules packaged_default();

  // Reads the YAML file at `path`. On failure returns false with
  // "PATH:LINE: reason" (or "PATH: reason") in `error`.
  bool load_file(const std::string& path, std::string& error);
  // The same from text; `origin` names it in errors.
  bool load_text(std::string_view yaml, std::string_view origin, std::string& error);

  // Appends the group name of a process (raw bytes) and returns true when a
  // rule matches it; false, with `out` unchanged, when none does.
  bool name_of(const ProcessFacts& facts, std::string& out);

  // NameTemplate::Needs of all rules: what a resolver must read.
  unsigned needs() const { return needs_; }
  size_t size() const;

  struct Rule;  // one entry of process_names, compiled

 private:
  std::vector<std::unique_ptr<Rule>> rules_;
  unsigned needs_ = 0;
  std::string joined_;  // the command line with spaces, reused
};

}  // namespace tavo::cli::exporter

#endif
