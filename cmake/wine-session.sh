#!/usr/bin/env bash
# Starts, ends, or looks for the Wine session of a prefix: the one way the
# tests and the package check run Wine. A session's server is found by the
# folder it works in, which Wine names after the prefix's device and inode,
# so that no other prefix's session is touched.
#
#   wine-session.sh start PREFIX [PID]
#                                   ends what an interrupted run left, then
#                                   starts the server and Wine's services on
#                                   /dev/null, making the prefix first unless
#                                   a session before left it whole, its
#                                   user's folders plain folders; with PID,
#                                   ends the session once PID has gone, as
#                                   stop would, if none has ended it first
#   wine-session.sh stop PREFIX     ends the session, waits until its server
#                                   has gone (it saves the prefix on its way
#                                   out), marks a prefix made in it whole,
#                                   then removes the folder that Wine made
#                                   for the session under TMPDIR
#   wine-session.sh running PREFIX  prints the server's pid, and exits 0,
#                                   while one runs; exits 1 when none does
#
# WINE and WINESERVER name the programs to run (default: wine and wineserver
# on PATH). The first Wine process of a session starts the server and Wine's
# services, which inherit its standard streams and live as long as the
# session: started by a test, they would hold its pipe or terminal open, and
# whoever reads it to its end would wait for the whole session.
set -uo pipefail
usage="usage: wine-session.sh start PREFIX [PID] | stop PREFIX | running PREFIX"
[ $# -eq 2 ] || { [ $# -eq 3 ] && [ "$1" = start ]; } || { echo "$usage" >&2; exit 2; }
what=$1 prefix=$2 watched=${3:-}
wine=${WINE:-wine}
wineserver=${WINESERVER:-wineserver}

# The pid of the prefix's server, which works in its own folder; a server
# that has ended, even one not yet reaped, has none.
server() {
  [ -d "$prefix" ] || return 1
  local folder found
  folder=server-$(stat -c %D "$prefix")-$(printf %x "$(stat -c %i "$prefix")")
  found=$(find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "*/$folder" 2>/dev/null | head -n1)
  [ -n "$found" ] || return 1
  found=${found#/proc/}
  echo "${found%/cwd}"
}

stop() {
  # wineserver -w returns before the server has saved the prefix, so
  # nothing may remove or mark it until the process itself has gone.
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null
  # A server that this TMPDIR does not lead to (one an interrupted run left)
  # is told by its pid; it saves the prefix on SIGTERM too.
  local tries pid
  for tries in $(seq 300); do
    pid=$(server) || break
    [ "$tries" != 30 ] || kill -TERM "$pid" 2>/dev/null
    sleep 0.1
  done
  if pid=$(server); then
    echo "wine-session: the Wine server of $prefix (pid $pid) still runs 30 s after it was told to end" >&2
    return 1
  fi
  [ ! -e "$prefix/.hello-prefix-made" ] ||
    mv "$prefix/.hello-prefix-made" "$prefix/.hello-prefix-ready" || return 1
  # Wine keeps the session's socket in a folder of its own under TMPDIR,
  # named in the prefix, and leaves it when the session ends.
  local name folder
  name=$(cat "$prefix/wineserver" 2>/dev/null) || return 0
  folder=${TMPDIR:-/tmp}/$name
  if [[ $name =~ ^wine-[A-Za-z0-9]+$ ]] && [ -d "$folder" ] && [ ! -L "$folder" ] &&
     [ -O "$folder" ]; then
    rm -rf "$folder" || return 1
  fi
}

# watch PID: once PID has gone, ends the session that runs now, unless it
# has ended first: an interrupted ctest runs no cleanup fixture, and a
# session left would run on for five minutes. Detached, and on /dev/null,
# so that it holds no one's streams.
watch() {
  local session
  session=$(server) || return 0
  (
    while kill -0 "$1" 2>/dev/null; do
      [ "$(server)" = "$session" ] || exit 0
      sleep 1
    done
    [ "$(server)" != "$session" ] || stop
  ) </dev/null >/dev/null 2>&1 &
}

# Wine links the user's folders of a prefix it makes (Desktop, Documents,
# Templates, ...) to the home: what a row, or Wine, wrote there would land
# in the contributor's home. Each link that leads out of the prefix becomes
# a plain folder inside it, as winetricks sandbox makes them, before any
# test runs; at each start, as an update of the prefix by wineboot would
# link them again.
sandbox() {
  local link target inside
  inside=$(readlink -f "$prefix") || return 1
  while IFS= read -r -d '' link; do
    target=$(readlink -f "$link")
    case $target in
      "$inside"/*) ;;
      *) rm -f "$link" && mkdir "$link" || return 1 ;;
    esac
  done < <(find "$prefix/drive_c/users" -type l -print0)
}

start() {
  # A session that an interrupted run left behind would keep its own ways.
  stop 2>/dev/null
  mkdir -p "$prefix" || return 1
  # Stays up to five minutes after its last client; stop ends it sooner.
  WINEPREFIX=$prefix "$wineserver" -p300 </dev/null >/dev/null 2>&1 ||
    { echo "wine-session: wineserver -p300 failed in $prefix" >&2; return 1; }
  if [ -f "$prefix/.hello-prefix-ready" ] && [ -f "$prefix/system.reg" ]; then
    WINEPREFIX=$prefix "$wine" wineboot </dev/null >/dev/null 2>&1
    sandbox || { echo "wine-session: could not make the user's folders plain folders in $prefix" >&2; return 1; }
    [ -z "$watched" ] || watch "$watched"
    return 0
  fi
  # What wineboot says as it makes a prefix (with no 32-bit Wine, that it
  # cannot open syswow64's rundll32.exe) matters only when it fails. A file,
  # not a pipe, which the services it starts would hold open.
  rm -f "$prefix/.hello-prefix-ready"
  local log=$prefix/.hello-wineboot.log
  if ! WINEPREFIX=$prefix "$wine" wineboot --init </dev/null >"$log" 2>&1; then
    echo "wine-session: wineboot --init failed in $prefix:" >&2
    cat "$log" >&2
    return 1
  fi
  rm -f "$log"
  sandbox || { echo "wine-session: could not make the user's folders plain folders in $prefix" >&2; return 1; }
  : >"$prefix/.hello-prefix-made"
  [ -z "$watched" ] || watch "$watched"
}

case $what in
  start) start ;;
  stop) stop ;;
  running) server ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
