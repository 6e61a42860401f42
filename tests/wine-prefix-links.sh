#!/usr/bin/env bash
# Names every link of a Wine prefix's C: that leads out of the prefix, and
# fails where there is one, or where PREFIX is no prefix. It works out where
# a link leads as a path from the prefix, not as the session's sandbox does,
# so that one slip cannot pass both.
#
#   wine-prefix-links.sh PREFIX
set -uo pipefail
prefix=$1
[ -d "$prefix/drive_c/windows" ] || { echo "wine-prefix-links: $prefix is no Wine prefix"; exit 1; }
status=0
while IFS= read -r -d '' link; do
  case $(realpath -m --relative-to="$prefix" -- "$link") in
    .. | ../* | /*) echo "$link leads out of the prefix, to $(realpath -m -- "$link")"; status=1 ;;
  esac
done < <(find "$prefix/drive_c" -type l -print0)
exit $status
