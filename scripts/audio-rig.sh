#!/usr/bin/env bash
# audio-rig.sh {start|stop|env} - a virtual sound card for tests, in user space, no hardware.
#
# start: a private PulseAudio daemon with
#          sink   rig_in           play test audio here (paplay -d rig_in FILE)
#          source rig_mic          rig_in's monitor as an ordinary microphone
#          sink   rig_out          click output
#          source rig_out.monitor  what rig_out plays
#        and ALSA PCMs rig_mic, rig_out, rig_in, rig_out_monitor (pulse plugin), which PortAudio's
#        ALSA host API lists by name.
# stop:  ends the processes start recorded, by their pids only.
# env:   prints the exports a test shell needs: eval "$(scripts/audio-rig.sh env)".
#
# Everything lives under $RIG_DIR (default: ${TMPDIR:-/tmp}/ritmora-audio-rig-$UID).
# RIG_RATE sets the sinks' rate (default 48000). RIG_VERBOSE=1 prints the start-up stages.
# RIG_KEEPER_MS sets the latency of the silent stream that keeps each sink running (default 10).
# Needs: pulseaudio pulseaudio-utils libasound2-plugins. Works as root, without a display.
set -euo pipefail

RIG_DIR=${RIG_DIR:-${TMPDIR:-/tmp}/ritmora-audio-rig-$(id -u)}
RIG_RATE=${RIG_RATE:-48000}
RIG_KEEPER_MS=${RIG_KEEPER_MS:-10}
RUN=$RIG_DIR/run
SOCK=$RUN/pulse.sock

SERVER_WAIT_TRIES=100     # x 0.05 s: daemon start-up
KEEPER_WAIT_TRIES=100     # x 0.02 s: keeper streams connecting
PROBE_TRIES=10            # readiness probes, each at most PROBE_SECS per source
PROBE_SECS=0.5
STOP_WAIT_TRIES=100       # x 0.02 s before SIGKILL
CTL_TIMEOUT=5             # s, any single pactl call

die() { echo "audio-rig: $*" >&2; exit 1; }
[[ $RIG_KEEPER_MS =~ ^[1-9][0-9]*$ ]] || die "RIG_KEEPER_MS is not a number of milliseconds: $RIG_KEEPER_MS"

t_start=$(date +%s.%N)
stage() {
  [ -n "${RIG_VERBOSE:-}" ] || return 0
  awk -v a="$t_start" -v b="$(date +%s.%N)" -v m="$1" 'BEGIN { printf "  %6.3f s  %s\n", b - a, m }' >&2
}

# A private directory that is ours: never follow a planted symlink or use someone else's folder.
own_dir() {
  local d=$1
  if [ -L "$d" ]; then die "$d is a symbolic link"; fi
  mkdir -p "$d"
  [ -O "$d" ] || die "$d belongs to another user"
  chmod 700 "$d"
}

# True while PID runs (a zombie counts as gone: a container's init may reap late).
alive() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }

# True when PID is still the program we started (guards against pid reuse).
is_ours() { tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -q -- "$2"; }

# Runs a command detached in its own session, its pid written to a file first.
spawn() {
  local pidfile=$1 log=$2; shift 2
  # shellcheck disable=SC2016  # $$ and $@ belong to the inner shell
  setsid bash -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" </dev/null >>"$log" 2>&1 &
  local i
  for i in $(seq 50); do [ -s "$pidfile" ] && return 0; sleep 0.01; done
  die "could not start $1"
}

stop_pidfile() {
  local f=$1 prog=$2 pid i
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  rm -f "$f"
  case $pid in '' | *[!0-9]*) return 0 ;; esac
  alive "$pid" && is_ours "$pid" "$prog" || return 0
  kill "$pid" 2>/dev/null || true
  for i in $(seq "$STOP_WAIT_TRIES"); do alive "$pid" || return 0; sleep 0.02; done
  kill -9 "$pid" 2>/dev/null || true
}

write_env() {
  cat >"$RIG_DIR/rig.env" <<EOF
export PULSE_SERVER='unix:$SOCK'
export XDG_CONFIG_HOME='$RIG_DIR/xdg'
export JACK_NO_START_SERVER='1'
EOF
}

cmd_stop() {
  [ -d "$RUN" ] || { echo "rig stopped"; return 0; }
  local f
  for f in "$RUN"/keeper.*.pid; do stop_pidfile "$f" pacat; done
  stop_pidfile "$RUN/pulse.pid" pulseaudio
  rm -f "$SOCK" "$RIG_DIR/rig.env"
  echo "rig stopped"
}

cmd_env() {
  [ -f "$RIG_DIR/rig.env" ] || die "no rig running under $RIG_DIR (run: $0 start)"
  cat "$RIG_DIR/rig.env"
}

