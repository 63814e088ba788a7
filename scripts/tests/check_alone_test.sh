#!/usr/bin/env bash
# scripts/check-alone on a clone of two files compiled as one unit, the second of which uses
# what only the first includes: the unit compiles, the second alone does not, and once it
# includes what it uses it passes and its pass is recorded.
set -euo pipefail
check=${1:?usage: check_alone_test.sh CHECK-ALONE}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clone=$work/clone
build=$clone/build
unit=$build/lib/CMakeFiles/lib.dir/Unity/unity_0_cxx.cxx
mkdir -p "$clone/lib" "$(dirname "$unit")"
git -C "$clone" init -q
cat >"$clone/lib/first.cpp" <<'CPP'
#include <string>
std::string first() { return "first"; }
CPP
cat >"$clone/lib/second.cpp" <<'CPP'
std::string second() { return "second"; }
CPP
# A test of the lib is no library file, and is left out.
mkdir -p "$clone/lib/tests"
echo 'int broken(' >"$clone/lib/tests/test.cpp"
git -C "$clone" add lib
printf '#include "%s"\n\n#include "%s"\n' "$clone/lib/first.cpp" "$clone/lib/second.cpp" >"$unit"
cat >"$build/compile_commands.json" <<JSON
[{"directory": "$build", "file": "$unit",
  "command": "c++ -std=gnu++20 -Wall -Werror -o lib/CMakeFiles/lib.dir/Unity/unity_0_cxx.cxx.o -c $unit"}]
JSON
(cd "$build" && c++ -std=gnu++20 -Wall -Werror -fsyntax-only "$unit")

run() {
    "$check" --root "$clone" --cache "$work/records" --jobs 2 "$build" >"$work/out" 2>&1
}
expect() {
    grep -qF -- "$1" "$work/out" || { echo "expected \"$1\" in:"; cat "$work/out"; exit 1; }
}

if run; then
    echo "a file that does not compile alone passed:"; cat "$work/out"; exit 1
fi
expect "check-alone: lib/second.cpp"
expect "does not compile on its own:"
expect "does not name a type"
expect "2 files: 1 compiled alone, 0 unchanged since they passed, 1 compiled alone by a build or first in a unit"

# Another build that compiles it alone (as the fuzz targets' build does some) has checked it.
other=$clone/other
mkdir -p "$other"
cat >"$other/compile_commands.json" <<JSON
[{"directory": "$other", "file": "$clone/lib/second.cpp", "command": "c++ -o second.o -c $clone/lib/second.cpp"}]
JSON
"$check" --root "$clone" --cache "$work/records" "$build" "$other" >"$work/out" 2>&1
expect "2 files: 0 compiled alone, 0 unchanged since they passed, 2 compiled alone by a build or first in a unit"

sed -i '1i #include <string>' "$clone/lib/second.cpp"
run || { echo "a file that compiles alone failed:"; cat "$work/out"; exit 1; }
expect "2 files: 1 compiled alone, 0 unchanged"
# Its pass is recorded: not compiled again while nothing changed, and again once it does.
run
expect "2 files: 0 compiled alone, 1 unchanged since they passed"
echo '// a comment changes no preprocessed text' >>"$clone/lib/second.cpp"
run
expect "0 compiled alone, 1 unchanged"
echo 'int more() { return 1; }' >>"$clone/lib/second.cpp"
run
expect "1 compiled alone, 0 unchanged"
echo "check_alone_test: passed"
