#!/bin/sh
# Sets up, builds and runs the whole test suite: a plain build, an
# AddressSanitizer+UndefinedBehaviorSanitizer build and a ThreadSanitizer
# build, then the installed package as a consumer sees it.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

run_config() {  # name, extra cmake arguments...
  name=$1; shift
  echo "=== $name"
  cmake -S . -B "build/$name" -DTAVO_WERROR=ON "$@" >/dev/null
  cmake --build "build/$name" -j"$jobs"
  ctest --test-dir "build/$name" --output-on-failure -j"$jobs"
}

run_config plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_config asan -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=address,undefined -DTAVO_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_config tsan -DCMAKE_BUILD_TYPE=Debug -DTAVO_SANITIZE=thread -DTAVO_BUILD_BENCH=OFF

echo "=== installed package"
./scripts/consumer_test.sh build/plain