cmd_start() {
  for p in pulseaudio pactl pacat parec; do
    command -v "$p" >/dev/null || die "$p not found (install pulseaudio pulseaudio-utils libasound2-plugins)"
  done
  [ ${#SOCK} -lt 100 ] || die "RIG_DIR is too long for a unix socket path: $RIG_DIR"
  own_dir "$RIG_DIR"
  cmd_stop >/dev/null
  stage "old rig stopped"
  own_dir "$RUN"
  mkdir -p "$RIG_DIR/home" "$RIG_DIR/xdg/alsa" "$RIG_DIR/xdg/pulse"
  : >"$RIG_DIR/pulse.log"

  cat >"$RIG_DIR/rig.pa" <<EOF
load-module module-native-protocol-unix socket=$SOCK auth-anonymous=1
load-module module-null-sink sink_name=rig_in rate=$RIG_RATE channels=2 format=float32le sink_properties=device.description=RigIn
load-module module-null-sink sink_name=rig_out rate=$RIG_RATE channels=2 format=float32le sink_properties=device.description=RigOut
load-module module-remap-source source_name=rig_mic master=rig_in.monitor source_properties=device.description=RigMic
set-default-sink rig_out
set-default-source rig_mic
EOF
  # Client side: libpulse reads $XDG_CONFIG_HOME/pulse/client.conf, alsa-lib $XDG_CONFIG_HOME/alsa/asoundrc.
  cat >"$RIG_DIR/xdg/pulse/client.conf" <<EOF
default-server = unix:$SOCK
autospawn = no
EOF
  cat >"$RIG_DIR/xdg/alsa/asoundrc" <<'EOF'
pcm.rig_mic         { type pulse device rig_mic         hint { show on description "Rig microphone (fed by rig_in)" } }
pcm.rig_out         { type pulse device rig_out         hint { show on description "Rig output (click sink)" } }
pcm.rig_in          { type pulse device rig_in          hint { show on description "Rig input (test audio sink)" } }
pcm.rig_out_monitor { type pulse device rig_out.monitor hint { show on description "Monitor of rig output" } }
EOF

  # -n: no default.pa, so no hardware, dbus or udev modules. User mode works as root (with a warning).
  spawn "$RUN/pulse.pid" "$RIG_DIR/pulse.log" \
    env HOME="$RIG_DIR/home" XDG_RUNTIME_DIR="$RUN" XDG_CONFIG_HOME="$RIG_DIR/xdg" \
    pulseaudio -n -F "$RIG_DIR/rig.pa" --daemonize=no --use-pid-file=no --exit-idle-time=-1 \
    --realtime=no --high-priority=no --log-target=stderr --log-level=notice
  stage "daemon started (pid $(cat "$RUN/pulse.pid"))"

  export PULSE_SERVER="unix:$SOCK" XDG_CONFIG_HOME="$RIG_DIR/xdg"
  local i ok
  for i in $(seq "$SERVER_WAIT_TRIES"); do
    timeout "$CTL_TIMEOUT" pactl info >/dev/null 2>&1 && break
    alive "$(cat "$RUN/pulse.pid")" || { cmd_stop >/dev/null; die "pulseaudio exited: $(tail -n 3 "$RIG_DIR/pulse.log")"; }
    sleep 0.05
  done
  timeout "$CTL_TIMEOUT" pactl info >/dev/null 2>&1 || { cmd_stop >/dev/null; die "pulseaudio does not answer"; }
  stage "server answers"

  # An idle null sink renders in 2 s blocks, so a fresh capture of its monitor starts up to 2 s
  # late with a burst of wrongly stamped data. A 10 ms stream of silence into each sink keeps it at
  # low latency (the server then renders every 2.5 ms, as for a low-latency player); a suspend and
  # resume then drops the long block rendered at load time.
  for s in rig_in rig_out; do
    spawn "$RUN/keeper.$s.pid" "$RIG_DIR/keeper.log" pacat --playback --raw --latency-msec="$RIG_KEEPER_MS" -d "$s" /dev/zero
  done
  for i in $(seq "$KEEPER_WAIT_TRIES"); do
    [ "$(timeout "$CTL_TIMEOUT" pactl list short sink-inputs | wc -l)" -ge 2 ] && break
    sleep 0.02
  done
  stage "keepers connected"
  for s in rig_in rig_out; do
    timeout "$CTL_TIMEOUT" pactl suspend-sink "$s" 1
    timeout "$CTL_TIMEOUT" pactl suspend-sink "$s" 0
  done
  stage "sinks restarted"

  # Ready when a brand-new capture of each source gets data at once.
  for i in $(seq "$PROBE_TRIES"); do
    ok=1
    for m in rig_in.monitor rig_out.monitor rig_mic; do
      n=$( (timeout "$PROBE_SECS" parec --raw --latency-msec=10 -d "$m" 2>/dev/null || true) | head -c 64 | wc -c)
      [ "$n" -ge 64 ] || ok=0
    done
    stage "readiness probe $i: ok=$ok"
    [ $ok = 1 ] && break
  done
  [ $ok = 1 ] || { cmd_stop >/dev/null; die "capture sources never became ready"; }

  write_env
  awk -v a="$t_start" -v b="$(date +%s.%N)" -v d="$RIG_DIR" \
    'BEGIN { printf "rig ready in %.2f s under %s (sinks rig_in rig_out, sources rig_mic rig_out.monitor)\n", b - a, d }'
}

case ${1:-} in
  start) cmd_start ;;
  stop) cmd_stop ;;
  env) cmd_env ;;
  *) echo "usage: $0 {start|stop|env}" >&2; exit 2 ;;
esac
