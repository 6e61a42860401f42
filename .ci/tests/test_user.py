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


def remove(folder, busy: bool = False):
    """.ci/as-user.sh's remove_other, as the folder's owner; with busy, a
    mount point in it, in a mount namespace of this test's own."""
    script = '. .ci/as-user.sh && [ "$(id -u)" = 0 ] || as_other=(); '
    if busy:
        script += 'unshare --mount bash -c \'. .ci/as-user.sh; mount -t tmpfs tmpfs "$1/busy" && remove_other "$1"\' - "$1"'
    else:
        script += 'remove_other "$1"'
    return ci("bash", "-c", script, "-", folder)


def test_a_folder_with_a_closed_folder_in_it_goes(users_folder):
    subprocess.run(as_folder_owner("mkdir", "-p", str(users_folder / "closed/inner")), check=True)
    subprocess.run(as_folder_owner("touch", str(users_folder / "closed/inner/file")), check=True)
    subprocess.run(as_folder_owner("chmod", "000", str(users_folder / "closed/inner"),
                                   str(users_folder / "closed")), check=True)
    expect("take", "", *remove(users_folder))
    assert not users_folder.exists()


def test_a_folder_that_cannot_all_go_is_refused(users_folder):
    if os.geteuid() != 0:
        pytest.skip("only root can mount a folder in it, which no rm -rf takes")
    subprocess.run(as_folder_owner("mkdir", str(users_folder / "busy")), check=True)
    expect("refuse", f"could not remove {users_folder}", *remove(users_folder, busy=True))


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
