#!/usr/bin/env bash
# Runs a Wine command as uid 65534 in that user's own Wine prefix, so that
# refusals are real: Wine keeps a folder's access-control list as mode bits,
# and mode bits stop nothing for root. Every file the command names, as an
# argument or as --option=FILE, that the user cannot read (a clone under
# /root) is copied into a folder it can, and named there instead. Exits 77,
# which ctest counts as a skip, where that cannot be done.
#
#   as-nobody.sh PREFIX COMMAND [ARG...]
set -uo pipefail
prefix=$1
shift
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if ! command -v setpriv >/dev/null; then
  echo "SKIP: no setpriv to run as uid 65534"; exit 77
fi
if [ ! -d "$prefix" ]; then
  echo "SKIP: uid 65534 has no Wine prefix at $prefix"; exit 77
fi
copies=$(mktemp -d)
trap 'rm -rf "$copies"' EXIT
chmod 755 "$copies"
args=()
for arg in "$@"; do
  option= file=$arg
  if [[ $arg == --*=* ]]; then option=${arg%%=*}= file=${arg#*=}; fi
  if [ -f "$file" ] && ! "${as_nobody[@]}" test -r "$file"; then
    copy=$copies/$(basename "$file")
    cp -p "$file" "$copy" && chmod a+rx "$copy"
    arg=$option$copy
  fi
  args+=("$arg")
done
# Where the user can be: the build tree may be closed to it.
cd "$copies" && "${as_nobody[@]}" env "WINEPREFIX=$prefix" "HOME=$prefix" "${args[@]}"
