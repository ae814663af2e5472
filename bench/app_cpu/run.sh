#!/usr/bin/env bash
# run.sh BUILD_DIR [CLIP] - CPU of the running application with every panel shown, under an X
# server, listening to music played through the virtual sound card:
#   1. app_cpu: the application in-process (whole process and UI thread, poll-pass times);
#   2. the real program: percent of one core from /proc, median of 1 s samples over 30 s.
# Starts (and stops again) its own Xvfb, sound card and player. SECONDS_MEASURED sets the window,
# APP_CPU_ARGS adds options of app_cpu (e.g. "--hide vu,beat,bar,algo"), REAL_PROGRAM=0 skips 2.
# DEVICE: the input listened to, by default "pulse", the sound server's own ALSA device (its
# default source is the rig's microphone), as a desktop user listens; the application records it
# on the server's own interface. "rig_mic" is the rig's PCM of the same plugin under another
# name, recorded through PortAudio and the plugin with the plugin's 32 channels.
# RIG_KEEPER_MS (default 10) is the latency of the rig's silent stream into each sink, which sets how
# often the sound server renders and so how often the capture wakes: 10 ms is a server with a
# low-latency player on it (every 2.5 ms); 40 ms or more, a desktop's usual cadence.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: run.sh BUILD_DIR [CLIP]}
# The shared clips sit next to the project, or next to its main checkout when this is a worktree.
shared=$root/../shared
if [ ! -d "$shared" ]; then
  common=$(git -C "$root" rev-parse --path-format=absolute --git-common-dir 2>/dev/null) || common=
  [ -z "$common" ] || shared=$(dirname "$(dirname "$common")")/shared
fi
clip=${2:-$shared/audio/sp_garzul.flac}
# Without music the displays and the engine idle, and the figures mean nothing.
[ -f "$clip" ] || { echo "run.sh: no clip at $clip (give one as CLIP)" >&2; exit 1; }
secs=${SECONDS_MEASURED:-30}
device=${DEVICE:-pulse}
work=$(mktemp -d "${TMPDIR:-/tmp}/ritmora-app-cpu.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  RIG_DIR=$work/rig "$root/scripts/audio-rig.sh" stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

for n in $(seq 160 200); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  export DISPLAY=":$n" QT_QPA_PLATFORM=xcb
  break
done
[ -n "${DISPLAY:-}" ] || { echo "run.sh: no X display" >&2; exit 1; }

export RIG_DIR=$work/rig
"$root/scripts/audio-rig.sh" start >/dev/null
eval "$("$root/scripts/audio-rig.sh" env)"
( while paplay -d rig_in "$clip"; do :; done ) >/dev/null 2>&1 &
pids+=($!)

# Others may be using the machine: its load goes with the figures.
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"
echo "== in-process ($secs s measured)"
# shellcheck disable=SC2086  # options, split on purpose
"$build/bench/app_cpu/app_cpu" --device "$device" --seconds "$secs" --warmup 15 ${APP_CPU_ARGS:-} 2>/dev/null | grep -v '^ALSA\|^Jack\|^Cannot\|jack'

[ "${REAL_PROGRAM:-1}" = 0 ] && exit 0
echo "== the real program ($secs s measured after 15 s)"
mkdir -p "$work/home/.config/Ritmora"
index=$("$build/bench/app_cpu/app_cpu" --device "$device" --list 2>/dev/null | tail -1)
cat >"$work/home/.config/Ritmora/ritmora.json" <<EOF
{"audio_device_index": $index, "audio_device_name": "$device", "autostart": true, "web_enabled": false,
 "targets": [{"name": "Lighting desk", "ip": "127.0.0.1", "port": 9000, "protocol": "udp", "enabled": true}]}
EOF
HOME=$work/home TMPDIR=$work "$build/src/ritmora" >"$work/ritmora.log" 2>&1 &
app=$!
pids+=("$app")
sleep 15
tck=$(getconf CLK_TCK)
samples=()
prev=$(awk '{print $14 + $15}' "/proc/$app/stat")
first=$prev
for _ in $(seq "$secs"); do
  sleep 1
  now=$(awk '{print $14 + $15}' "/proc/$app/stat")
  samples+=($(( (now - prev) * 100 / tck )))
  prev=$now
done
printf '%s\n' "${samples[@]}" | sort -n | awk '{a[NR]=$1} END {printf "cpu, real program: median %d %% of one core (min %d, max %d; %d samples of 1 s, whole %% units)\n", a[int((NR+1)/2)], a[1], a[NR], NR}'
awk -v a="$first" -v b="$prev" -v t="$tck" -v s="$secs" 'BEGIN {printf "cpu, real program: mean %.2f %% of one core over %d s\n", 100 * (b - a) / t / s, s}'
echo "machine: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
kill -TERM "$app"
