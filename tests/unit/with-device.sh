#!/usr/bin/env bash
# Runs a command with a character device that is no terminal it is on: the
# raw far side of a pseudo-terminal of its own. HELLO_DEVICE names the device
# and HELLO_DEVICE_CAPTURE a file that holds every byte written to it, both
# as Wine shows the host's files (Z:\...).
#
#   with-device.sh COMMAND [ARG...]
set -uo pipefail
# In the folder it runs in, the build tree, not TMPDIR, so that a test that
# ctest kills leaves nothing there.
dir=$(mktemp -d -p "$PWD" .with-device-XXXXXXXX) || exit 1
reader=
trap '[ -z "$reader" ] || kill "$reader" 2>/dev/null; wait; rm -rf "$dir"' EXIT
# The path stays whole, whatever TMPDIR holds: quoted by bash's printf %q
# for the shell that script starts, which is therefore bash, whatever the
# caller's SHELL.
SHELL=/bin/bash script -qfec "stty raw -echo && tty >$(printf '%q' "$dir/tty") && exec sleep 600" /dev/null \
  </dev/null >"$dir/capture" 2>"$dir/said" &
reader=$!
for _ in $(seq 200); do
  [ -s "$dir/tty" ] && break
  sleep 0.05
done
if [ ! -s "$dir/tty" ]; then
  echo "with-device: no pseudo-terminal in 10 s; script said: $(cat "$dir/said")"
  exit 1
fi
windows() { printf 'Z:%s' "$1" | tr / '\\'; }
HELLO_DEVICE=$(windows "$(cat "$dir/tty")") HELLO_DEVICE_CAPTURE=$(windows "$dir/capture") "$@"
