#!/usr/bin/env bash
# Checks the names of the code against .clang-tidy with clang-tidy-14 (scripts/deps.sh --tidy installs it): every
# .cpp file of the project that a build compiles, and the project's headers they include. Each finding is shown
# once; any finding fails the run (exit status 1).
#
#   scripts/tidy.sh               the default preset's build: run cmake --preset default and
#                                 cmake --build --preset default first (the check needs compile_commands.json and the
#                                 generated headers)
#   scripts/tidy.sh build/mingw   the Windows build, whose files the default build does not compile (app/win32/,
#                                 tests/win32/, the _WIN32 branches): run bash .ci/windows.sh, or configure and build
#                                 the mingw preset, first
#
# One clang-tidy per processor (CMAKE_BUILD_PARALLEL_LEVEL when set).
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/default}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "tidy.sh: no build folder ${1:-build/default}" >&2; exit 2; }
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

for tool in clang-tidy-14 run-clang-tidy-14; do
  command -v "$tool" >/dev/null || { echo "tidy.sh: $tool is missing: scripts/deps.sh --tidy installs it" >&2; exit 2; }
done
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy.sh: no $build/compile_commands.json: configure and build first (cmake --preset default)" >&2
  exit 2
fi

# The project's own files: not those generated into a build folder (moc, rcc) nor anything outside the tree. One
# anchored pattern per file for run-clang-tidy, which takes patterns. (Python comes with clang-tidy-14.)
mapfile -t files < <(python3 - "$root" "$build" <<'EOF'
import json, os, re, sys
root, build = sys.argv[1], sys.argv[2]
seen = set()
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if not path.endswith(".cpp") or rel.startswith("..") or rel.split(os.sep)[0] == "build":
        continue
    if os.path.commonpath([path, build]) == build or path in seen:
        continue
    seen.add(path)
    print("^" + re.escape(path) + "$")
EOF
)
[ ${#files[@]} -gt 0 ] || { echo "tidy.sh: no file of the project in $build/compile_commands.json" >&2; exit 2; }

extra=(-extra-arg=-Wno-error) # the compiler's warnings are the build's business, with its own compiler
# clang finds the MinGW headers by the cross compiler's name in the compile commands, but not the C++ library that
# Debian installs beside GCC's own: name its folders.
compiler=$(python3 -c 'import json, sys
print(next(e["command"].split()[0] for e in json.load(open(sys.argv[1])) if e["file"].endswith(".cpp")))' \
  "$build/compile_commands.json")
if [[ $compiler == *mingw32* ]]; then
  extra+=(-extra-arg=-nostdinc++)
  while read -r dir; do
    extra+=("-extra-arg-before=-isystem$dir")
  done < <(echo | "$compiler" -E -x c++ - -v 2>&1 | sed -n '/^#include <...>/,/^End of search/s/^ \(.*\/c++.*\)$/\1/p')
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
started=$SECONDS
status=0
run-clang-tidy-14 -clang-tidy-binary clang-tidy-14 -p "$build" -j "$jobs" -quiet "${extra[@]}" "${files[@]}" \
  >"$log" 2>&1 || status=$?
elapsed=$((SECONDS - started))

# A header's finding comes once per file that includes it: show each once, with its source line and fix.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | awk '
  function flush() { if (block != "" && !(block in seen)) { seen[block] = 1; printf "%s", block; n++ } block = "" }
  /^[^ ].*:[0-9]+:[0-9]+: (warning|error): / || /^(warning|error): / { flush(); block = $0 "\n"; next }
  /^[0-9]+ (warning|error)s? (and [0-9]+ (warning|error)s? )?generated\.$/ || /^clang-tidy-14 / { flush(); next }
  { if (block != "") block = block $0 "\n"; else if (NF) other = other $0 "\n" }
  END { flush(); if (n == 0) printf "%s", other }
')
took="$((elapsed / 60))m$((elapsed % 60))s"
rel_build=${build#"$root"/}
if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  echo "tidy: ${#files[@]} files of $rel_build in $took: clang-tidy found the above (.clang-tidy: the rules)" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files of $rel_build in $took, no findings"
