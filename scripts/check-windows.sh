#!/usr/bin/env bash
# The Windows compile check: every source of src/ that does not include Qt, compiled for Windows
# with the MinGW-w64 cross compiler (posix threads, C++20). No link: the libraries are not
# packaged for Windows here, so the header-only and C libraries' Linux headers stand in for theirs
# (PortAudio, FFTW, liblo, cpp-httplib, nlohmann JSON). Then every function of the project's own
# that these objects call must be defined by one of them, so a missing Windows back-end behind an
# interface shows up here, not at the first Windows link.
# Sources that include Qt (directly or through a project header) are skipped; sources guarded for
# other systems compile to nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
nm=${MINGW_NM:-x86_64-w64-mingw32-nm}
jobs=${JOBS:-4}
command -v "$cxx" >/dev/null || { echo "check-windows: $cxx is missing (scripts/packages.txt lists it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ritmora-win.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/inc" "$work/gen" "$work/obj"
# Only these headers of the Linux system, so no other Linux header can stand in for Windows ones.
for h in portaudio.h fftw3.h httplib.h lo nlohmann; do
  [ -e "/usr/include/$h" ] || { echo "check-windows: /usr/include/$h is missing" >&2; exit 1; }
  ln -s "/usr/include/$h" "$work/inc/$h"
done
sed 's/@RITMORA_VERSION_STRING@/0.0.0 windows check/' "$root/src/version.h.in" >"$work/gen/version.h"

# The project's warnings, as the top CMakeLists.txt lists them for gcc.
read -ra warnings <<<"$(sed -n 's/^set(RITMORA_WARNINGS \(.*\))$/\1/p' "$root/CMakeLists.txt")"
[ ${#warnings[@]} -gt 0 ] || { echo "check-windows: no set(RITMORA_WARNINGS ...) in CMakeLists.txt" >&2; exit 1; }
# liblo's headers test WIN32, which Windows builds define.
flags=(-std=c++20 -DWIN32 -D_WIN32_WINNT=0x0A00 "${warnings[@]}" -Werror -O0
       -I"$root/src" -I"$work/gen" -I"$work/inc")

srcs=() skipped=()
while IFS= read -r f; do
  # -MG names the headers it cannot find instead of failing; Qt's are among them when included.
  deps=$("$cxx" "${flags[@]}" -M -MG "$root/$f" | tr ' \\' '\n\n') ||
    { echo "check-windows: cannot read the includes of $f" >&2; exit 1; }
  if grep -qE '^(Q[A-Za-z0-9]+|Qt[A-Za-z]+/.*|.*\.moc)$' <<<"$deps"; then skipped+=("$f"); else srcs+=("$f"); fi
done < <(cd "$root" && find src -name '*.cpp' | sort)
[ ${#srcs[@]} -gt 0 ] || { echo "check-windows: nothing to compile" >&2; exit 1; }

compile() {
  local f=$1 o=$work/obj/$(echo "$1" | tr '/' '_').o
  if ! "$cxx" "${flags[@]}" -c "$root/$f" -o "$o" 2>"$o.err"; then
    echo "check-windows: $f does not compile for Windows:" >&2
    cat "$o.err" >&2
    return 1
  fi
}
export -f compile
export cxx root work
export FLAGS_FILE=$work/flags
printf '%s\n' "${flags[@]}" >"$FLAGS_FILE"
status=0
printf '%s\n' "${srcs[@]}" | xargs -P "$jobs" -I{} bash -c 'mapfile -t flags <"$FLAGS_FILE"; compile "$1"' _ {} || status=1
[ "$status" -eq 0 ] || { echo "check-windows: FAILED" >&2; exit 1; }

# The project's own symbols the objects need and the ones they define (C++ names, demangled).
"$nm" -C --defined-only "$work"/obj/*.o | awk 'NF >= 3 && $2 ~ /[A-Z]/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  grep 'ritmora::' | sort -u >"$work/defined"
"$nm" -C -u "$work"/obj/*.o | awk '$1 == "U" { $1 = ""; sub(/^ /, ""); print }' |
  grep 'ritmora::' | sort -u >"$work/needed"
missing=$(comm -23 "$work/needed" "$work/defined")
if [ -n "$missing" ]; then
  echo "check-windows: called but defined by no source that builds for Windows:" >&2
  sed 's/^/  /' <<<"$missing" >&2
  exit 1
fi
echo "check-windows: ${#srcs[@]} sources compile for Windows with $cxx (${#skipped[@]} use Qt, not checked);" \
     "$(wc -l <"$work/needed") project symbols they use are all defined"
