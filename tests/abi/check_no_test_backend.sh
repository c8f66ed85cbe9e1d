#!/bin/sh
# Fails if a shipped library holds any of the test backend's code, exported or
# not: the fake host and source and the fault-injecting wrappers are for tests only.
set -eu
status=0
for lib in "$@"; do
  found=$(nm -C "$lib" | grep -E 'FaultInjectingHost|FaultInjectingSource|FakeHost|host_op_name|source_op_name|tavo::host::fake::' || true)
  if [ -n "$found" ]; then
    echo "$(basename "$lib") holds test backend code:"
    echo "$found"
    status=1
  fi
done
exit $status
