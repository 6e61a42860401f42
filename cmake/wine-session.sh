#!/usr/bin/env bash
# Starts, ends, or looks for the Wine session of a prefix: the one way the
# tests and the package check run Wine. A session's server is found by the
# folder it works in, which Wine names after the prefix's device and inode,
# so that no other prefix's session is touched.
#
#   wine-session.sh start PREFIX [PID]
#                                   ends what an interrupted run left, then
#                                   starts the server and Wine's services,
#                                   making the prefix anew unless a session
#                                   before left it whole, its user's folders
#                                   plain folders; with PID, ends the session
#                                   once that process has gone, as stop
#                                   would, if none has ended it first
#   wine-session.sh stop PREFIX     ends the session, waits until its server
#                                   has gone (it saves the prefix on its way
#                                   out) and every Wine process of the prefix
#                                   with it, marks a prefix made in it whole,
#                                   then removes the folder that Wine made
#                                   for the session under TMPDIR; fails,
#                                   naming them, where Wine processes of the
#                                   prefix outlived its server
#   wine-session.sh running PREFIX  prints the session's server's pid, and
#                                   exits 0, while it runs; exits 1, saying
#                                   how it ended, once it has gone
#   wine-session.sh restart PREFIX  where the session's server crashed,
#                                   starts the session again, watching what
#                                   it watched, once for all the clients
#                                   that ask; exits 1 where the server ended
#                                   in any other way
#
# The server runs as the child of a keeper of the session's, which writes
# its pid and start time, which no later process can share, its own, and
# those of the process it watches, to PREFIX/.hello-session, and how the
# server ended to the session's log,
# PREFIX/.hello-session.log, with the errors of Wine's own that the server
# and the services say.
#
# WINE and WINESERVER name the programs to run (default: wine and wineserver
# on PATH). The first Wine process of a session starts the server and Wine's
# services, which inherit its standard streams and live as long as the
# session: started by a test, they would hold its pipe or terminal open, and
# whoever reads it to its end would wait for the whole session.
set -uo pipefail
usage="usage: wine-session.sh start PREFIX [PID] | stop PREFIX | running PREFIX | restart PREFIX"
[ $# -eq 2 ] || { [ $# -eq 3 ] && [ "$1" = start ]; } || { echo "$usage" >&2; exit 2; }
what=$1 prefix=$2 watched=${3:-}
[ -n "$prefix" ] || { echo "$usage" >&2; exit 2; }
wine=${WINE:-wine}
wineserver=${WINESERVER:-wineserver}

# fields PID: the fields of the process's stat after its command's closing
# parenthesis, its state first; fails once it has gone.
fields() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  echo "${stat##*) }"
}

# started PID: when the process PID started, in ticks since boot, or
# nothing once it has gone: with its pid, what no later process can share.
started() {
  local stat
  stat=$(fields "$1") || return 1
  # The state, then field 22 of stat, the 20th of these. One that has
  # ended, even one not yet reaped, has gone.
  # shellcheck disable=SC2086 # split into its fields
  set -- $stat
  [ "$1" != Z ] || return 1
  echo "${20}"
}

# state PID: the process's state and the kernel call it waits in.
state() {
  local stat
  stat=$(fields "$1") || { echo gone; return; }
  echo "${stat%% *}, in $(cat "/proc/$1/wchan" 2>/dev/null || echo '?')"
}

# alive PID STARTED: whether the process that started at STARTED as PID runs.
alive() { [ "$(started "$1")" = "$2" ]; }

