#!/bin/sh
# Builds the libFuzzer harnesses (clang, ASan+UBSan) in build/fuzz and runs
# each for a bounded number of inputs from its seeds. Fails on the first
# crash or broken invariant and leaves the input that caused it in
# build/fuzz/artifacts/. FUZZ_RUNS sets the inputs per harness, FUZZ_SEED
# the random seed (fixed by default, so a run can be repeated exactly), JOBS
# the build's parallelism.
set -eu
cd "$(dirname "$0")/.."
runs=${FUZZ_RUNS:-20000}
seed=${FUZZ_SEED:-1}
jobs=${JOBS:-$(nproc)}
build=build/fuzz

CC=clang CXX=clang++ cmake --log-level=WARNING -S . -B "$build" -DTAVO_FUZZ=ON -DTAVO_WERROR=ON \
  -DTAVO_BUILD_TESTS=OFF -DTAVO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$jobs" --target tavo_fuzzers

# New inputs go to a scratch folder: the seeds in the tree stay as written.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts"
for seeds in tests/fuzz/corpus/*/; do
  harness=$(basename "$seeds")
  program="$build/tests/fuzz/fuzz_$harness"
  [ -x "$program" ] || { echo "fuzz: no harness for the seeds in $seeds" >&2; exit 1; }
  mkdir "$work/$harness"
  echo "fuzz: $harness, $runs inputs"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$program" -runs="$runs" -seed="$seed" -print_final_stats=0 \
      -artifact_prefix="$build/artifacts/$harness-" "$work/$harness" "$seeds" \
      >"$work/$harness.log" 2>&1; then
    tail -n 40 "$work/$harness.log" >&2
    echo "fuzz: $harness failed; the input is in $build/artifacts/" >&2
    exit 1
  fi
done
for program in "$build"/tests/fuzz/fuzz_*; do
  [ -d "tests/fuzz/corpus/${program##*/fuzz_}" ] || { echo "fuzz: $program has no seeds" >&2; exit 1; }
done
echo "fuzz: every harness ran $runs inputs without a fault"
