#!/usr/bin/env bash
# scripts/tidy-files on a clone of two files compiled as one unit, the second of which uses
# what only the first includes: the unit compiles, the second alone does not and fails the
# check; once it includes what it uses it passes, and its pass is recorded. A finding of the
# checks in the first file is shown in that file.
set -euo pipefail
tidy=${1:?usage: tidy_files_test.sh TIDY-FILES}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clone=$work/clone
build=$clone/build
unit=$build/lib/CMakeFiles/lib.dir/Unity/unity_0_cxx.cxx
mkdir -p "$clone/lib" "$(dirname "$unit")"
cat >"$clone/.clang-tidy" <<'YAML'
Checks: '-*,bugprone-use-after-move'
WarningsAsErrors: '*'
YAML
cat >"$clone/lib/first.cpp" <<'CPP'
#include <string>
#include <utility>
std::string first() { return "first"; }
CPP
cat >"$clone/lib/second.cpp" <<'CPP'
std::string second() { return "second"; }
CPP
printf '#include "%s"\n\n#include "%s"\n' "$clone/lib/first.cpp" "$clone/lib/second.cpp" >"$unit"
cat >"$build/compile_commands.json" <<JSON
[{"directory": "$build", "file": "$unit",
  "command": "c++ -std=gnu++20 -Wall -Werror -o lib/CMakeFiles/lib.dir/Unity/unity_0_cxx.cxx.o -c $unit"}]
JSON
(cd "$build" && c++ -std=gnu++20 -Wall -Werror -fsyntax-only "$unit")

run() {
    "$tidy" --build "$build" --root "$clone" --cache "$work/records" --jobs 2 --header-filter="^$clone/lib/" \
        "$clone/lib/first.cpp" "$clone/lib/second.cpp" >"$work/out" 2>&1
}
expect() {
    grep -qF -- "$1" "$work/out" || { echo "expected \"$1\" in:"; cat "$work/out"; exit 1; }
}

if run; then
    echo "a file that does not compile alone passed:"; cat "$work/out"; exit 1
fi
expect "check-tidy: lib/second.cpp"
expect "[clang-diagnostic-error]"
expect "check-tidy: 2 files, 2 checked, 0 unchanged since they passed"
if grep -qF "check-tidy: lib/first.cpp" "$work/out"; then
    echo "a file that compiles alone failed:"; cat "$work/out"; exit 1
fi

sed -i '1i #include <string>' "$clone/lib/second.cpp"
run || { echo "files that compile alone failed:"; cat "$work/out"; exit 1; }
expect "2 files, 1 checked, 1 unchanged since they passed"
# Both passes are recorded: nothing is checked again while nothing changed.
run
expect "2 files, 0 checked, 2 unchanged since they passed"

# A finding in the first file of the unit is that file's.
cat >>"$clone/lib/first.cpp" <<'CPP'
std::size_t moved(std::string text)
{
    std::string taken = std::move(text);
    return text.size() + taken.size();
}
CPP
if run; then
    echo "a use after move passed:"; cat "$work/out"; exit 1
fi
expect "check-tidy: lib/first.cpp"
expect "first.cpp:7:12: error: 'text' used after it was moved [bugprone-use-after-move"
expect "2 files, 1 checked, 1 unchanged since they passed"
echo "tidy_files_test: passed"