# The Wine processes of the prefix, a line each, "PID STARTED COMMAND": each
# runs a program of Wine's, whose environment names the prefix.
wine_processes() {
  local environ pid exe since command
  # One grep over every process's environment, then a look at the few found.
  while IFS= read -r environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case ${exe##*/} in wine*) ;; *) continue ;; esac
    since=$(started "$pid") || continue
    command=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)
    # Wine pads a program's command line with blanks.
    echo "$pid $since ${command%"${command##*[! ]}"}"
  done < <(grep -lzxF "WINEPREFIX=$prefix" /proc/[0-9]*/environ 2>/dev/null)
}

# session: the session's server's pid, while the server that the keeper
# started runs; fails once it has gone, or where no session was started.
session() {
  local pid since
  read -r pid since _ 2>/dev/null <"$prefix/.hello-session" || return 1
  alive "$pid" "$since" && echo "$pid"
}

# gone: what the session's log says of how its server ended; each session
# has a log of its own.
gone() {
  grep -E "^wine-session: the server|crashed" "$prefix/.hello-session.log" 2>/dev/null | tail -n 2
}

# crashed: whether the session's server died of its own fault, as Wine 8.0's
# server now and then does under load, taking every client with it.
crashed() {
  ended | grep -qE "crashed|killed by signal [0-9]+ \((SEGV|BUS|ABRT|ILL|FPE)\)"
}

# await_keeper [said]: waits, up to 5 s, while the session's keeper runs;
# with "said", only until it has said how the server ended, which it does
# a moment after the server has gone (longer where the server leaves a
# core), and then ends.
await_keeper() {
  local keeper="" keeper_since=""
  read -r _ _ keeper keeper_since _ 2>/dev/null <"$prefix/.hello-session"
  for _ in $(seq 50); do
    [ -n "$keeper" ] && [ "$keeper" != "$BASHPID" ] && alive "$keeper" "$keeper_since" || return 0
    [ "${1:-}" != said ] || ! grep -q "^wine-session: the server" "$prefix/.hello-session.log" 2>/dev/null \
      || return 0
    sleep 0.1
  done
}

# ended: what the session's log says of how its server ended, once its
# keeper has said so.
ended() {
  await_keeper said
  gone
}

# server_folder: the folder that the prefix's server works in, named after
# the prefix's device and inode, within the one Wine makes under TMPDIR.
server_folder() {
  echo "server-$(stat -c %D "$prefix")-$(printf %x "$(stat -c %i "$prefix")")"
}

# The pid of any server of the prefix, which works in its own folder; a server
# that has ended, even one not yet reaped, has none.
server() {
  [ -d "$prefix" ] || return 1
  local found
  found=$(find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "*/$(server_folder)" 2>/dev/null | head -n1)
  [ -n "$found" ] || return 1
  found=${found#/proc/}
  echo "${found%/cwd}"
}

stop() {
  local status=0 pid since left told=yes own="" own_since="" patience=50
  read -r own own_since _ 2>/dev/null <"$prefix/.hello-session"
  # A server that ended before it was told to (one that crashed) took the
  # prefix's last changes with it, and left its clients waiting for ever.
  if [ -n "$own" ] && ! alive "$own" "$own_since"; then
    echo "wine-session: the session's server of $prefix had gone before it was told to end: $(ended)" >&2
    status=1
  fi
  # wineserver -k ends the server and every client of it. As -w would, it
  # returns before the server has saved the prefix, so nothing may remove
  # or mark it until the process itself has gone.
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || told=no
  # Any other server of the prefix, one that this TMPDIR does not lead to
  # (an interrupted run's, or one that a client started beside the
  # session's), is told by its pid; it saves the prefix on SIGTERM too, but
  # leaves its clients, which are ended below.
  for _ in $(seq 300); do
    pid=$(server) || break
    if [ $told = no ] || [ "$pid" != "$own" ] || ! alive "$own" "$own_since"; then
      kill -TERM "$pid" 2>/dev/null
      patience=5
    fi
    told=yes
    sleep 0.1
  done
  if pid=$(server); then
    echo "wine-session: the Wine server of $prefix (pid $pid) still runs 30 s after it was told to end" >&2
    return 1
  fi
  # A Wine process ends with its server. One that outlives it was another
  # server's, one that a client started beside the session's, or waits on
  # one that crashed: either way the session came apart, and nothing of it
  # may run on. Only a server that -k ended takes its clients with it, and
  # they may take a while under load.
  [ $status = 0 ] || patience=5
  for _ in $(seq "$patience"); do
    left=$(wine_processes)
    [ -n "$left" ] || break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "wine-session: Wine processes of $prefix outlived its server, and were ended:" >&2
    # Each with its state and what it waits in, for whoever finds out why.
    while read -r pid since command; do
      echo "  pid $pid ($(state "$pid")): $command" >&2
      ! alive "$pid" "$since" || kill -KILL "$pid" 2>/dev/null
    done <<<"$left"
    status=1
  fi
  # Its keeper ends once it has said how the server ended.
  await_keeper
  rm -f "$prefix/.hello-session"
  # Only a session that held marks the prefix it made whole.
  if [ $status = 0 ] && [ -e "$prefix/.hello-prefix-made" ]; then
    mv "$prefix/.hello-prefix-made" "$prefix/.hello-prefix-ready" || return 1
  fi
  # Wine keeps the session's socket in a folder of its own under TMPDIR,
  # named in the prefix, and leaves it when the session ends.
  local name folder
  name=$(cat "$prefix/wineserver" 2>/dev/null) || return $status
  folder=${TMPDIR:-/tmp}/$name
  if [[ $name =~ ^wine-[A-Za-z0-9]+$ ]] && [ -d "$folder" ] && [ ! -L "$folder" ] &&
     [ -O "$folder" ]; then
    rm -rf "$folder" || return 1
  fi
  return $status
}

# keep PID SINCE: the session's keeper. Runs the server in the foreground,
# as its child, writes who each is to PREFIX/.hello-session and, once the
# server has ended, how to the session's log. With PID, the process that
# started at SINCE, it ends the session once that process has gone, as
# stop would: an interrupted ctest runs no cleanup fixture, and a session
# left would run on for five minutes. On /dev/null, so that it holds no
# one's streams.
keep() {
  local log=$prefix/.hello-session.log server since code self
  # Stays up to five minutes after its last client; stop ends it sooner.
  WINEPREFIX=$prefix "$wineserver" -f -p300 </dev/null >>"$log" 2>&1 &
  server=$!
  since=$(started "$server") || since=gone
  # Its own pid, taken here: within $(...), BASHPID is the subshell's.
  self=$BASHPID
  echo "$server $since $self $(started "$self") $1 $2" >"$prefix/.hello-session.new" &&
    mv "$prefix/.hello-session.new" "$prefix/.hello-session"
  while alive "$server" "$since"; do
    if [ -n "$1" ] && ! alive "$1" "$2"; then
      stop
      break
    fi
    sleep 0.2
  done
  wait "$server"
  code=$?
  if [ $code -gt 128 ]; then
    code="was killed by signal $((code - 128)) ($(kill -l $((code - 128))))"
  else
    code="exited with status $code"
  fi
  echo "wine-session: the server (pid $server) $code, $(date '+%F %T')" >>"$log"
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

# failed WHY: says why the session could not start, and ends what of it did.
failed() {
  echo "wine-session: $1" >&2
  stop 2>/dev/null
}

start() {
  # A session that an interrupted run left behind would keep its own ways.
  stop 2>/dev/null
  # A prefix that no session finished (an interrupt came while it was made)
  # lacks what the rest of its making would have put there: it is made
  # anew, never reused.
  local made=no log=$prefix/.hello-session.log since="" socket
  if [ ! -f "$prefix/.hello-prefix-ready" ] || [ ! -f "$prefix/system.reg" ]; then
    rm -rf "$prefix" || { echo "wine-session: could not remove the half-made $prefix" >&2; return 1; }
    made=yes
  fi
  mkdir -p "$prefix" || return 1
  if [ -n "$watched" ]; then
    since=$(started "$watched") || { echo "wine-session: no process $watched to watch" >&2; return 1; }
  fi
  # Wine's own errors, the server's and its services', which live as long
  # as the session, go to the session's log, whatever WINEDEBUG the caller
  # gives: a file, not a pipe, which they would hold open. What wineboot
  # says as it makes a prefix (with no 32-bit Wine, that it cannot open
  # syswow64's rundll32.exe) matters only when that fails.
  echo "wine-session: started $(date '+%F %T'), TMPDIR=${TMPDIR:-}" >"$log"
  rm -f "$prefix/.hello-session"
  # None of the session's processes holds the lock that a restart takes.
  keep "$watched" "$since" </dev/null >/dev/null 2>&1 9>&- &
  # The server is ready once its socket is there; a client before it would
  # start a server of its own.
  socket=${TMPDIR:-/tmp}/NAME/$(server_folder)/socket
  for _ in $(seq 600); do
    if [ -f "$prefix/.hello-session" ]; then
      session >/dev/null || { failed "the server of $prefix ended as it started: $(gone)"; return 1; }
      [ ! -S "${socket/NAME/$(cat "$prefix/wineserver" 2>/dev/null)}" ] || break
    fi
    sleep 0.1
  done
  [ -S "${socket/NAME/$(cat "$prefix/wineserver" 2>/dev/null)}" ] ||
    { failed "no server of $prefix within 60 s: $(gone)"; return 1; }
  if [ $made = no ]; then
    WINEPREFIX=$prefix WINEDEBUG=err+all "$wine" wineboot </dev/null >>"$log" 2>&1 9>&-
  elif ! WINEPREFIX=$prefix WINEDEBUG=err+all "$wine" wineboot --init </dev/null >>"$log" 2>&1 9>&-; then
    failed "wineboot --init failed in $prefix; its log, $log, says:
$(cat "$log")"
    return 1
  fi
  sandbox || { failed "could not make the user's folders plain folders in $prefix"; return 1; }
  [ $made = no ] || : >"$prefix/.hello-prefix-made"
}

# restart: starts again a session whose server crashed, under a lock, so
# that of the clients that each saw it go, the first starts it and the
# rest find it running. The crash is kept for stop to say.
restart() {
  local since how
  exec 9>>"$prefix/.hello-session.lock" && flock 9 || return 1
  session >/dev/null && return 0
  crashed || return 1
  read -r _ _ _ _ watched since _ 2>/dev/null <"$prefix/.hello-session"
  how=$(ended | paste -sd " " -)
  stop 2>/dev/null
  echo "$how" >>"$prefix/.hello-session.crashes"
  # Watching what the session before watched, where it still runs.
  [ -n "$watched" ] && alive "$watched" "$since" || watched=""
  start
}

case $what in
  start)
    # What crashed in a session that no stop ended is no news of this one.
    rm -f "$prefix/.hello-session.crashes"
    start ;;
  stop)
    stop
    status=$?
    if [ -s "$prefix/.hello-session.crashes" ]; then
      echo "wine-session: the session's server of $prefix crashed, and the session was started again:" >&2
      sed 's/^/  /' "$prefix/.hello-session.crashes" >&2
    fi
    rm -f "$prefix/.hello-session.crashes"
    exit $status ;;
  restart) restart ;;
  running)
    session && exit 0
    echo "wine-session: no server of the session of $prefix runs: $(ended)" >&2
    exit 1 ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
