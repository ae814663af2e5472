#!/usr/bin/env bash
# Starts an installed ritmora the way a user does: from a folder outside the source tree, with its
# own HOME and TMPDIR, on an X server. Fetches the remote page and the state snapshot over HTTP,
# then closes the program with SIGTERM and expects a clean exit.
# usage: app-smoke.sh BINARY EXPECTED_INDEX_HTML
# The X server is $RITMORA_TEST_DISPLAY when set, else a private Xvfb. Exit 77: no X server.
set -euo pipefail
bin=$(realpath "$1")
expect=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/ritmora-smoke.XXXXXX")
app_pid="" xvfb_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "app-smoke: $*" >&2; [ -f "$work/app.log" ] && sed 's/^/  app: /' "$work/app.log" >&2; exit 1; }

display=${RITMORA_TEST_DISPLAY:-}
if [ -z "$display" ]; then
  command -v Xvfb >/dev/null || { echo "app-smoke: no X server (Xvfb missing)"; exit 77; }
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "app-smoke: Xvfb did not start"; exit 77; }
  display=":$(head -n1 "$work/display")"
fi

mkdir -p "$work/home/.config/Ritmora" "$work/tmp" "$work/cwd"
cd "$work/cwd"

# Starts the program with its web remote on port $1. Waits for the page: 0 when it came, 2 when
# the port was taken after all (another attempt may follow).
launch() {
  printf '{"web_enabled": true, "web_port": %d, "targets": [], "autostart": false}\n' "$1" \
    >"$work/home/.config/Ritmora/ritmora.json"
  # A sanitizer build's leak report at exit (alsa-lib's plug-ins) does not change the status.
  env -u LD_LIBRARY_PATH -u XDG_CONFIG_HOME LSAN_OPTIONS="${LSAN_OPTIONS:-exitcode=0}" HOME="$work/home" TMPDIR="$work/tmp" DISPLAY="$display" \
    QT_QPA_PLATFORM=xcb "$bin" </dev/null >"$work/app.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 300); do
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended before it served the page"
    if page=$(curl -fsS --max-time 2 "http://127.0.0.1:$1/" 2>/dev/null); then return 0; fi
    if grep -q "web remote off" "$work/app.log"; then
      kill -KILL "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""
      return 2
    fi
    sleep 0.1
  done
  fail "no remote page on port $1 within 30 s"
}

# Ports below the system's ephemeral range, not listened on a moment ago.
port="" page=""
for _ in $(seq 5); do
  p=$((10000 + RANDOM % 22000))
  (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && continue
  if launch "$p"; then port=$p; break; fi
done
[ -n "$port" ] || fail "no free port for the web remote"
[ "$page" = "$(cat "$expect")" ] || fail "the page served is not $expect"
state=$(curl -fsS --max-time 2 "http://127.0.0.1:$port/api/state") || fail "no /api/state"
case $state in *'"running":false'*) ;; *) fail "unexpected state: $state" ;; esac

kill -TERM "$app_pid"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end within 10 s of SIGTERM"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
# The close sequence saved the configuration in the program's own HOME.
grep -q "\"web_port\": *$port" "$work/home/.config/Ritmora/ritmora.json" || fail "configuration not saved on close"
echo "app-smoke: $bin served its page on port $port and closed cleanly"
