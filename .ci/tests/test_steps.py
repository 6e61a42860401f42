"""The plan of .ci/run held to the tree it is made from, as CTest reads it
(ctest --show-only=json-v1): every README block that is run, every
preset's workflow for each user, and every check of .ci/; and the README's
blocks as read."""

import json
import os
import subprocess
from pathlib import Path

import pytest
from conftest import TOP
from hello_ci import readme, steps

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


def as_ctest_reads(tree: Path, as_root: bool, ci_dir: Path) -> dict[str, tuple[list[str], dict]]:
    """Each test of the plan's CTest file, by name: the step's own command
    (what pid1.py runs) and the test's properties."""
    made = steps.real_steps(as_root, tree)
    steps.check_plan(made)
    ci_dir.mkdir(exist_ok=True)
    (ci_dir / "CTestTestfile.cmake").write_text(steps.ctest_file(made, ci_dir, tree, 15))
    shown = subprocess.run(["ctest", "--test-dir", str(ci_dir), "--show-only=json-v1"], capture_output=True,
                           text=True, check=True)
    tests = {}
    for test in json.loads(shown.stdout)["tests"]:
        command = test["command"]
        own = command[command.index("--") + 1:] if "--" in command else command
        tests[test["name"]] = own, {p["name"]: p["value"] for p in test.get("properties", [])}
    return tests


@pytest.mark.parametrize("as_root", [False, True], ids=["as-user", "as-root"])
def test_every_readme_block_that_is_run_is_a_step(made_up_tree, tmp_path, as_root):
    # Each block not marked is a step of its own, but for those whose every
    # line is a workflow step's; a block with a workflow line and another
    # line is run, the workflow line taken.
    tests = as_ctest_reads(made_up_tree, as_root, tmp_path)
    readme_steps = {name: command for name, (command, _) in tests.items() if name.startswith("readme-")}
    assert sorted(readme_steps) == ["readme-2", "readme-3", "readme-4", "readme-7"]
    # As check-readme reads its options: that block alone, and the workflow
    # line not run again.
    command = readme_steps["readme-4"]
    assert command[0] == ".ci/check-readme"
    asked = readme.parse(command[1:])
    assert asked.block == 4 and "cmake --workflow --preset windows" in asked.taken


def workflow_presets() -> list[str]:
    return [p["name"] for p in json.loads((TOP / "CMakePresets.json").read_text())["workflowPresets"]]


@pytest.mark.parametrize("as_root", [False, True], ids=["as-user", "as-root"])
def test_every_preset_and_check_of_the_tree_is_a_step(made_up_tree, tmp_path, as_root):
    tests = as_ctest_reads(made_up_tree, as_root, tmp_path)
    presets = workflow_presets()
    assert presets and sorted(presets) == sorted(steps.PRESETS)
    for preset in presets:
        assert preset in tests
        # Root's run is one user's, so each workflow runs again as the other.
        assert (f"{preset}@user" in tests) == as_root, preset
    # The skips check reads every workflow's report, each user's, and runs
    # only once each has passed.
    workflows = {name for name, (command, _) in tests.items()
                 if command[-1].startswith("cmake --workflow") or command[0] == ".ci/user-run"}
    assert len(workflows) == len(presets) * (2 if as_root else 1)
    assert set(tests["skips"][1]["FIXTURES_REQUIRED"]) == {steps.FOLDERS, *workflows}
    for name in workflows:
        assert tests[name][1]["FIXTURES_SETUP"] == [name]
    # Every check of .ci/ is some step's command, and the benchmark too.
    checks = {f".ci/{p.name}" for p in (TOP / ".ci").iterdir()
              if p.is_file() and os.access(p, os.X_OK) and p.name not in ("run", "user-run")}
    commands = {part for command, _ in tests.values() for word in command for part in word.split()}
    assert checks and checks <= commands, sorted(checks - commands)
    assert "bench/run" in commands


def test_each_step_is_held_and_named_in_its_run(made_up_tree, tmp_path):
    tests = as_ctest_reads(made_up_tree, True, tmp_path)
    # The run's folders are made first and removed last, around every step.
    assert tests["folders"][1]["FIXTURES_SETUP"] == [steps.FOLDERS]
    assert tests["folders-go"][1]["FIXTURES_CLEANUP"] == [steps.FOLDERS]
    for name, (_, props) in tests.items():
        if name.startswith("folders"):
            continue
        assert steps.FOLDERS in props["FIXTURES_REQUIRED"], name
        assert 0 < props["TIMEOUT"] <= steps.TIMEOUT and props["LABELS"], name
        # Its builds take the jobs it reserves (CTest shows no PROCESSORS of 1).
        assert f"MAKEFLAGS=-j{props.get('PROCESSORS', 1)}" in props["ENVIRONMENT"], name
    # Steps that build in one tree take turns there.
    assert set(tests["packages"][1]["RESOURCE_LOCK"]) == {"native", "windows"}
    assert tests["32-bit"][1]["RESOURCE_LOCK"] == ["native"]
