#!/usr/bin/env bash
# Builds the engine, OSC, web and app tests with ThreadSanitizer in a build folder of their own
# (TSAN_BUILD_DIR, default build-tsan/) and runs them; any race report fails its test. Run it
# where the tests' services are up (scripts/run-tests.sh calls it when RITMORA_TSAN=1); a test
# whose service is missing skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD_DIR:-$root/build-tsan}
suites=(engine_tests osc_tests web_tests app_tests)
t0=$(date +%s)
gen=()
command -v ninja >/dev/null && [ ! -f "$build/Makefile" ] && gen=(-G Ninja)
cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRITMORA_TSAN=ON \
  -DRITMORA_WERROR=ON -DRITMORA_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build" -j"${BUILD_JOBS:-$(nproc)}" --target "${suites[@]}"
t1=$(date +%s)
# Reports go to each test's output; a report makes the test binary exit with 66. The
# suppressions name system libraries built without the sanitizer, nothing of this program.
supp=$root/tests/support/tsan.supp
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1 history_size=4} suppressions=$supp"
# Not run here: the tray under a real X server goes through glib and libX11 as well, which this
# build cannot see into (their own locks are reported as races).
skip=${TSAN_SKIP:-AppTrayUnderX}
status=0
labels=$(IFS='|'; echo "${suites[*]}")
(cd "$build" && ctest --output-on-failure --timeout 600 -j"${TEST_JOBS:-4}" -L "^($labels)\$" -E "$skip") || status=$?
t2=$(date +%s)
echo "run-tsan: build $((t1 - t0)) s, tests $((t2 - t1)) s; not run under TSan: $skip;" \
  "libraries suppressed: $(grep -c '^called_from_lib:' "$supp") (see $supp)"
exit "$status"
