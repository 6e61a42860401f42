#!/usr/bin/env bash
# Runs a command of Wine's under WINEPREFIX's session, and ends it, saying
# so, once the session's server has gone: a Wine program whose server is
# gone waits for ever. Where the server crashed (Wine 8.0's server now and
# then uses a console's host after freeing it, under load, and every client
# goes with it), the session starts again and the command runs once more,
# saying so; the session's end says it too. Without a session, it runs the
# command as it is.
#
#   on-wine.sh COMMAND [ARG...]
#
# What it says goes to standard error, on lines that begin "on-wine: ".
set -uo pipefail
session=$(dirname "$0")/../cmake/wine-session.sh

# look: whether the session's server runs; once it has gone, ended says how.
look() {
  ended=$(bash "$session" running "$WINEPREFIX" 2>&1 >/dev/null) && ended=""
}

for attempt in 1 2; do
  # Never while a session starts again: a client meanwhile would start a
  # server of its own.
  [ -z "${WINEPREFIX:-}" ] || [ ! -d "$WINEPREFIX" ] ||
    flock -s "$WINEPREFIX/.hello-session.lock" true
  [ -n "${WINEPREFIX:-}" ] && [ -f "$WINEPREFIX/.hello-session" ] || exec "$@"
  "$@" &
  child=$!
  ended="" looks=0
  # A look at the session every half second; an end seen within a tenth.
  while [ -n "$(jobs -rp)" ]; do
    if [ $((looks++ % 5)) = 0 ] && ! look; then
      kill -KILL "$child" 2>/dev/null
      break
    fi
    sleep 0.1
  done
  # Without the shell's own word on a command it was told to kill.
  wait "$child" 2>/dev/null
  status=$?
  # A client may die of its server's crash rather than wait ("recvmsg:
  # Connection reset by peer"); a command that failed asks, until its
  # server, closing, has gone.
  if [ -z "$ended" ] && [ $status -ne 0 ] && [ $status -ne 77 ]; then
    for _ in 1 2 3; do
      look || break
      sleep 0.1
    done
  fi
  [ -n "$ended" ] || exit $status
  if [ $attempt = 1 ] && bash "$session" restart "$WINEPREFIX" >/dev/null; then
    echo "on-wine: the Wine session's server crashed, and the session was started again; the command runs again: $ended" >&2
    continue
  fi
  echo "on-wine: ended, as the Wine session's server had gone: $ended" >&2
  exit 1
done
