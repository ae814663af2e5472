#!/usr/bin/env bash
# Starts an X server and the virtual sound card, runs the soak binary (SOAK_SECONDS, default an
# hour) and stops them again. BUILD_DIR: the build that holds bench/soak/soak (default build/);
# SOAK_APP: the program to run (default: that build's).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
work=$(mktemp -d "${TMPDIR:-/tmp}/ritmora-soak-svc.XXXXXX")
cleanup() {
  RIG_DIR=$work/rig "$root/scripts/audio-rig.sh" stop >/dev/null 2>&1 || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for n in $(seq 150 190); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  if [ -e "/tmp/.X11-unix/X$n" ]; then export DISPLAY=":$n"; break; fi
  kill "$xvfb_pid" 2>/dev/null || true; unset xvfb_pid
done
[ -n "${DISPLAY:-}" ] || { echo "run-soak: no X server" >&2; exit 1; }
export RIG_DIR=$work/rig
"$root/scripts/audio-rig.sh" start >/dev/null
eval "$("$root/scripts/audio-rig.sh" env)"
"$build/bench/soak/soak"
