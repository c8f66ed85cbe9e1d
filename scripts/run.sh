#!/bin/sh
# Sets up, builds, and runs tavostat for a few intervals (as root: every
# process in whole-system passes; otherwise every process this user can
# read, one by one).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/plain -j"${JOBS:-$(nproc)}" --target tavostat
exec build/plain/cli/tavostat -n 15 1 3
