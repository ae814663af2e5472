#!/usr/bin/env bash
# Builds the Debian package (cpack -G DEB), installs it with dpkg on this machine, runs
# ritmora-analyze and the application from the installed paths (the application under an X
# server, long enough to fetch its remote page), then removes the package. Prints figures.
# Needs root. BUILD_DIR as for scripts/build.sh; the build must be configured already or is made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
[ "$(id -u)" -eq 0 ] || { echo "check-deb: run as root (dpkg -i)" >&2; exit 1; }
if dpkg-query -W -f='${Status}' ritmora 2>/dev/null | grep -q "install ok installed"; then
  echo "check-deb: a ritmora package is installed already; remove it first" >&2
  exit 1
fi

BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
t0=$(date +%s.%N)
rm -f "$build"/ritmora_*.deb
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
t1=$(date +%s.%N)
deb=$(ls "$build"/ritmora_*.deb)

installed=0
cleanup() { [ "$installed" -eq 1 ] && dpkg -r ritmora >/dev/null 2>&1 || true; }
trap cleanup EXIT
dpkg -i "$deb" >"$build/dpkg.log" 2>&1 || { cat "$build/dpkg.log" >&2; exit 1; }
installed=1
t2=$(date +%s.%N)

/usr/bin/ritmora-analyze --help >/dev/null
clip=$root/../shared/audio/fof_feelings.flac
result="(no clip)"
[ -f "$clip" ] && result=$(/usr/bin/ritmora-analyze "$clip" | tail -n1)
t3=$(date +%s.%N)
bash "$root/scripts/app-smoke.sh" /usr/bin/ritmora /usr/share/ritmora/webui/index.html
t4=$(date +%s.%N)

dpkg -r ritmora >"$build/dpkg.log" 2>&1 || { cat "$build/dpkg.log" >&2; exit 1; }
installed=0
[ ! -e /usr/bin/ritmora ] && [ ! -e /usr/share/ritmora ] || { echo "check-deb: files left after dpkg -r" >&2; exit 1; }

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
deps=$(dpkg-deb -f "$deb" Depends)
printf 'check-deb: %s\n' "$(basename "$deb")"
printf '  package size     %8d KiB (installed %s KiB, %d files)\n' "$(($(stat -c %s "$deb") / 1024))" \
  "$(dpkg-deb -f "$deb" Installed-Size)" "$(dpkg-deb -c "$deb" | grep -vc '/$')"
printf '  dependencies     %8d: %s\n' "$(echo "$deps" | tr ',' '\n' | wc -l)" "$deps"
printf '  cpack            %8s s\n' "$(secs $t0 $t1)"
printf '  dpkg -i          %8s s\n' "$(secs $t1 $t2)"
printf '  ritmora-analyze  %8s s  %s\n' "$(secs $t2 $t3)" "$result"
printf '  app to page+exit %8s s\n' "$(secs $t3 $t4)"
echo "check-deb: installed, ran and removed cleanly"
