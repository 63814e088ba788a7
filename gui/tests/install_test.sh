#!/usr/bin/env bash
# Installs the programs as users get them (component "stallwick") into a scratch DESTDIR,
# checks the tree and the desktop entry, and starts the installed programs: stallwick-cli
# --version, and stallwick offscreen on a demo lab until it has read the lab once.
#   install_test.sh BUILD_DIR PREFIX RDP_MODULE_DIR VERSION
set -euo pipefail

build=$1
prefix=$2
rdp_dir=$3
program_version=$4
scratch=$(mktemp -d)
app_pid=
cleanup() {
    if [ -n "$app_pid" ]; then
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "install_test: $*" >&2
    exit 1
}

root=$scratch/root
DESTDIR=$root cmake --install "$build" --component stallwick >"$scratch/install.log" || {
    cat "$scratch/install.log" >&2
    fail "cmake --install failed"
}

# The tree: the two programs, the RDP module where the programs look for it, the desktop
# entry and the icon in the icon theme; nothing else.
expected=$(printf '%s\n' \
    "$prefix/bin/stallwick" \
    "$prefix/bin/stallwick-cli" \
    "$rdp_dir/stallwick-rdp.so" \
    "$prefix/share/applications/org.stallwick.Stallwick.desktop" \
    "$prefix/share/icons/hicolor/scalable/apps/org.stallwick.Stallwick.svg" | sort)
found=$(cd "$root" && find . -type f | sed 's|^\.||' | sort)
[ "$found" = "$expected" ] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$found") || true)"
for program in stallwick stallwick-cli; do
    [ -x "$root$prefix/bin/$program" ] || fail "$program is not executable"
done

# The desktop entry is valid and names the installed program and icon.
entry=$root$prefix/share/applications/org.stallwick.Stallwick.desktop
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "desktop-file-validate refused the desktop entry"
else
    echo "install_test: desktop-file-validate is missing (desktop-file-utils); the entry is not validated" >&2
fi
grep -qx 'Exec=stallwick' "$entry" || fail "the desktop entry does not start stallwick"
grep -qx 'Icon=org.stallwick.Stallwick' "$entry" || fail "the desktop entry names another icon"
grep -q '<svg' "$root$prefix/share/icons/hicolor/scalable/apps/org.stallwick.Stallwick.svg" || fail "the icon is no SVG picture"

version=$("$root$prefix/bin/stallwick-cli" --version)
[ "$version" = "stallwick-cli $program_version" ] || fail "stallwick-cli --version said: $version"

# The desktop program on a demo lab signed in at start: it has read the lab once its first
# readings are in the readings database.
command -v sqlite3 >/dev/null || fail "sqlite3 is missing"
mkdir -p "$scratch/config" "$scratch/data" "$scratch/home/.config/Stallwick"
cat >"$scratch/config/connections.toml" <<'TOML'
[[connection]]
name = "lab"
provider = "mock"
host = "demo"
port = 0
user = ""
read_only = false
TOML
printf '[session]\nconnected=lab\n' >"$scratch/home/.config/Stallwick/stallwick.conf"
HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/.config XDG_DATA_HOME=$scratch/home/.local/share \
    STALLWICK_CONFIG_DIR=$scratch/config STALLWICK_DATA_DIR=$scratch/data QT_QPA_PLATFORM=offscreen \
    "$root$prefix/bin/stallwick" >"$scratch/program.log" 2>&1 &
app_pid=$!
samples=0
for _ in $(seq 1200); do
    kill -0 "$app_pid" 2>/dev/null || {
        cat "$scratch/program.log" >&2
        fail "the installed stallwick ended early"
    }
    samples=$(sqlite3 "file:$scratch/data/metrics.db?mode=ro" 'select count(*) from samples' 2>/dev/null || echo 0)
    [ "${samples:-0}" -gt 0 ] && break
    sleep 0.1
done
[ "${samples:-0}" -gt 0 ] || {
    cat "$scratch/program.log" >&2
    fail "the installed stallwick did not read the demo lab within two minutes"
}
echo "install_test: installed and started ($samples readings of the demo lab)"
