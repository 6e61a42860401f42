"""check-readme, on made-up READMEs committed to repositories of their own."""

import subprocess

import pytest
from conftest import TOP, ci, expect
from hello_ci.readme import GREETING

GREETS = f"mkdir -p cctv/abc && echo {GREETING}"
MAKES = "mkdir -p build && touch build/made.tar.gz build/made-tests.tar.gz   # build/made.tar.gz, ...-tests.tar.gz"


def readme(tmp_path, quick: str, *blocks: str) -> str:
    """A repository whose README has a Quick start, the blocks given, and a
    block that fails, marked not run."""
    repo = tmp_path / "made up"
    body = f"# made up\n\n## Quick start\n\n```sh\n{quick}\n```\n\n## Packages\n\n"
    body += "".join(f"```sh\n{b}\n```\n\n" for b in blocks)
    body += "<!-- not run: it is made up -->\n```sh\nfalse\n```\n"
    subprocess.run(["git", "init", "-q", repo], check=True)
    (repo / "README.md").write_text(body)
    subprocess.run(["git", "-C", repo, "add", "README.md"], check=True)
    subprocess.run(["git", "-C", repo, "-c", "user.name=made", "-c", "user.email=made@up", "commit", "-qm", "made up"],
                   check=True)
    return repo


@pytest.mark.parametrize("quick, blocks, verdict, wanted", [
    (GREETS, [MAKES], "take", ""),
    ("false", [MAKES], "refuse", "the Quick start failed"),
    (f"echo {GREETING}", [MAKES], "refuse", "the Quick start left no cctv/abc"),
    (GREETS, [MAKES.replace("touch build/made.tar.gz ", "touch ")], "refuse", "made no build/made.tar.gz"),
    # Every path that a comment names, not the first alone.
    (GREETS, [MAKES.replace(" build/made-tests.tar.gz", "")], "refuse", "made no build/made-tests.tar.gz"),
    # Each block in a fresh clone: a later block finds nothing of an earlier.
    (GREETS, ["touch left-by-one", "test -e left-by-one"], "refuse", "block 3, which begins test -e left-by-one, failed"),
    # A block's lines run one after another in one clone.
    (GREETS, ["touch left-by-one\ntest -e left-by-one"], "take", ""),
])
def test_readme_blocks_run_as_written(tmp_path, quick, blocks, verdict, wanted):
    code, said = ci(TOP / ".ci/check-readme", readme(tmp_path, quick, *blocks))
    expect(verdict, wanted, code, said)
    if verdict == "take":
        assert "readme: not run, it is made up: false" in said


def test_a_line_another_step_runs_is_not_run_again(tmp_path):
    repo = readme(tmp_path, GREETS, "false   # run elsewhere")
    expect("refuse", "block 2, which begins false", *ci(TOP / ".ci/check-readme", repo, "--block=2"))
    expect("take", "", *ci(TOP / ".ci/check-readme", repo, "--block=2", "--taken=false"))
