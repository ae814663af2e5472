#!/usr/bin/env bash
# Installs what is missing, builds, starts the services the tests need (an X server and a
# virtual sound card), runs the whole test suite, and stops the services again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
bash "$root/tests/web/browser/setup.sh"
BUILD_DIR=$build "$root/scripts/build.sh" -DRITMORA_WERROR=ON "$@"

svc_dir=$(mktemp -d "${TMPDIR:-/tmp}/ritmora-svc.XXXXXX")
cleanup() {
  [ -x "$root/scripts/audio-rig.sh" ] && RIG_DIR=$svc_dir/rig "$root/scripts/audio-rig.sh" stop >/dev/null 2>&1 || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$svc_dir"
}
trap cleanup EXIT

# Services the tests need that did not start.
missing=()

# An X server for the window tests.
for n in $(seq 90 140); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$svc_dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  if [ -e "/tmp/.X11-unix/X$n" ]; then export RITMORA_TEST_DISPLAY=":$n"; break; fi
  kill "$xvfb_pid" 2>/dev/null || true; unset xvfb_pid
done
if [ -z "${RITMORA_TEST_DISPLAY:-}" ]; then
  echo "run-tests: the X server did not start:" >&2; cat "$svc_dir/xvfb.log" >&2 2>/dev/null || true
  missing+=("the X server (Xvfb)")
fi

# The virtual sound card.
if [ -x "$root/scripts/audio-rig.sh" ]; then
  export RIG_DIR=$svc_dir/rig
  if "$root/scripts/audio-rig.sh" start >"$svc_dir/rig.log" 2>&1; then
    eval "$("$root/scripts/audio-rig.sh" env)"
  else
    echo "run-tests: the virtual sound card did not start:" >&2; cat "$svc_dir/rig.log" >&2
    missing+=("the virtual sound card")
  fi
else
  missing+=("the virtual sound card (no scripts/audio-rig.sh)")
fi

# CI runs every test for real: a service that did not start fails it. A local run goes on, and
# says before and after the tests which of them skip.
warning=
if [ ${#missing[@]} -gt 0 ]; then
  list=$(printf '%s, ' "${missing[@]}"); list=${list%, }
  if [ "${CI:-}" = true ]; then
    echo "run-tests: FAILED: $list did not start, and CI needs every service its tests use" >&2
    exit 1
  fi
  warning="run-tests: WARNING: $list did not start: the tests that need it were SKIPPED"
  echo "$warning" >&2
fi

cd "$build"
status=0
ctest --output-on-failure --timeout 300 -j"${TEST_JOBS:-4}" || status=$?

# The sources follow .clang-format.
bash "$root/scripts/check-format.sh" || status=1

# No include cycle between the files of src/.
python3 "$root/scripts/include_cycles.py" || status=1

# Windows: the sources outside the Qt windows compile with the MinGW-w64 cross compiler.
bash "$root/scripts/check-windows.sh" || status=1

# The thread-sanitizer build of the engine, OSC, web and app tests, with the same services.
if [ -n "${RITMORA_TSAN:-}" ]; then bash "$root/scripts/run-tsan.sh" || status=1; fi
[ -z "$warning" ] || echo "$warning" >&2
exit "$status"
