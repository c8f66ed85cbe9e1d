#!/bin/sh
# Sets up, builds and runs the whole test suite: a plain build, an
# AddressSanitizer+UndefinedBehaviorSanitizer build and a ThreadSanitizer
# build, a bounded fuzzing run, then the installed package as a consumer sees
# it. The plain suite runs twice: with the BPF process source where it can
# load, and with /proc alone (TAVO_NO_BPF=1). JOBS sets the parallelism
# (default: every processor); FUZZ_RUNS is passed on to scripts/fuzz.sh.
set -eu
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
export JOBS

# Runs a command of a step; on failure names the step and the command.
step() {  # step name, command...
  name=$1; shift
  if ! "$@"; then
    echo "test.sh: step '$name' failed: $*" >&2
    exit 1
  fi
}

run_config() {  # name, extra cmake arguments...
  name=$1; shift
  echo "=== $name"
  t0=$(date +%s)
  step "$name" cmake --log-level=WARNING -S . -B "build/$name" -DTAVO_WERROR=ON "$@"
  step "$name" cmake --build "build/$name" -j"$JOBS"
  t1=$(date +%s)
  step "$name" ctest --test-dir "build/$name" --output-on-failure -j"$JOBS"
  echo "test.sh: $name: build $((t1 - t0)) s, tests $(($(date +%s) - t1)) s"
}

started=$(date +%s)
step setup ./scripts/setup.sh
run_config plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "=== plain, /proc source only (TAVO_NO_BPF=1)"
step "plain, TAVO_NO_BPF=1" env TAVO_NO_BPF=1 ctest --test-dir build/plain --output-on-failure -j"$JOBS"
ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_config asan -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=address,undefined -DTAVO_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_config tsan -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=thread -DTAVO_BUILD_BENCH=OFF

echo "=== fuzz"
step fuzz ./scripts/fuzz.sh

echo "=== installed package"
step "installed package" ./scripts/consumer_test.sh build/plain
echo "test.sh: every step passed in $(($(date +%s) - started)) s"
