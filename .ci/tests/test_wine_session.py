"""The Wine session, cmake/wine-session.sh, in prefixes of the tests' own:
a server that goes is seen and said, by a row and by stop, and nothing of
it is left; one that crashes is started again, and the rows that met it
run again; the session ends with the process it watches, and knows its
server by more than a pid; a prefix that an interrupt left half made is made
anew; when wineboot fails, what Wine said is shown; and the look at a
prefix's links, tests/wine-prefix-links.sh."""

import contextlib
import os
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest
from conftest import TOP, holding

SESSION = TOP / "cmake/wine-session.sh"
ON_CONSOLE = TOP / "tests/blackbox/on-console.sh"
ON_WINE = TOP / "tests/on-wine.sh"
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
LINKS = TOP / "tests/wine-prefix-links.sh"
needs_wine = pytest.mark.skipif(not os.access(WINE, os.X_OK), reason=f"no {WINE} here (Debian: wine64)")


def of_prefix(prefix: Path) -> dict[int, str]:
    """The processes of the tests' own prefix, by pid."""
    return holding(f"WINEPREFIX={prefix}")


def fields(pid: int) -> list[str]:
    """A process's stat after its command's closing parenthesis, its state first."""
    return Path(f"/proc/{pid}/stat").read_text().rsplit(") ", 1)[1].split()


def alive(pid: int) -> bool:
    try:
        return fields(pid)[0] != "Z"
    except FileNotFoundError:
        return False


