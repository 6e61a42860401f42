#!/usr/bin/env bash
# Runs a command with a terminal of its own, as a user's console window would
# be: Wine gives a program started on one a console, which a pipe never
# gets. What the command prints comes back as plain bytes, and so does its
# exit status.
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

# attempt: runs the command once on a terminal, leaving its status in
# $status and, where it ended before it printed anything, the evidence in
# $evidence. Every path stays whole, whatever TMPDIR holds: each word is
# quoted, by bash's printf %q, for the shell that script starts, which is
# therefore bash, whatever the caller's SHELL. What that shell says before
# its own redirection takes hold goes to the terminal, whose copy is kept.
attempt() {
  local started ms
  started=$(date +%s%N)
  SHELL=/bin/bash script -qec "$(printf '%q ' "$@") >$(printf '%q' "$report") 2>&1" /dev/null \
    </dev/null >"$shown" 2>"$said"
  status=$?
  evidence=
  if [ $status -ne 0 ] && [ $status -ne 77 ] && [ ! -s "$report" ]; then
    # In milliseconds, with a point whatever the language: nanoseconds from date.
    ms=$((($(date +%s%N) - started) / 1000000))
    evidence="ended with status $status after $((ms / 1000)).$(printf '%03d' $((ms % 1000))) s,"
    evidence+=" before it printed anything; script said: \"$(tr '\r\n' '  ' <"$said")\";"
    evidence+=" the terminal showed: \"$(tr '\r\n' '  ' <"$shown")\""
  fi
}

attempt "$@"
# Seen under load, rarely, and so far only where script started /bin/sh:
# the command ends at once with status 1, having printed nothing, which
# the runner never does (it names itself first, or says why it cannot
# run). That says nothing of the program, so it is tried once more, and
# what the first attempt left is said all the same.
if [ -n "$evidence" ]; then
  first=$evidence
  attempt "$@"
  echo "on-console: the first attempt $first; tried once more"
fi
cat "$report"
[ -z "$evidence" ] || echo "on-console: $evidence"
exit $status
