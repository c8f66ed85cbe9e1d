// The usage line and the manual-style help text.
#ifndef TAVO_CLI_USAGE_H
#define TAVO_CLI_USAGE_H

#include <string_view>

namespace tavo::cli {

inline constexpr std::string_view kUsageLine =
    "Usage: tavostat [-lq] [-g GROUPS] [-s COLUMN] [-n N] [-p PID[,PID...]] [-u USER] [-C REGEX]\n"
    "                [--json|--csv] [--power-model IDLE,BUSY] [interval [count]]\n";

std::string_view help_text();

}  // namespace tavo::cli

#endif
