#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined-behaviour sanitizers)
# in a build folder of their own (FUZZ_BUILD_DIR, default build-fuzz/) and runs each one for
# FUZZ_SECONDS (default 60), all at once, from the seed inputs in fuzz/corpus/<target>/. An input
# that crashes one is kept as $FUZZ_BUILD_DIR/artifacts/<target>-crash-* and fails the run.
# Extra arguments go to every fuzzer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
secs=${FUZZ_SECONDS:-60}
cc=${FUZZ_CC:-clang-14}
cxx=${FUZZ_CXX:-clang++-14}
targets=(config_fuzz http_fuzz osc_target_fuzz engine_fuzz)
command -v "$cxx" >/dev/null || { echo "run-fuzz: $cxx not found (install clang-14 libclang-rt-14-dev)" >&2; exit 1; }
t0=$(date +%s)
gen=()
command -v ninja >/dev/null && [ ! -f "$build/Makefile" ] && gen=(-G Ninja)
cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DRITMORA_FUZZ=ON -DRITMORA_BUILD_TESTS=OFF -DRITMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${BUILD_JOBS:-$(nproc)}" --target fuzzers
t1=$(date +%s)

mkdir -p "$build/artifacts"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  "$build/fuzz/$t" -max_total_time="$secs" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$@" "$build/corpus/$t" "$root/fuzz/corpus/$t" \
    >"$build/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$t.log" | grep -o '[0-9]*$' || echo "?")
    echo "run-fuzz: $t: no crash in ${secs} s ($runs runs)"
  else
    status=1
    echo "run-fuzz: $t FAILED; its input is in $build/artifacts/, the log follows:" >&2
    tail -n 60 "$build/$t.log" >&2
  fi
done
echo "run-fuzz: build $((t1 - t0)) s, fuzzing $(( $(date +%s) - t1 )) s"
exit "$status"
