"""The plan of .ci/run held to the tree it is made from: every README block
that is run, every preset's workflow for each user, and every check of
.ci/; and the README's blocks as read."""

import json
import os
import subprocess
from pathlib import Path

import pytest
from conftest import TOP
from hello_ci import graph, readme, steps

README = """# made up

## Quick start

```sh
cmake --workflow --preset native
```

```sh
echo one line
```

## Build

Some words.

```sh
echo first
echo second   # build/x.zip

echo third
```

### Windows

```sh
cmake --workflow --preset windows   # and test it
echo after the workflow
```

<!-- not run: it needs Windows -->
```sh
echo marked
echo marked too
```

```sh
cmake --workflow --preset native
cmake --workflow --preset windows
```

```sh
echo last
```
"""


def test_blocks_are_read_whole():
    found = [(b.number, b.heading, b.lines, b.skip) for b in readme.blocks(README)]
    assert found == [
        (1, "Quick start", ["cmake --workflow --preset native"], ""),
        (2, "Quick start", ["echo one line"], ""),
        (3, "Build", ["echo first", "echo second   # build/x.zip", "echo third"], ""),
        (4, "Windows", ["cmake --workflow --preset windows   # and test it", "echo after the workflow"], ""),
        (5, "Windows", ["echo marked", "echo marked too"], "it needs Windows"),
        (6, "Windows", ["cmake --workflow --preset native", "cmake --workflow --preset windows"], ""),
        (7, "Windows", ["echo last"], ""),
    ]


@pytest.fixture(scope="module")
def made_up_tree(tmp_path_factory) -> Path:
    tree = tmp_path_factory.mktemp("tree") / "made up"
    subprocess.run(["git", "init", "-q", str(tree)], check=True)
    (tree / "README.md").write_text(README)
    subprocess.run(["git", "-C", str(tree), "add", "README.md"], check=True)
    subprocess.run(["git", "-C", str(tree), "-c", "user.name=made", "-c", "user.email=made@up", "commit", "-qm", "up"],
                   check=True)
    return tree


def plan(tree: Path, user_folder: str) -> list[graph.Step]:
    made = steps.real_steps(Path("/nonexistent/run"), user_folder, tree)
    graph.check_plan(made)
    return made


@pytest.mark.parametrize("user_folder", ["", "/nonexistent/user"], ids=["as-user", "as-root"])
def test_every_readme_block_that_is_run_is_a_step(made_up_tree, user_folder):
    # Each block not marked is a step of its own, but for those whose every
    # line is a workflow step's; a block with a workflow line and another
    # line is run, the workflow line taken.
    readme_steps = {s.id: s.command for s in plan(made_up_tree, user_folder) if s.id.startswith("readme-")}
    assert sorted(readme_steps) == ["readme-2", "readme-3", "readme-4", "readme-7"]
    # As check-readme reads its options: that block alone, and the workflow
    # line not run again.
    command = readme_steps["readme-4"]
    assert command[0] == ".ci/check-readme"
    asked = readme.parse(command[1:])
    assert asked.block == 4 and "cmake --workflow --preset windows" in asked.taken


def workflow_presets() -> list[str]:
    return [p["name"] for p in json.loads((TOP / "CMakePresets.json").read_text())["workflowPresets"]]


@pytest.mark.parametrize("user_folder", ["", "/nonexistent/user"], ids=["as-user", "as-root"])
def test_every_preset_and_check_of_the_tree_is_a_step(made_up_tree, user_folder):
    made = plan(made_up_tree, user_folder)
    ids = {s.id for s in made}
    presets = workflow_presets()
    assert presets and sorted(presets) == sorted(steps.PRESETS)
    for preset in presets:
        assert preset in ids
        # Root's run is one user's, so each workflow runs again as the other.
        assert (f"{preset}@user" in ids) == bool(user_folder), preset
    skips = next(s for s in made if s.id == "skips")
    # The skips check reads every workflow's report, each user's.
    workflows = {s.id for s in made if s.command[-1].startswith("cmake --workflow") or s.command[0] == ".ci/user-run"}
    assert len(workflows) == len(presets) * (2 if user_folder else 1)
    assert set(skips.needs) == workflows
    # Every check of .ci/ is some step's command, and the benchmark too.
    checks = {f".ci/{p.name}" for p in (TOP / ".ci").iterdir()
              if p.is_file() and os.access(p, os.X_OK) and p.name not in ("run", "user-run")}
    commands = {word for s in made for word in s.command}
    assert checks and checks <= commands, sorted(checks - commands)
    assert "bench/run" in commands
