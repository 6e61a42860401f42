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
