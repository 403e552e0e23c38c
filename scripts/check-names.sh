#!/usr/bin/env bash
# Lists the names under src/ that break the house naming style (README.md,
# "Names"), as configured in .clang-tidy; changes nothing. Not part of CI.
#   scripts/check-names.sh [--summary] [--all] [build-dir] [file-or-folder...]
# Needs Debian's clang-tidy (apt-get install clang-tidy) and a configured
# build folder (default build/, as scripts/build.sh makes it) for its
# compile_commands.json and generated headers. Prints one line per finding,
# "path:line:column: kind 'name'", each once however many files include it;
# with --summary, the counts per folder and per kind follow. Names that keep
# a fixed spelling on purpose (see the README) are listed in
# scripts/names-kept.txt and are no findings (--all shows them as well).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

summary=0
all=0
while [ $# -gt 0 ]; do
  case "$1" in
    --summary) summary=1; shift ;;
    --all) all=1; shift ;;
    *) break ;;
  esac
done
build="${1:-build}"
[ $# -gt 0 ] && shift
case "$build" in /*) ;; *) build="$root/$build" ;; esac
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure the build first (bash scripts/build.sh)" >&2
  exit 2
fi
tidy="$(command -v clang-tidy-14 || command -v clang-tidy || true)"
runner="$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)"
if [ -z "$tidy" ] || [ -z "$runner" ]; then
  echo "clang-tidy not found: apt-get install clang-tidy" >&2
  exit 2
fi

# Which translation units: the given files or folders, else all of src/.
filters=()
if [ $# -eq 0 ]; then
  filters=("$root/src/")
else
  for f in "$@"; do filters+=("$(realpath "$f")"); done
fi

# The names kept on purpose (scripts/names-kept.txt, "kind: name ...", "*"
# for any kind) are no findings; --all shows them too.
kept="$root/scripts/names-kept.txt"
drop_kept() {
  if [ "$all" = 1 ] || [ ! -f "$kept" ]; then cat; return; fi
  python3 -c '
import re, sys
kept = set()
for line in open(sys.argv[1]):
    line = line.split("#", 1)[0]
    if ":" in line:
        kind, names = line.split(":", 1)
        kept.update((kind.strip(), n) for n in names.split())
for line in sys.stdin:
    m = re.match(r"^[^:]*:[0-9]+:[0-9]+: ([a-z ]*) \x27([^\x27]*)\x27", line)
    if m and ((m.group(1), m.group(2)) in kept or ("*", m.group(2)) in kept):
        continue
    sys.stdout.write(line)
' "$kept"
}

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
# The build runs g++: clang is told to let the warning flags it does not know
# pass, and that warnings are no errors here. Headers count only when they
# are ours (not the generated ones in the build folder).
"$runner" -quiet -p "$build" -clang-tidy-binary "$tidy" -j "${JOBS:-4}" \
  -checks='-*,readability-identifier-naming' \
  -header-filter="^$root/src/" \
  -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-error \
  "${filters[@]}" >"$out" 2>/dev/null || true
# run-clang-tidy always asks for colours.
sed -i -E 's/\x1b\[[0-9;]*m//g' "$out"

findings="$(grep -E '^/.*:[0-9]+:[0-9]+: warning: invalid case style for .* \[readability-identifier-naming\]$' "$out" |
  sed -E "s#^$root/##
    s#: warning: invalid case style for ([a-z ]*) '([^']*)'; cannot be fixed because (.*) \[readability-identifier-naming\]#: \1 '\2' (no automatic fix: \3)#
    s#: warning: invalid case style for ([a-z ]*) '([^']*)' \[readability-identifier-naming\]#: \1 '\2'#" |
  sort -u -t: -k1,1 -k2,2n -k3,3n | drop_kept || true)"
# clang 14 cannot yet capture structured bindings in lambdas (C++20, which
# g++ 12 can): such a file still gets its findings, bar names in what did
# not parse.
if grep -qE ': error: ' "$out"; then
  echo "clang could not parse parts of some files; names there may be missing:" >&2
  grep -E ': error: ' "$out" | sort -u | head -20 >&2
fi
[ -n "$findings" ] && printf '%s\n' "$findings"

if [ "$summary" = 1 ] && [ -n "$findings" ]; then
  echo
  echo "per folder:"
  printf '%s\n' "$findings" | sed -E 's#^([^:]*)/[^/:]*:.*#\1#' | sort | uniq -c | sort -rn
  echo
  echo "per kind:"
  printf '%s\n' "$findings" | sed -E "s#^[^:]*:[0-9]+:[0-9]+: ([a-z ]*) '.*#\1#" | sort | uniq -c | sort -rn
fi
echo "$(printf '%s' "$findings" | grep -c . || true) names break the naming style" >&2
