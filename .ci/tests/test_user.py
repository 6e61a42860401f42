"""The ordinary user's part of a run: its folder's removal, its workflows'
status, and its conditions; and lint, on scripts made to fail it."""

import os
import subprocess
from pathlib import Path

import pytest
from conftest import TOP, ci, expect
from hello_ci import conditions, user


def as_folder_owner(*command: str) -> list[str]:
    """command as the user whose folder the removal removes: the ordinary
    user, as root; else this one."""
    return [*user.as_other(), *command] if os.geteuid() == 0 else list(command)


@pytest.fixture
def users_folder(tmp_path):
    """A folder of that user's, in one it made as .ci/run has it make one."""
    parent = Path(user.make_run_folder(os.environ.get("TMPDIR", ""))) if os.geteuid() == 0 else tmp_path
    folder = parent / "users"
    subprocess.run(as_folder_owner("mkdir", str(folder)), check=True)
    yield folder
    if os.geteuid() == 0:
        assert user.remove_other(str(parent))


# The removal as the step and the run's end ask for it, through user.py.
BY_PYTHON = '/usr/bin/python3 -B -c "$HELLO_BY_PYTHON" "$1"'
PYTHON_REMOVAL = ("import sys; sys.path.insert(0, '.ci'); from hello_ci import user;"
                  " sys.exit(0 if user.remove_other(sys.argv[1]) else 1)")


def remove(folder, busy: bool = False, how: str = 'remove_other "$1"'):
    """.ci/as-user.sh's remove_other, or user.py's, as the folder's owner;
    with busy, a mount point in it, in a mount namespace of this test's own."""
    script = '. .ci/as-user.sh && [ "$(id -u)" = 0 ] || as_other=(); '
    if busy:
        script += f'unshare --mount bash -c \'. .ci/as-user.sh; mount -t tmpfs tmpfs "$1/busy" && {how}\' - "$1"'
    else:
        script += how
    return ci("bash", "-c", script, "-", folder, env={"HELLO_BY_PYTHON": PYTHON_REMOVAL})


def test_a_folder_with_a_closed_folder_in_it_goes(users_folder):
    subprocess.run(as_folder_owner("mkdir", "-p", str(users_folder / "closed/inner")), check=True)
    subprocess.run(as_folder_owner("touch", str(users_folder / "closed/inner/file")), check=True)
    subprocess.run(as_folder_owner("chmod", "000", str(users_folder / "closed/inner"),
                                   str(users_folder / "closed")), check=True)
    expect("take", "", *remove(users_folder))
    assert not users_folder.exists()


@pytest.mark.parametrize("how", ['remove_other "$1"', BY_PYTHON], ids=["shell", "python"])
def test_a_folder_that_cannot_all_go_is_refused(users_folder, how):
    if os.geteuid() != 0:
        pytest.skip("only root can mount a folder in it, which no rm -rf takes")
    subprocess.run(as_folder_owner("mkdir", str(users_folder / "busy")), check=True)
    code, said = remove(users_folder, busy=True, how=how)
    expect("refuse", f"could not remove {users_folder}", code, said)


# What the C library says of ENOENT in English, put in place of its French.
ENGLISH = ("import os, sys; sys.path.insert(0, '.ci'); os.strerror = lambda e: 'No such file or directory';"
           " from hello_ci import conditions; sys.exit(conditions.main([]))")


@pytest.mark.parametrize("env, script, wanted", [
    ({}, "", ""),
    # glibc falls back to UTC where it finds no zone file.
    ({"TZDIR": "/var/empty"}, "", "gives +0000, not +1400"),
    ({}, ENGLISH, "yet the C library speaks English"),
    ({"LOCPATH": "/var/empty"}, "", "cannot be loaded"),
    ({"LC_MESSAGES": "C"}, "", "LC_MESSAGES set, which would override LANG"),
])
def test_the_conditions_are_checked_in_force(env, script, wanted):
    command = ["/usr/bin/python3", "-B", *(["-c", script] if script else [".ci/hello_ci/conditions.py"])]
    done = subprocess.run(command, cwd=TOP, capture_output=True, text=True,
                          env=dict(conditions.environment(dict(os.environ)), **env))
    expect("refuse" if wanted else "take", wanted, done.returncode, done.stdout + done.stderr)


@pytest.mark.parametrize("env, wanted", [
    # In the run's conditions, a preset that fails fails the run.
    (conditions.environment(dict(os.environ)), "user-run: cmake --workflow --preset nosuch"),
    # The conditions held, for this user as for root's steps.
    ({k: v for k, v in os.environ.items() if k in ("PATH", "CI")}, "conditions: not in force"),
    (dict(conditions.environment(dict(os.environ)), LOCPATH="/var/empty"), "cannot be loaded"),
])
def test_the_users_workflows_fail_where_they_must(tmp_path, env, wanted):
    done = subprocess.run([str(TOP / ".ci/user-run"), "--as-user", str(tmp_path / "reports"), "nosuch"],
                          cwd=TOP, env=env, capture_output=True, text=True)
    expect("refuse", wanted, done.returncode, done.stdout + done.stderr)


@pytest.mark.parametrize("name, text, wanted", [
    ("clean.sh", '#!/bin/sh\ncd "$1" || exit 1\n', ""),
    # A warning-level finding, SC2164.
    ("warns.sh", '#!/bin/sh\ncd "$1"\n', "SC2164"),
    ("clean.py", "import sys\n\nsys.exit(0)\n", ""),
    ("unused.py", "import os\n", "'os' imported but unused"),
    ("no-suffix", "#!/usr/bin/python3\nimport os\n", "'os' imported but unused"),
])
def test_lint_refuses_a_finding(tmp_path, name, text, wanted):
    (tmp_path / name).write_text(text)
    expect("refuse" if wanted else "take", wanted, *ci(TOP / ".ci/lint", "--files", tmp_path / name))
