// What standard error says about connections turned away: at most one line
// per period, however many come, and nothing at all under -q. The count of
// every one is in the metrics.
#ifndef TAVO_CLI_EXPORTER_DOOR_NOTE_H
#define TAVO_CLI_EXPORTER_DOOR_NOTE_H

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "exporter/connection_gate.h"

namespace tavo::cli::exporter {

class DoorNote {
 public:
  DoorNote(bool quiet, uint64_t request_deadline_ns, FILE* out = stderr,
           uint64_t period_ns = 10000000000ull);

  void turned_away(TurnedAway why, const sockaddr* peer, uint64_t now_ns);
  // A message of the HTTP library itself, as rare as the above.
  void library_message(std::string_view text, uint64_t now_ns);
  // Writes what has waited for its period to pass.
  void flush_due(uint64_t now_ns);
  // When flush_due has something to write; UINT64_MAX when nothing waits.
  uint64_t next_due() const { return pending_ == 0 ? UINT64_MAX : next_ns_; }

 private:
  void event(uint64_t now_ns);
  void write_line();

  bool quiet_;
  uint64_t deadline_ns_;
  FILE* out_;
  uint64_t period_ns_;
  uint64_t next_ns_ = 0;
  uint64_t pending_ = 0;  // events since the last line, the latest described below
  std::string latest_;
};

}  // namespace tavo::cli::exporter

#endif
