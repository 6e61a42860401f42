#!/usr/bin/env bash
# Runs a command with a terminal of its own, as a user's console window would
# be: Wine gives a program started on one a console, which a pipe never
# gets. What the command prints comes back as plain bytes, and so does its
# exit status. Under WINEPREFIX's session, it ends the command, saying so,
# once that session's server has gone, and runs it again where the server
# crashed, as on-wine.sh does.
#
#   on-console.sh COMMAND [ARG...]
set -uo pipefail
# Where HELLO_SCRATCH names a folder, there (the build tree's scratch, which
# the next run empties), else in the folder it runs in; never TMPDIR, which
# no run empties: a test that ctest kills leaves nothing for good.
dir=${HELLO_SCRATCH:-$PWD}
report=$(mktemp -p "$dir" .on-console-XXXXXXXX) || exit 1
said=$(mktemp -p "$dir" .on-console-XXXXXXXX) || exit 1
shown=$(mktemp -p "$dir" .on-console-XXXXXXXX) || exit 1
trap 'rm -f "$report" "$said" "$shown"' EXIT

# Every path stays whole, whatever TMPDIR holds: each word is quoted, by
# bash's printf %q, for the shell that script starts, which is therefore
# bash, whatever the caller's SHELL. What that shell says before its own
# redirection takes hold goes to the terminal, whose copy is kept. Under
# WINEPREFIX's session, on-wine.sh watches it.
started=$(date +%s%N)
SHELL=/bin/bash bash "$(dirname "$0")/../on-wine.sh" \
  script -qec "$(printf '%q ' "$@") >$(printf '%q' "$report") 2>&1" /dev/null \
  </dev/null >"$shown" 2>"$said"
status=$?
cat "$report"
# What the session did, on the command's own output.
grep '^on-wine: ' "$said"
! grep -q '^on-wine: ended' "$said" || exit 1
# A failure says how it ended, whatever the command printed first: a
# runner, a Wine or a terminal that dies silently shows.
if [ $status -ne 0 ] && [ $status -ne 77 ]; then
  # In milliseconds, with a point whatever the language: nanoseconds from date.
  ms=$((($(date +%s%N) - started) / 1000000))
  echo "on-console: status $status after $((ms / 1000)).$(printf '%03d' $((ms % 1000))) s"
  echo "on-console: script said: \"$(grep -v '^on-wine: ' "$said" | tr '\r\n' '  ')\""
  echo "on-console: the terminal showed: \"$(tr '\r\n' '  ' <"$shown")\""
fi
exit $status
