# Sourced by the .ci scripts that, run by root, do part of their work as an
# ordinary user: who that user is, how root runs a command as it, where the
# user makes a folder of its own, and how the commit reaches it.
other_uid=65534
as_other=(setpriv "--reuid=$other_uid" "--regid=$other_uid" --clear-groups)

# other_folder NAME: as that user, makes a folder NAME-XXXXXXXX of its own
# under root's TMPDIR, where it may write there, else under /tmp; prints it.
other_folder() {
  local parent=/tmp
  if [ -n "${TMPDIR:-}" ] && "${as_other[@]}" test -d "$TMPDIR" -a -w "$TMPDIR" -a -x "$TMPDIR"; then
    parent=$TMPDIR
  fi
  "${as_other[@]}" mktemp -d "$parent/$1-XXXXXXXX"
}

# share_commit DIR: puts the commit checked out in this repository, as
# DIR/hello.bundle, where anyone may read it and only its maker change it.
share_commit() {
  chmod 755 "$1" && git bundle create -q "$1/hello.bundle" HEAD && chmod 644 "$1/hello.bundle"
}
