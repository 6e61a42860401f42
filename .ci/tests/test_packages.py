"""check-packages' readings of archives and programs, on made-up ones, and
check-reproducible's comparison."""

import io
import json
import shutil
import struct
import subprocess
import tarfile
import zipfile
from pathlib import Path

import pytest
from conftest import TOP, ci, expect
from hello_ci import packages

STAMP = 1766000000


def unix_owner(uid: int, gid: int) -> bytes:
    body = bytes([1, 4]) + uid.to_bytes(4, "little") + bytes([4]) + gid.to_bytes(4, "little")
    return struct.pack("<HH", packages.UNIX_OWNER, len(body)) + body


def make_tar(path: Path, uid: int, gid: int | None = None) -> None:
    with tarfile.open(path, "w:gz") as tar:
        info = tarfile.TarInfo("hello-1.0.0/bin/hello")
        info.uid, info.gid = uid, uid if gid is None else gid
        info.mtime = STAMP
        info.size = 8
        tar.addfile(info, io.BytesIO(b"program\n"))


def make_zip(path: Path, central: int, local: int) -> None:
    """A ZIP whose one entry's central directory says uid central and its own
    header uid local: the same bytes but for the owner."""
    def packed(uid: int) -> bytes:
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as z:
            info = zipfile.ZipInfo("hello-1.0.0/bin/hello", (2025, 12, 17, 19, 33, 20))
            info.extra = unix_owner(uid, uid)
            z.writestr(info, b"program\n")
        return out.getvalue()
    mine, theirs = packed(central), packed(local)
    start = mine.index(b"PK\x01\x02")
    path.write_bytes(theirs[:start] + mine[start:])


@pytest.mark.parametrize("make", [
    lambda p: make_tar(p.with_suffix(".tar.gz"), 1234),
    lambda p: make_zip(p.with_suffix(".zip"), 1234, 1234),
    # Root's in the central directory, uid 1234's in the entry's own header.
    lambda p: make_zip(p.with_suffix(".zip"), 0, 1234),
], ids=["tar.gz", "zip", "zip-headers"])
def test_owners_other_than_root_are_refused_until_packed_as_root(tmp_path, make):
    make(tmp_path / "hello")
    package = next(tmp_path.glob("hello.*"))
    expect("refuse", "entries owned by 1234/1234, not root (0/0)",
           *ci(TOP / ".ci/check-packages", "--owners", package))
    # CPack's post-build step gives them root, leaving the ZIP whole.
    code, said = ci("cmake", f"-DCPACK_PACKAGE_FILES={package}", "-P", TOP / "cmake/PackageOwners.cmake",
                    env={"SOURCE_DATE_EPOCH": str(STAMP)})
    assert code == 0, said
    expect("take", "", *ci(TOP / ".ci/check-packages", "--owners", package))
    if package.suffix == ".zip":
        with zipfile.ZipFile(package) as z:
            assert z.testzip() is None


def pe(machine: int = 0x8664, magic: int = 0x20B, subsystem: int = 3, stamp: int = 0, symbols: int = 0,
       signature: bytes = b"PE\0\0", table: int | None = None) -> bytes:
    """A program's headers, as the linker writes them: by default a 64-bit
    x86-64 console program, stripped and without a time stamp."""
    optional = bytearray(240 if magic == 0x20B else 224)
    struct.pack_into("<H", optional, 0, magic)
    struct.pack_into("<H", optional, 68, subsystem)
    table = (0x400 if symbols else 0) if table is None else table
    header = struct.pack("<HHIIIHH", machine, 0, stamp, table, symbols, len(optional), 0x22)
    return b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + signature + header + bytes(optional)


@pytest.mark.parametrize("program, wanted", [
    (pe(), []),
    (pe(stamp=1766000000), ["hello.exe carries a time stamp: 1766000000"]),
    (pe(symbols=12), ["hello.exe is shipped with its symbols (12)"]),
    # A table that the header points to, whatever count it gives.
    (pe(table=0x400), ["hello.exe is shipped with its symbols (0)"]),
    (pe(subsystem=2), ["hello.exe: subsystem GUI, not console"]),
    (pe(machine=0x14C, magic=0x10B), ["hello.exe: PE32, not PE32+", "hello.exe: machine i386 (0x14c), not x86-64"]),
    (pe(machine=0xAA64), ["hello.exe: machine arm64 (0xaa64), not x86-64"]),
    (pe(signature=b"ZZ\0\0"), ["hello.exe: no PE program: Invalid NT Headers signature."]),
    (b"#!/bin/sh\n", ["hello.exe: neither a PE nor an ELF program"]),
], ids=["right", "stamp", "symbols", "table", "gui", "i386", "arm64", "no-signature", "script"])
def test_an_exe_is_checked_as_what_it_is(tmp_path, program, wanted):
    (tmp_path / "hello.exe").write_bytes(program)
    assert packages.program_problems(tmp_path / "hello.exe") == wanted


