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
# write. What it cannot remove fails the run. Every file the command names,
# as an argument or as --option=FILE, that the user cannot read (a clone
# under /root) is copied into a folder of root's, which the user can read
# but not change, and named there instead.
#
# --wine-prefix-from names the file, written by the tests' set-up, that
# holds the path of that user's Wine prefix and, on its second line, the
# TMPDIR of the Wine session that serves it there: the command runs in that
# session, with that TMPDIR, which the session's end removes.
set -uo pipefail
env=()
session_tmp=
if [[ ${1:-} == --wine-prefix-from=* ]]; then
  file=${1#*=}
  shift
  { IFS= read -r prefix && IFS= read -r session_tmp; } <"$file" ||
    { echo "as-nobody: no Wine prefix and session recorded in $file"; exit 2; }
  [ -d "$prefix" ] || { echo "as-nobody: uid 65534's Wine prefix $prefix is missing"; exit 2; }
  [ -d "$session_tmp" ] || { echo "as-nobody: its Wine session's $session_tmp is missing"; exit 2; }
  env=("WINEPREFIX=$prefix" "HOME=$prefix")
fi
if ! command -v setpriv >/dev/null; then
  echo "SKIP: no setpriv here to run as uid 65534"; exit 77
fi
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# The caller's TMPDIR where the user may do there what is asked, else /tmp.
usable() { [ -n "${TMPDIR:-}" ] && "${as_nobody[@]}" test -d "$TMPDIR" "$@"; }
base=/tmp
! usable -a -w "${TMPDIR:-}" -a -x "${TMPDIR:-}" || base=$TMPDIR
copies_base=/tmp
! usable -a -x "${TMPDIR:-}" || copies_base=$TMPDIR

scratch=
if [ -n "$session_tmp" ]; then
  work=$session_tmp
else
  scratch=$("${as_nobody[@]}" mktemp -d "$base/hello-nobody-XXXXXXXX") ||
    { echo "as-nobody: uid 65534 could not make a folder in $base"; exit 2; }
  work=$scratch
fi
copies=$(mktemp -d "$copies_base/hello-copies-XXXXXXXX") || {
  echo "as-nobody: could not make a folder in $copies_base"
  [ -z "$scratch" ] || "${as_nobody[@]}" rm -rf "$scratch"
  exit 2
}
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
(cd "$copies" && exec "${as_nobody[@]}" env TMPDIR="$work" "${env[@]}" "${args[@]}")
status=$?
rm -rf "$copies"
if [ -n "$scratch" ]; then
  # What a run closed to its owner is opened again first; a link is changed
  # by no chmod -R, and followed by neither.
  "${as_nobody[@]}" chmod -R u+rwx "$scratch" 2>/dev/null
  "${as_nobody[@]}" rm -rf "$scratch"
  if [ -e "$scratch" ] || [ -L "$scratch" ]; then
    echo "as-nobody: uid 65534 could not remove its scratch folder $scratch"
    exit 1
  fi
fi
exit $status
