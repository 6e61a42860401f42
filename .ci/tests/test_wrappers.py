"""The tests' own wrappers, which hand a Windows program a terminal or a
device: a failure is never hidden, and the caller's SHELL is never run."""

import os
import subprocess

import pytest
from conftest import TOP

ON_CONSOLE = TOP / "tests/blackbox/on-console.sh"
WITH_DEVICE = TOP / "tests/unit/with-device.sh"
# Fails at once, saying nothing, the first time it is run in a folder; then
# greets.
ONCE_SILENT = 'if [ -e tried ]; then echo "Hello Go"; else touch tried; exit 1; fi'


def wrapped(wrapper, tmp_path, *command: str, env: dict[str, str] | None = None):
    done = subprocess.run([str(wrapper), *command], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, HELLO_SCRATCH=str(tmp_path), **(env or {})), stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout + done.stderr


@pytest.mark.parametrize("command, status, said", [
    ("echo Hello Go", 0, "Hello Go\n"),
    ("echo SKIP here; exit 77", 77, "SKIP here\n"),
    # Once silent is once failed: nothing tries it again.
    (ONCE_SILENT, 1, "on-console: status 1 after "),
    # A failure says how it ended, whatever the command printed first.
    ("echo FAIL Row: why; exit 3", 3, "FAIL Row: why\non-console: status 3 after "),
], ids=["greets", "skips", "silent", "says-first"])
def test_the_console_wrapper_hides_nothing(tmp_path, command, status, said):
    code, out = wrapped(ON_CONSOLE, tmp_path, "bash", "-c", command)
    assert (code, said in out) == (status, True), out
    if status in (0, 77):
        assert "on-console:" not in out, out
    else:
        assert "on-console: script said: " in out and "on-console: the terminal showed: " in out, out


@pytest.mark.parametrize("wrapper", [ON_CONSOLE, WITH_DEVICE], ids=["on-console", "with-device"])
def test_the_callers_shell_is_never_run(tmp_path, wrapper):
    # script starts SHELL; both wrappers quote for bash, and start it.
    code, out = wrapped(wrapper, tmp_path, "bash", "-c", "echo Hello Go", env={"SHELL": "/bin/false"})
    assert (code, "Hello Go" in out) == (0, True), out
