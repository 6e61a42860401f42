#!/usr/bin/env bash
# Runs a command with a terminal of its own, as a user's console window would
# be: Wine gives a program started on one a console, which a pipe never
# gets. What the command prints comes back as plain bytes, and so does its
# exit status.
#
#   on-console.sh COMMAND [ARG...]
set -uo pipefail
# In the folder it runs in, the build tree, not TMPDIR: a test that ctest
# kills, as it does those of an interrupted run, leaves nothing there.
report=$(mktemp -p "$PWD" .on-console-XXXXXXXX) || exit 1
said=$(mktemp -p "$PWD" .on-console-XXXXXXXX) || exit 1
trap 'rm -f "$report" "$said"' EXIT
# Every path stays whole, whatever TMPDIR holds: each word quoted for the
# shell that script starts.
script -qec "$(printf '%q ' "$@") >$(printf '%q' "$report") 2>&1" /dev/null </dev/null >/dev/null \
  2>"$said"
status=$?
cat "$report"
if [ $status -ne 0 ] && [ $status -ne 77 ] && [ ! -s "$report" ]; then
  echo "on-console: ended with status $status before it printed anything; script said: $(cat "$said")"
fi
exit $status
