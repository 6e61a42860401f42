#!/usr/bin/env bash
# Runs a command with a terminal of its own, as a user's console window would
# be: Wine gives a program started on one a console, which a pipe never
# gets. What the command prints comes back as plain bytes, and so does its
# exit status. Under WINEPREFIX's session, it ends the command, saying so,
# once that session's server has gone: a Wine program whose server is gone
# waits for ever.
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
# redirection takes hold goes to the terminal, whose copy is kept.
session=$(dirname "$0")/../../cmake/wine-session.sh
watching=no
[ -z "${WINEPREFIX:-}" ] || [ ! -f "$WINEPREFIX/.hello-session" ] || watching=yes
started=$(date +%s%N)
SHELL=/bin/bash script -qec "$(printf '%q ' "$@") >$(printf '%q' "$report") 2>&1" /dev/null \
  </dev/null >"$shown" 2>"$said" &
child=$!
ended=
while [ $watching = yes ] && [ -n "$(jobs -rp)" ]; do
  if ! ended=$(bash "$session" running "$WINEPREFIX" 2>&1 >/dev/null); then
    kill -KILL "$child" 2>/dev/null
    break
  fi
  ended=
  sleep 0.5
done
# Without the shell's own word on a command it was told to kill.
wait "$child" 2>/dev/null
status=$?
cat "$report"
if [ -n "$ended" ]; then
  echo "on-console: ended, as the Wine session's server had gone: $ended"
  exit 1
fi
# A failure says how it ended, whatever the command printed first: a
# runner, a Wine or a terminal that dies silently shows.
if [ $status -ne 0 ] && [ $status -ne 77 ]; then
  # In milliseconds, with a point whatever the language: nanoseconds from date.
  ms=$((($(date +%s%N) - started) / 1000000))
  echo "on-console: status $status after $((ms / 1000)).$(printf '%03d' $((ms % 1000))) s"
  echo "on-console: script said: \"$(tr '\r\n' '  ' <"$said")\""
  echo "on-console: the terminal showed: \"$(tr '\r\n' '  ' <"$shown")\""
fi
exit $status
