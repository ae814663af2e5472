#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the whole tree elsewhere (a relocated
# package), checks the desktop integration files with the desktop's own validators, and runs the
# installed programs from there.
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1")
src=$(realpath "$2")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ritmora-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" || { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
mv "$tmp/prefix" "$tmp/moved"
p=$tmp/moved
id=com.oxmere.Ritmora

for f in bin/ritmora bin/ritmora-analyze share/ritmora/webui/index.html share/applications/$id.desktop \
         share/metainfo/$id.metainfo.xml share/man/man1/ritmora-analyze.1 share/man/man1/ritmora.1 \
         share/pixmaps/ritmora.png share/doc/ritmora/copyright; do
  [ -f "$p/$f" ] || fail "not installed: $f"
done
[ -x "$p/bin/ritmora" ] && [ -x "$p/bin/ritmora-analyze" ] || fail "programs not executable"

# One PNG per size in the icon theme, each of the size its folder names.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}'; }
for s in 16 22 24 32 48 64 128 256; do
  f=$p/share/icons/hicolor/${s}x${s}/apps/ritmora.png
  [ -f "$f" ] || fail "no ${s}px icon"
  [ "$(head -c8 "$f" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "$f is not a PNG"
  [ "$(png_size "$f")" = "${s}x${s}" ] || fail "$f is $(png_size "$f"), not ${s}x${s}"
done

desktop-file-validate "$p/share/applications/$id.desktop" || fail "desktop file does not validate"
grep -qx "Exec=ritmora" "$p/share/applications/$id.desktop" || fail "desktop file does not start ritmora"
grep -qx "Icon=ritmora" "$p/share/applications/$id.desktop" || fail "desktop file names another icon"
out=$(appstreamcli validate --no-net "$p/share/metainfo/$id.metainfo.xml" 2>&1) || fail "metainfo does not validate: $out"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$p/share/metainfo/$id.metainfo.xml" \
  || fail "metainfo does not point at the desktop file"
if command -v man >/dev/null; then
  for m in ritmora ritmora-analyze; do
    warn=$(MANWIDTH=80 man --warnings -l "$p/share/man/man1/$m.1" 2>&1 >/dev/null) || fail "man $m failed"
    [ -z "$warn" ] || fail "man page $m: $warn"
  done
fi

"$p/bin/ritmora-analyze" --help >"$tmp/help" || fail "ritmora-analyze --help failed"
grep -q "^usage: ritmora-analyze" "$tmp/help" || fail "unexpected help text"

bash "$src/scripts/app-smoke.sh" "$p/bin/ritmora" "$src/webui/index.html"
