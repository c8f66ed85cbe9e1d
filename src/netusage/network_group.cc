#include "netusage/network_group.h"

namespace tavo::netusage {

// Placeholder until the tracker lands: the network group reports nothing.
class Tracker {};
void TrackerDeleter::operator()(Tracker* tracker) const { delete tracker; }

void network_step(Context&, int32_t, network_usage*, uint64_t) {}
void creation_step(Context&) {}
void merge_step(Context&, tavo_task_sample*, int32_t) {}

}  // namespace tavo::netusage
