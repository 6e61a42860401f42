# Sourced first by each .ci script, once it has named itself:
#
#   ci_name=packages
#   . "$(dirname "$0")/lib.sh"
#
# The script then runs from the top of the tree with -u and pipefail (-e is
# its own choice), in a scratch folder of its own, $scratch, which goes when
# it ends; a function cleanup, where the script defines one, runs first.
# fail says what is wrong, under the script's name, and makes it exit 1 at
# its end, through finish.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
status=0
fail() { echo "$ci_name: $*" >&2; status=1; }
finish() { exit "$status"; }
scratch=$(mktemp -d)
trap 'if declare -F cleanup >/dev/null; then cleanup; fi; rm -rf "$scratch"' EXIT

# How a command runs as the first process of a PID and mount namespace of
# its own, whose end takes every process it started with it: an ordinary
# user's inside a user namespace that maps it to itself, so that mode bits
# still stop it.
contain=(unshare --pid --fork --kill-child --mount --mount-proc)
if [ "$(id -u)" != 0 ]; then
  contain=(unshare --user "--map-user=$(id -u)" "--map-group=$(id -g)" "${contain[@]:1}")
fi

# first_child PID: the first process that PID started; of unshare, the
# namespace's first process.
first_child() {
  local pids=()
  read -ra pids <"/proc/$1/task/$1/children" 2>/dev/null
  echo "${pids[0]:-}"
}

# end_contained PID: ends the namespace that unshare, PID, made: its first
# process, whose end takes every other with it; then waits for PID.
end_contained() {
  local init
  init=$(first_child "$1")
  [ -z "$init" ] || kill -KILL "$init" 2>/dev/null
  wait "$1" 2>/dev/null
}

# still LABEL COMMAND...: runs COMMAND, saying every 15 s that LABEL goes
# on, so that no long step falls silent; returns its status.
still() {
  local label=$1 pid code=0 waited=0
  shift
  "$@" &
  pid=$!
  while ! wait_a_while "$pid" 15; do
    waited=$((waited + 15))
    echo "$ci_name: $label, still at it after $waited s"
  done
  wait "$pid" || code=$?
  return $code
}

# wait_a_while PID SECONDS: true once PID has ended, false when SECONDS
# pass first.
wait_a_while() {
  local tenths
  for ((tenths = 0; tenths < $2 * 10; tenths++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$1" 2>/dev/null
}
