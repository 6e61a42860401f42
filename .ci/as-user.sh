# shellcheck shell=bash
# Sourced by the .ci scripts that, run by root within .ci/run, do part of
# their work as an ordinary user: who that user is, how root runs a command
# as it, where the user makes a folder and how it removes one, and how the
# commit reaches it.
#
# Only within .ci/run, whose namespace ends everything the user starts, and
# which made the one folder of the user's for the run, HELLO_CI_USER_FOLDER;
# .ci/run has the user remove it at the end, however the run ends. Outside
# it, other_user is false, and a script does that work as its own user.
other_uid=65534
as_other=(setpriv "--reuid=$other_uid" "--regid=$other_uid" --clear-groups)
other_user() { [ "$(id -u)" = 0 ] && [ -n "${HELLO_CI_USER_FOLDER:-}" ]; }

# What a command run as that user under env -i keeps of the run's own: its
# zone and language, whether it is CI, and the jobs its step reserves.
# shellcheck disable=SC2034 # for the scripts that source this
kept_env=(PATH="$PATH" CI="${CI:-}" TZ="${TZ:-}" LANG="${LANG:-}" MAKEFLAGS="${MAKEFLAGS:-}")

# other_folder NAME: as that user, makes a folder NAME-XXXXXXXX in the
# run's folder of the user's, and prints it.
other_folder() {
  "${as_other[@]}" mktemp -d "$HELLO_CI_USER_FOLDER/$1-XXXXXXXX"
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
