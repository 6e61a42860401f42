"""The ordinary user whom root's run hands part of its work, as
.ci/as-user.sh defines it: who that user is and how root runs a command as
it, read from that file so that shell and Python say it once.
"""

import subprocess
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent.parent
AS_USER = TOP / ".ci" / "as-user.sh"


def defined(name: str) -> list[str]:
    """A shell array or variable that .ci/as-user.sh defines."""
    said = subprocess.run(["bash", "-c", f'. "$1" && printf "%s\\0" "${{{name}[@]}}"', "-", str(AS_USER)],
                          capture_output=True, text=True, check=True).stdout
    return said.rstrip("\0").split("\0")


def as_other() -> list[str]:
    """The command prefix that runs a command as the ordinary user."""
    return defined("as_other")


def kept_env() -> list[str]:
    """What a command run as that user under env -i keeps of the run's own."""
    return defined("kept_env")


def other_uid() -> int:
    return int(defined("other_uid")[0])


def make_run_folder(tmpdir: str) -> str:
    """As root: the user's one folder for the run, made by that user under
    TMPDIR where it may write there, else under /tmp; "" where it cannot."""
    prefix = as_other()
    parent = "/tmp"
    if tmpdir and subprocess.run([*prefix, "test", "-d", tmpdir, "-a", "-w", tmpdir, "-a", "-x", tmpdir],
                                 capture_output=True).returncode == 0:
        parent = tmpdir
    made = subprocess.run([*prefix, "mktemp", "-d", f"{parent}/hello-run-XXXXXXXX"],
                          capture_output=True, text=True)
    if made.returncode != 0:
        print(f".ci/run: uid {other_uid()} could not make a folder under {parent}: {made.stderr.strip()}")
        return ""
    return made.stdout.strip()


def removal(folder: str) -> list[str]:
    """The command with which the user removes its folder, through
    .ci/as-user.sh's remove_other; its status says whether all of it went."""
    return ["bash", "-c", '. "$1" && remove_other "$2"', "-", str(AS_USER), folder]


def start_removal(folder: str) -> subprocess.Popen:
    """The user starts to remove its folder."""
    return subprocess.Popen(removal(folder), cwd=TOP)


def remove_other(folder: str) -> bool:
    """The user removes its folder, and says whether all of it went."""
    return start_removal(folder).wait() == 0
