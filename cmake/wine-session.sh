#!/usr/bin/env bash
# Ends, or looks for, the Wine session of a prefix. Its server is found by
# the folder it works in, which Wine names after the prefix's device and
# inode, so that no other prefix's session is touched.
#
#   wine-session.sh stop PREFIX     ends the session, waits until its server
#                                   has gone (it saves the prefix on its way
#                                   out), then removes the folder that Wine
#                                   made for the session under TMPDIR
#   wine-session.sh running PREFIX  prints the server's pid, and exits 0,
#                                   while one runs; exits 1 when none does
#
# WINESERVER names the server to ask (default: wineserver on PATH).
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: wine-session.sh stop|running PREFIX" >&2; exit 2; }
what=$1 prefix=$2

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

case $what in
  running) server ;;
  stop)
    # wineserver -w returns before the server has saved the prefix, so
    # nothing may remove or mark it until the process itself has gone.
    WINEPREFIX=$prefix "${WINESERVER:-wineserver}" -k 2>/dev/null
    # A server that this TMPDIR does not lead to (one an interrupted run
    # left) is told by its pid; it saves the prefix on SIGTERM too.
    for tries in $(seq 300); do
      pid=$(server) || break
      [ "$tries" != 30 ] || kill -TERM "$pid" 2>/dev/null
      sleep 0.1
    done
    if pid=$(server); then
      echo "wine-session: the Wine server of $prefix (pid $pid) still runs 30 s after it was told to end" >&2
      exit 1
    fi
    # Wine keeps the session's socket in a folder of its own under TMPDIR,
    # named in the prefix, and leaves it when the session ends.
    name=$(cat "$prefix/wineserver" 2>/dev/null) || exit 0
    folder=${TMPDIR:-/tmp}/$name
    if [[ $name =~ ^wine-[A-Za-z0-9]+$ ]] && [ -d "$folder" ] && [ ! -L "$folder" ] &&
       [ -O "$folder" ]; then
      rm -rf "$folder" || exit 1
    fi
    ;;
  *) echo "usage: wine-session.sh stop|running PREFIX" >&2; exit 2 ;;
esac
