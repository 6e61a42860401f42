#!/usr/bin/env bash
# Runs a Wine command as uid 65534 in that user's own Wine prefix, so that
# refusals are real: Wine keeps a folder's access-control list as mode bits,
# and mode bits stop nothing for root. Exits 77, which ctest counts as a
# skip, where that cannot be done.
#
#   as-nobody.sh PREFIX FILE-TO-READ COMMAND [ARG...]
set -uo pipefail
prefix=$1 file=$2
shift 2
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if ! command -v setpriv >/dev/null; then
  echo "SKIP: no setpriv to run as uid 65534"; exit 77
fi
if [ ! -d "$prefix" ]; then
  echo "SKIP: uid 65534 has no Wine prefix at $prefix"; exit 77
fi
if ! "${as_nobody[@]}" test -r "$file"; then
  echo "SKIP: uid 65534 cannot read $file"; exit 77
fi
exec "${as_nobody[@]}" env "WINEPREFIX=$prefix" "HOME=$prefix" "$@"
