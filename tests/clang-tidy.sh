#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over every source of the build's compile
# database that lies in the tree, and fails on any finding.
#   tests/clang-tidy.sh BUILD_DIR [SOURCE_DIR]
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "${2:-$(dirname "$0")/..}" && pwd)
db=$build/compile_commands.json
[ -f "$db" ] || { echo "no $db (CMAKE_EXPORT_COMPILE_COMMANDS)" >&2; exit 1; }
tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14) \
  || { echo "run-clang-tidy not found (cmake/ensure-deps.sh --test installs clang-tidy)" >&2; exit 1; }

# Our sources, each once (the modem library is built more than once); not what the build
# generates (Qt's resources).
mapfile -t files < <(python3 - "$db" "$source" "$build" <<'PY'
import json, os, sys
db, source, build = sys.argv[1:]
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(source + "/") and not path.startswith(build + "/"):
        seen.add(path)
print("\n".join(sorted(seen)))
PY
)
[ ${#files[@]} -gt 0 ] || { echo "no sources of $source in $db" >&2; exit 1; }

# Our headers are checked too, through the sources that include them; the system's are not.
headers="^$source/(base|modem|service|settings|receiver|forms|kavosms|kavosmsd|porttest|launcher|tools|tests|fuzz|bench)/"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
"$tidy" -p "$build" -j "$(nproc)" -quiet -header-filter="$headers" "${files[@]}" >"$out" 2>&1 || status=$?
sed -i 's/\x1b\[[0-9;]*m//g' "$out"  # its colours, for the test log
# Findings are warnings (and errors: a source clang cannot read); clang-tidy's own count
# lines ("N warnings generated") are not.
if grep -E '(warning|error): ' "$out" >/dev/null || [ "$status" -ne 0 ]; then
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$out" >&2 || true
  echo "clang-tidy: findings in the tree (status $status)" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} sources clean"
