// Each process's traffic summed over all of its sockets, closed ones
// included, in place of the record's busiest socket.
#ifndef TAVO_CLI_EXPORTER_NETWORK_TOTALS_H
#define TAVO_CLI_EXPORTER_NETWORK_TOTALS_H

#include "tavosample.h"

namespace tavo::cli::exporter {

// Replaces the network block of every valid record of the pass just taken
// with the library's totals for its process (the pass refreshed them); a
// record whose process has no totals keeps its block. In the tool, not in the
// text library: it asks the sampling library.
void put_network_totals(tavo_samples& set);

// What counts the traffic, as the library names it ("bpf+sock_diag",
// "sock_diag"; "none" before the first pass with the network group).
const char* network_tracker_name();

}  // namespace tavo::cli::exporter

#endif
