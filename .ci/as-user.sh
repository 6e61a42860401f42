# Sourced by the .ci scripts that, run by root, do part of their work as an
# ordinary user: who that user is, how root runs a command as it, where the
# user makes a folder of its own and how it removes it, and how the commit
# reaches it.
other_uid=65534
as_other=(setpriv "--reuid=$other_uid" "--regid=$other_uid" --clear-groups)

# other_folder NAME: as that user, makes a folder NAME-XXXXXXXX of its own,
# and prints it. Within .ci/run (HELLO_CI_RUN names its folder), it lies in
# the one folder that the user makes for the whole run, which .ci/run has
# the user remove at its end, however the run ends. That one, or the folder
# itself outside .ci/run, goes under the caller's TMPDIR where the user may
# write there, else under /tmp.
other_folder() {
  local record=${HELLO_CI_RUN:+$HELLO_CI_RUN/user-folder} parent=/tmp
  local given=${HELLO_CI_TMPDIR:-${TMPDIR:-}}
  if [ -n "$record" ] && [ -s "$record" ]; then
    parent=$(cat "$record")
  else
    if [ -n "$given" ] && "${as_other[@]}" test -d "$given" -a -w "$given" -a -x "$given"; then
      parent=$given
    fi
    if [ -n "$record" ]; then
      parent=$("${as_other[@]}" mktemp -d "$parent/hello-run-XXXXXXXX") || return 1
      echo "$parent" >"$record"
    fi
  fi
  "${as_other[@]}" mktemp -d "$parent/$1-XXXXXXXX"
}

# remove_other DIR: that user removes its folder DIR, opening first what a
# row closed to its owner (chmod -R changes no link, and neither follows
# one); fails when any of it is left.
remove_other() {
  "${as_other[@]}" chmod -R u+rwx "$1" 2>/dev/null
  "${as_other[@]}" rm -rf "$1"
  if [ -e "$1" ] || [ -L "$1" ]; then
    echo "uid $other_uid could not remove $1" >&2
    return 1
  fi
}

# share_commit DIR: puts the commit checked out in this repository, as
# DIR/hello.bundle, where anyone may read it and only its maker change it.
share_commit() {
  chmod 755 "$1" && git bundle create -q "$1/hello.bundle" HEAD && chmod 644 "$1/hello.bundle"
}
