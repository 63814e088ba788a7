#!/usr/bin/env bash
# Builds record_rdp.cpp and records a session of freerdp-shadow-cli on an Xvfb desktop whose
# background changes meanwhile into fuzz/corpus/rdp_console/NAME.
#   fuzz/seeds/record_rdp.sh NAME [DISPLAY]     (freerdp2-dev, freerdp2-shadow-x11, xvfb, x11-xserver-utils)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
name=${1:?usage: record_rdp.sh NAME [DISPLAY]}
display=${2:-81}
port=$((13400 + display))
scratch=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT
g++ -std=c++17 -O1 -o "$scratch/record_rdp" "$here/record_rdp.cpp" $(pkg-config --cflags --libs freerdp2 winpr2)
winpr-hash -u tester -p 'Passw0rd!' -f sam > "$scratch/SAM"
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp 2>/dev/null & pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
XDG_CONFIG_HOME=$scratch DISPLAY=":$display" freerdp-shadow-cli "/port:$port" /bind-address:127.0.0.1 \
    "/sam-file:$scratch/SAM" +auth /sec:nla >"$scratch/shadow.log" 2>&1 & pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
( sleep 2
  for background in "-solid steelblue -cursor_name watch" "-mod 8 8 -fg gold -bg navy -cursor_name hand2" \
      "-grey -cursor_name xterm" "-solid black -cursor_name crosshair" "-mod 3 5 -cursor_name left_ptr"; do
      DISPLAY=":$display" xsetroot $background; sleep 0.7
  done ) & pids+=($!)
HOME=$scratch "$scratch/record_rdp" 127.0.0.1 "$port" tester 'Passw0rd!' 7 "$here/../corpus/rdp_console/$name"
