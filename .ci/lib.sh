# shellcheck shell=bash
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
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
: "${ci_name:?name the script before .ci/lib.sh}"
status=0
fail() { echo "$ci_name: $*" >&2; status=1; }
finish() { exit "$status"; }
scratch=$(mktemp -d)
trap 'if declare -F cleanup >/dev/null; then cleanup; fi; rm -rf "$scratch"' EXIT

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

# in_namespace NAMESPACE: prints the processes of the PID namespace
# NAMESPACE (as /proc/PID/ns/pid names it, pid:[N]), one a line.
in_namespace() {
  local pattern=${1//[/\\[}
  pattern=${pattern//]/\\]}
  find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/ns/pid' -lname "$pattern" 2>/dev/null |
    cut -d/ -f3
}
