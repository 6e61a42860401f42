"""check-packages' readings of archives and programs, on made-up ones, and
check-reproducible's comparison."""

import io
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


def make_tar(path: Path, uid: int) -> None:
    with tarfile.open(path, "w:gz") as tar:
        info = tarfile.TarInfo("hello-1.0.0/bin/hello")
        info.uid = info.gid = uid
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


def pe(stamp: int, symbols_at: int, symbols: int) -> bytes:
    header = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40)
    return header + b"PE\0\0" + struct.pack("<HHIII", 0x8664, 0, stamp, symbols_at, symbols)


@pytest.mark.parametrize("program, wanted", [
    (pe(0, 0, 0), ""),
    (pe(1766000000, 0, 0), "carries a time stamp"),
    (pe(0, 0x400, 12), "is shipped with its symbols"),
])
def test_an_exe_ships_without_symbols_or_stamp(tmp_path, program, wanted):
    (tmp_path / "hello.exe").write_bytes(program)
    said = packages.stripped(tmp_path / "hello.exe")
    assert (wanted in said) if wanted else said == ""


def test_an_elf_program_ships_without_symbols(tmp_path):
    (tmp_path / "empty.c").write_text("int main(void) { return 0; }\n")
    subprocess.run(["cc", "-o", tmp_path / "hello", tmp_path / "empty.c"], check=True)
    assert "is shipped with its symbols" in packages.stripped(tmp_path / "hello")
    subprocess.run(["strip", tmp_path / "hello"], check=True)
    assert packages.stripped(tmp_path / "hello") == ""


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


@pytest.mark.parametrize("readme, wanted", [
    ("a line of 76 " + "x" * 63, ""),
    ("a line of 77 " + "x" * 64, "README.txt has lines over 76 characters: [2]"),
    ("a line that ends in LF alone\n", "README.txt has a line that does not end in CR LF"),
])
def test_windows_texts_show_whole_in_notepad(tmp_path, readme, wanted):
    # The licence keeps its authors' lines, however long.
    package = tmp_path / "hello-1.0.0-windows-x86_64.zip"
    with zipfile.ZipFile(package, "w") as z:
        z.writestr("hello-1.0.0-windows-x86_64/hello.exe", pe(0, 0, 0))
        z.writestr("hello-1.0.0-windows-x86_64/README.txt", f"hello\r\n{readme}\r\n")
        z.writestr("hello-1.0.0-windows-x86_64/LICENSE.txt", "x" * 90 + "\r\n")
    (tmp_path / f"{package.name}.sha256").write_text(
        f"{packages.hashlib.sha256(package.read_bytes()).hexdigest()}  {package.name}\n")
    found = [p for p in packages.check_package(package) if "characters" in p or "CR LF" in p]
    assert found == ([f"{package.name}: {wanted}"] if wanted else [])