def end_all_of(prefix: Path) -> None:
    for pid in of_prefix(prefix):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def environment(folder: Path) -> tuple[Path, dict[str, str]]:
    (folder / "tmp").mkdir()
    prefix = folder / "prefix"
    return prefix, dict(os.environ, TMPDIR=str(folder / "tmp"), WINEPREFIX=str(prefix), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=", WINE=WINE, WINESERVER=WINESERVER)


def ended(prefix: Path, env: dict[str, str]) -> None:
    """At a test's end, nothing of its prefix runs."""
    session("stop", prefix, env)
    end_all_of(prefix)
    time.sleep(0.2)
    assert of_prefix(prefix) == {}


@pytest.fixture
def wine_env(tmp_path):
    """A prefix of the test's own, not yet made, and what its session runs in."""
    prefix, env = environment(tmp_path)
    yield prefix, env
    ended(prefix, env)


@pytest.fixture(scope="module")
def made_prefix(tmp_path_factory):
    """A prefix made once, for the tests that start a session on one made before."""
    prefix, env = environment(tmp_path_factory.mktemp("made"))
    if os.access(WINE, os.X_OK):
        assert session("start", prefix, env) == (0, "")
        assert session("stop", prefix, env) == (0, "")
    yield prefix, env
    ended(prefix, env)


@pytest.fixture
def made_env(made_prefix):
    yield made_prefix
    ended(*made_prefix)


def session(verb: str, prefix: Path, env: dict[str, str], *more: str) -> tuple[int, str]:
    done = subprocess.run(["bash", str(SESSION), verb, str(prefix), *more], env=env, capture_output=True, text=True,
                          timeout=180, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout + done.stderr


@needs_wine
def test_a_session_ends_with_what_it_watches_and_a_lost_server_is_said(made_env):
    prefix, env = made_env
    # Started for a ctest that an interrupt then ends: the session goes too.
    watched = subprocess.Popen(["sleep", "120"])
    try:
        assert session("start", prefix, env, str(watched.pid)) == (0, "")
    finally:
        watched.kill()
        watched.wait()
    deadline = time.monotonic() + 30
    while "wine-session: the server" not in (prefix / ".hello-session.log").read_text():
        assert time.monotonic() < deadline, "the session outlived the process it watched"
        time.sleep(0.2)
    assert session("running", prefix, env)[0] == 1
    assert session("start", prefix, env) == (0, "")
    pid, _, keeper, keeper_since = (prefix / ".hello-session").read_text().split()[:4]
    # The keeper is known as the server is, by its pid and start time: what
    # waits for its word on how the server ended.
    assert fields(int(keeper))[19] == keeper_since
    # A server killed, not crashed, is no session to start again.
    os.kill(int(pid), signal.SIGKILL)
    # A row under it ends at once, saying so, rather than wait for ever.
    began = time.monotonic()
    row = subprocess.run(["bash", str(ON_CONSOLE), WINE, "cmd", "/c", "echo", "hi"], env=env, capture_output=True,
                         text=True, timeout=120, cwd=prefix.parent)
    assert row.returncode == 1 and time.monotonic() - began < 30, row.stdout
    assert "on-wine: ended, as the Wine session's server had gone: " in row.stdout, row.stdout
    assert "signal 9 (KILL)" in row.stdout, row.stdout
    # The session is said to have come apart, and what it left is ended.
    code, said = session("stop", prefix, env)
    assert code == 1, said
    assert "had gone before it was told to end" in said and "outlived its server, and were ended" in said, said
    assert "services.exe" in said, said
    assert of_prefix(prefix) == {}


@needs_wine
def test_a_crashed_server_is_started_again_and_its_rows_run_again(made_env):
    prefix, env = made_env
    watched = subprocess.Popen(["sleep", "300"])
    rows = []
    try:
        assert session("start", prefix, env, str(watched.pid)) == (0, "")
        os.kill(int((prefix / ".hello-session").read_text().split()[0]), signal.SIGSEGV)
        # Two rows that meet the crash: one starts the session again, and
        # each runs again, whole, in it.
        rows += [subprocess.Popen(["bash", str(ON_CONSOLE), WINE, "cmd", "/c", "echo", f"hi {n}"], env=env,
                                  cwd=prefix.parent, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  start_new_session=True) for n in (1, 2)]
        for n, row in enumerate(rows, 1):
            said = row.communicate(timeout=120)[0]
            assert row.returncode == 0 and f"hi {n}" in said, said
            assert "on-wine: the Wine session's server crashed, and the session was started again" in said, said
        # The session started again watches what the first watched.
        assert (prefix / ".hello-session").read_text().split()[4] == str(watched.pid)
        assert session("running", prefix, env)[0] == 0
        # Its end says how the first ended. The server says it crashed
        # where it may leave no core; where it may, it leaves one instead,
        # and its keeper names the signal.
        code, said = session("stop", prefix, env)
        assert code == 0 and "crashed, and the session was started again:" in said, said
        assert "wineserver crashed" in said or "signal 11 (SEGV)" in said, said
        assert of_prefix(prefix) == {}
    finally:
        watched.kill()
        watched.wait()
        # A row that did not end is ended, with all it started.
        for row in rows:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(row.pid, signal.SIGKILL)
            row.wait()


@needs_wine
def test_a_program_that_dies_of_a_crash_runs_again(made_env, tmp_path):
    # A client whose server crashed may end at once, failing ("recvmsg:
    # Connection reset by peer"), before any look at the session: this one
    # crashes the server and fails, the first time only.
    prefix, env = made_env
    assert session("start", prefix, env) == (0, "")
    server = (prefix / ".hello-session").read_text().split()[0]
    once = ('[ -e "$1" ] && exit 0; : >"$1"; sleep 0.1; kill -SEGV "$2";'
            ' while [ -e "/proc/$2" ] && ! grep -q ") Z" "/proc/$2/stat"; do sleep 0.01; done; exit 1')
    done = subprocess.run([str(ON_WINE), "bash", "-c", once, "-", str(tmp_path / "crashed"), server], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "on-wine: the Wine session's server crashed, and the session was started again" in done.stderr, done.stderr
    ended(prefix, env)


@needs_wine
def test_what_ends_a_session_waits_for_its_keepers_word(made_env):
    # A keeper held back, as a busy machine holds one, has not yet reaped
    # its server nor said how it ended: what asks waits until it has.
    prefix, env = made_env
    watched = subprocess.Popen(["sleep", "300"])
    for verb in ("running", "stop"):
        # Watching a process, as the tests' sessions do: its pid and start
        # time follow the keeper's.
        assert session("start", prefix, env, str(watched.pid)) == (0, "")
        server, _, keeper = (int(field) for field in (prefix / ".hello-session").read_text().split()[:3])
        os.kill(keeper, signal.SIGSTOP)
        resume = threading.Timer(1.5, os.kill, (keeper, signal.SIGCONT))
        resume.start()
        try:
            if verb == "running":
                os.kill(server, signal.SIGSEGV)
                # Gone once its core, where it may leave one, is written.
                deadline = time.monotonic() + 30
                while alive(server):
                    assert time.monotonic() < deadline, "the server outlived its SIGSEGV"
                    time.sleep(0.1)
                code, said = session("running", prefix, env)
                assert code == 1 and f"wine-session: the server (pid {server}) " in said, said
                ended(prefix, env)
            else:
                assert session("stop", prefix, env) == (0, "")
                assert not alive(keeper), "stop ended before the session's keeper"
        finally:
            resume.join()
    watched.kill()
    watched.wait()


def test_a_server_is_known_by_more_than_its_pid(wine_env):
    # The pid written for the session's server now names another process,
    # as a pid that came round again would: no server of the session runs.
    prefix, env = wine_env
    prefix.mkdir()
    other = subprocess.Popen(["sleep", "60"])
    try:
        (prefix / ".hello-session").write_text(f"{other.pid} 1\n")
        assert session("running", prefix, env)[0] == 1
    finally:
        other.kill()
        other.wait()


@needs_wine
def test_a_wine_process_left_running_fails_stop(made_env, tmp_path):
    # A client under another TMPDIR finds no server, and starts one of its
    # own beside the session's, with services of its own: a second session
    # of one prefix, which outlives the first.
    prefix, env = made_env
    assert session("start", prefix, env) == (0, "")
    (tmp_path / "other").mkdir()
    stray = subprocess.Popen([WINE, "cmd", "/c", "pause"], env=dict(env, TMPDIR=str(tmp_path / "other")),
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while sum("services.exe" in line for line in of_prefix(prefix).values()) < 2:
            assert time.monotonic() < deadline and stray.poll() is None, of_prefix(prefix)
            time.sleep(0.2)
        code, said = session("stop", prefix, env)
        assert code == 1 and "outlived its server, and were ended" in said, said
        assert of_prefix(prefix) == {}
    finally:
        stray.kill()
        stray.wait()


@needs_wine
def test_a_prefix_that_an_interrupt_left_half_made_is_made_anew(wine_env):
    prefix, env = wine_env
    making = subprocess.Popen(["bash", str(SESSION), "start", str(prefix)], env=env, start_new_session=True,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while not (prefix / "drive_c/users").exists():
        assert time.monotonic() < deadline and making.poll() is None, "no drive_c/users while the prefix was made"
        time.sleep(0.05)
    time.sleep(0.5)
    # As an interrupt ends it: the session and all it started, at once.
    os.killpg(making.pid, signal.SIGKILL)
    making.wait()
    end_all_of(prefix)
    assert session("start", prefix, env) == (0, "")
    assert (prefix / "drive_c/windows/system32/user32.dll").exists()
    assert session("stop", prefix, env) == (0, "")
    assert (prefix / ".hello-prefix-ready").exists()


@needs_wine
def test_what_wineboot_said_shows_where_it_failed(wine_env, tmp_path):
    # A wine that fails as Wine does, saying why only where WINEDEBUG lets
    # it: the tests' own says nothing.
    prefix, env = wine_env
    fake = tmp_path / "wine"
    fake.write_text("#!/bin/sh\ncase $WINEDEBUG in *-all*) ;; *) echo 'err:module:import_dll Library zlib1.dll"
                    " not found' >&2 ;; esac\nexit 1\n")
    fake.chmod(0o755)
    code, said = session("start", prefix, dict(env, WINE=str(fake)))
    assert code == 1, said
    assert "wineboot --init failed" in said and "Library zlib1.dll not found" in said, said


def made_up_prefix(tmp_path: Path, links: dict[str, str]) -> Path:
    """A folder laid out as a prefix's C:, with links from paths in it."""
    prefix = tmp_path / "prefix"
    (prefix / "drive_c/windows").mkdir(parents=True)
    (prefix / "drive_c/users/Public").mkdir(parents=True)
    (tmp_path / "prefix-home").mkdir()
    for name, target in links.items():
        (prefix / name).symlink_to(target)
    return prefix


@pytest.mark.parametrize("links, verdict, wanted", [
    ({"drive_c/users/Public/Desktop": "../../windows"}, "take", ""),
    # Beside the prefix, under a name that begins with the prefix's.
    ({"drive_c/users/Public/Desktop": "../../../../prefix-home"}, "refuse", "Desktop leads out of the prefix"),
    ({"drive_c/home": "/"}, "refuse", "drive_c/home leads out of the prefix, to /"),
], ids=["inside", "beside", "root"])
def test_the_look_at_a_prefixs_links(tmp_path, links, verdict, wanted):
    prefix = made_up_prefix(tmp_path, links)
    done = subprocess.run([str(LINKS), str(prefix)], capture_output=True, text=True)
    assert (done.returncode == 0) == (verdict == "take") and wanted in done.stdout, done.stdout


def test_the_look_at_no_prefix_fails(tmp_path):
    done = subprocess.run([str(LINKS), str(tmp_path / "nowhere")], capture_output=True, text=True)
    assert done.returncode == 1 and "is no Wine prefix" in done.stdout, done.stdout
