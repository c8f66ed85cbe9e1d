// The owner of a process, from the text of /proc/<pid>/status.
#ifndef TAVO_CLI_STATUS_UID_H
#define TAVO_CLI_STATUS_UID_H

#include <cstdint>
#include <string_view>

namespace tavo::cli {

// The effective uid (the second number of the Uid line); false when the line
// is missing, malformed or cut short.
bool parse_status_uid(std::string_view status, uint32_t* uid);

}  // namespace tavo::cli

#endif