@pytest.mark.parametrize("flags, wanted", [
    ([], []),
    (["-g"], ["hello is shipped with its symbols"]),
    (["-m32"], ["hello: ELF32, not ELF64", "hello: machine EM_386, not x86-64"]),
])
def test_an_elf_program_is_checked_as_what_it_is(tmp_path, flags, wanted):
    (tmp_path / "empty.c").write_text("int main(void) { return 0; }\n")
    built = subprocess.run(["cc", *flags, "-o", tmp_path / "hello", tmp_path / "empty.c"])
    assert built.returncode == 0, f"cc {' '.join(flags)} failed: CI installs g++-multilib for -m32"
    if not flags:
        assert packages.program_problems(tmp_path / "hello") == ["hello is shipped with its symbols"]
    if "-g" not in flags:
        subprocess.run(["strip", tmp_path / "hello"], check=True)
    assert packages.program_problems(tmp_path / "hello") == wanted


def test_entries_carry_their_time(tmp_path):
    make_tar(tmp_path / "hello.tar.gz", 0)
    make_zip(tmp_path / "hello.zip", 0, 0)
    assert [when for _, _, when in packages.entries(tmp_path / "hello.tar.gz")] == [STAMP]
    subprocess.run(["strip-nondeterminism", "--type", "zip", "--timestamp", str(STAMP), tmp_path / "hello.zip"],
                   check=True, env={"TZ": "UTC0", "PATH": "/usr/bin:/bin"})
    assert [when for _, _, when in packages.entries(tmp_path / "hello.zip")] == [STAMP]


def test_packages_that_differ_are_not_reproducible(tmp_path):
    for clone, text in (("a", "one"), ("b", "two")):
        (tmp_path / clone / "build/native").mkdir(parents=True)
        (tmp_path / clone / "build/native/hello-1.0.0-linux-x86_64.tar.gz").write_text(text)
    shutil.copytree(tmp_path / "a", tmp_path / "c")
    compare = [TOP / ".ci/check-reproducible", "--compare", tmp_path / "a"]
    expect("refuse", "NOT reproducible: build/native/hello-1.0.0-linux-x86_64.tar.gz",
           *ci(*compare, tmp_path / "b", "native"))
    expect("take", "", *ci(*compare, tmp_path / "c", "native"))
    (tmp_path / "c/build/native/hello-1.0.0-linux-x86_64.tar.gz").unlink()
    expect("refuse", "NOT reproducible: build/native/hello-1.0.0-linux-x86_64.tar.gz, which", *ci(*compare, tmp_path / "c", "native"))


def windows_zip(tmp_path: Path, readme: str = "hello\r\n", exe: bytes = pe(), owner: tuple[int, int] = (0, 0),
                when: tuple[int, ...] = (2025, 12, 17, 19, 33, 20), sums: str = "") -> Path:
    """The Windows package as the packaging step makes it, its entries dated
    STAMP in DOS time (UTC), with its SHA-256 file; any part of it changed."""
    package = tmp_path / "hello-1.0.0-windows-x86_64.zip"
    with zipfile.ZipFile(package, "w") as z:
        for name, text in (("hello.exe", exe), ("README.txt", readme), ("LICENSE.txt", "x" * 90 + "\r\n")):
            info = zipfile.ZipInfo(f"hello-1.0.0-windows-x86_64/{name}", when)
            info.extra = unix_owner(*owner)
            z.writestr(info, text)
    digest = sums or packages.hashlib.sha256(package.read_bytes()).hexdigest()
    (tmp_path / f"{package.name}.sha256").write_text(f"{digest}  {package.name}\n")
    return package


