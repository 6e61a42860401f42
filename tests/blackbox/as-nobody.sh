#!/usr/bin/env bash
# Runs a command as uid 65534, so that refusals are real for it: mode bits
# stop nothing for root. The one place where the tests run as another user.
# Exits 77, which ctest counts as a skip, where the system has no way to do
# so.
#
#   as-nobody.sh [--wine-prefix-from=FILE] COMMAND [ARG...]
#
# The user gets a scratch folder of its own, its TMPDIR, which it makes
# itself under a fresh name, where it may (the caller's TMPDIR, else /tmp),
# and removes itself afterwards: root removes nothing that the user can
# write. Every file the command names, as an argument or as --option=FILE,
# that the user cannot read (a clone under /root) is copied into a folder of
# root's under /tmp, which the user can read but not change, and named there
# instead.
#
# --wine-prefix-from names a file that holds the path of that user's own Wine
# prefix, made by the tests' set-up.
set -uo pipefail
env=()
if [[ ${1:-} == --wine-prefix-from=* ]]; then
  file=${1#*=}
  shift
  prefix=$(cat "$file") || { echo "as-nobody: no Wine prefix recorded in $file"; exit 2; }
  [ -d "$prefix" ] || { echo "as-nobody: uid 65534's Wine prefix $prefix is missing"; exit 2; }
  env=("WINEPREFIX=$prefix" "HOME=$prefix")
fi
if ! command -v setpriv >/dev/null; then
  echo "SKIP: no setpriv here to run as uid 65534"; exit 77
fi
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

base=/tmp
if [ -n "${TMPDIR:-}" ] && "${as_nobody[@]}" test -d "$TMPDIR" -a -w "$TMPDIR" -a -x "$TMPDIR"; then
  base=$TMPDIR
fi
scratch=$("${as_nobody[@]}" mktemp -d "$base/hello-nobody-XXXXXXXX") ||
  { echo "as-nobody: uid 65534 could not make a folder in $base"; exit 2; }
copies=$(mktemp -d /tmp/hello-copies-XXXXXXXX) ||
  { echo "as-nobody: could not make a folder in /tmp"; "${as_nobody[@]}" rm -rf "$scratch"; exit 2; }
trap '"${as_nobody[@]}" rm -rf "$scratch"; rm -rf "$copies"' EXIT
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
cd "$copies" && "${as_nobody[@]}" env TMPDIR="$scratch" "${env[@]}" "${args[@]}"
