"""What the harness's tests share: where the tree is, and how to run a
.ci script and read what it said."""

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(TOP / ".ci"))

# The tests' own zone and language, whatever the caller's: a zone far from
# UTC, so that a time read in the local zone where UTC is meant shows in
# any caller's, and English, in which the tests read what tools say.
os.environ["TZ"] = "Pacific/Kiritimati"
os.environ["LANG"] = "C.UTF-8"
for name in [n for n in os.environ if n.startswith("LC_") or n == "LANGUAGE"]:
    del os.environ[name]
time.tzset()


def ci(*args: str, env: dict[str, str] | None = None, cwd: Path = TOP, timeout: float = 300):
    """Runs a .ci script, or any command, and gives its status and all it said."""
    done = subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True,
                          env=dict(os.environ, **(env or {})), timeout=timeout, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout + done.stderr


def expect(verdict: str, wanted: str, code: int, said: str) -> None:
    """A check took (code 0) or refused, and a refusal said wanted."""
    if verdict == "take":
        assert code == 0, f"refused what it must take:\n{said}"
    else:
        assert code != 0, f"took what it must refuse:\n{said}"
        assert wanted in said, f"refused, but without saying {wanted!r}:\n{said}"


def holding(entry: str) -> dict[int, str]:
    """The processes whose environment holds entry ("NAME=value"), by pid,
    with their command lines: a token of a run's own, or a prefix, names
    what it started, as no pid or namespace number could."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if entry.encode() in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0"):
                found[int(pid)] = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode().strip()
        except OSError:
            continue
    return found


root_only = pytest.mark.skipif(os.geteuid() != 0, reason="only root can run this as another user")