@pytest.mark.parametrize("made, wanted", [
    ({}, []),
    ({"owner": (0, 1234)}, ["entries owned by 0/1234, not root (0/0)"]),
    ({"when": (2025, 12, 18, 19, 33, 20)}, ["hello-1.0.0-windows-x86_64/hello.exe dated 2025-12-18 19:33:20 UTC,"
                                            " not the commit's 2025-12-17 19:33:20 UTC"]),
    ({"sums": "0" * 64}, ["does not match hello-1.0.0-windows-x86_64.zip.sha256"]),
    ({"exe": pe(subsystem=2)}, ["hello.exe: subsystem GUI, not console"]),
], ids=["right", "gid", "a-day-off", "sums", "gui-exe"])
def test_a_package_is_held_to_what_it_ships(tmp_path, monkeypatch, made, wanted):
    # Read in the tests' zone, far from UTC, so that a DOS time read as
    # local shows.
    monkeypatch.setenv("SOURCE_DATE_EPOCH", str(STAMP))
    found = packages.check_package(windows_zip(tmp_path, **made))
    assert len(found) == len(wanted) and all(w in f for f, w in zip(found, wanted)), found


@pytest.mark.parametrize("readme, wanted", [
    ("a line of 76 " + "x" * 63, ""),
    ("a line of 77 " + "x" * 64, "README.txt has lines over 76 characters: [2]"),
    ("a line that ends in LF alone\n", "README.txt has a line that does not end in CR LF"),
])
def test_windows_texts_show_whole_in_notepad(tmp_path, readme, wanted):
    # The licence keeps its authors' lines, however long.
    package = windows_zip(tmp_path, readme=f"hello\r\n{readme}\r\n")
    found = [p for p in packages.check_package(package) if "characters" in p or "CR LF" in p]
    assert found == ([f"{package.name}: {wanted}"] if wanted else [])


MADE_UP = {
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.25)
project(madeup NONE)
# What it builds names the folder it is built in, or does not.
file(GENERATE OUTPUT hello CONTENT "@WHAT@")
add_custom_target(hello ALL)
install(FILES ${CMAKE_BINARY_DIR}/hello DESTINATION bin COMPONENT program)
set(CPACK_GENERATOR TGZ)
include(CPack)
""",
    "CMakePresets.json": json.dumps({
        "version": 6,
        "configurePresets": [{"name": "native", "binaryDir": "${sourceDir}/build/native"}],
        "buildPresets": [{"name": "native", "configurePreset": "native"}],
        "packagePresets": [{"name": "native", "configurePreset": "native"}]}),
}


@pytest.mark.parametrize("what, verdict, wanted", [
    ("the same wherever", "take", ""),
    ("${CMAKE_SOURCE_DIR}", "refuse", "NOT reproducible: build/native/hello"),
], ids=["same", "own-path"])
def test_two_clones_are_built_and_compared(tmp_path, what, verdict, wanted):
    # Not one clone with itself: a build that names its clone's path differs.
    repo = tmp_path / "made up"
    repo.mkdir()
    for name, text in MADE_UP.items():
        (repo / name).write_text(text.replace("@WHAT@", what))
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    subprocess.run(["git", "-C", str(repo), "add", "."], check=True)
    subprocess.run(["git", "-C", str(repo), "-c", "user.name=made", "-c", "user.email=made@up", "commit", "-qm", "up"],
                   check=True)
    env = {k: "" for k in ("HELLO_CI_USER_FOLDER",)}
    expect(verdict, wanted, *ci(TOP / ".ci/check-reproducible", "--repository", repo, "native", env=env))


RUN = ["blackbox 1.0.0: testing hello.exe", "SKIP CctvLinksToFile: ran, but left the tree unchecked: why",
       "FAIL CctvIsFile: status 0, want 1", "1 passed, 1 failed, 1 skipped"]


@pytest.mark.parametrize("results, wanted", [
    (["passed", "SKIP ran, but left the tree unchecked: why", "FAIL status 0, want 1"], ""),
    (["FAIL status 0, want 1", "SKIP ran, but left the tree unchecked: why", "passed"],
     "says CctvLinksToDirectory 'FAIL status 0, want 1', where its run said 'passed'"),
    (["passed", "SKIP another reason", "FAIL status 0, want 1"], "says CctvLinksToFile 'SKIP another reason'"),
    (["passed", "SKIP ran, but left the tree unchecked: why"], "gave 2 result lines for 3 rows"),
], ids=["as-run", "swapped", "other-reason", "fewer"])
def test_the_report_says_what_the_run_did(results, wanted):
    report = ["report: 3 cases that lay out a link"]
    for row, result in zip(["CctvLinksToDirectory", "CctvLinksToFile", "CctvIsFile"], [*results, None]):
        report += [f"row {row}", "  wants: status 0"] + ([f"  result: {result}"] if result else [])
    problems = packages.report_problems(RUN, report)
    assert (problems == []) if not wanted else any(wanted in p for p in problems), problems
