#!/bin/sh
# Sets up, builds, and runs tavostat for a few intervals (as root: every
# process; otherwise it samples this shell's parent with -p).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j"${JOBS:-$(nproc)}" --target tavostat
if [ "$(id -u)" -eq 0 ]; then
  exec build/plain/cli/tavostat -n 15 1 3
else
  exec build/plain/cli/tavostat -p "$PPID" 1 3
fi
