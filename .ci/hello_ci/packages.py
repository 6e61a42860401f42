"""Makes the packages of each preset given (default: native windows), checks
every package against the SHA-256 file beside it, and checks that each holds
what its users look for, where they look: its entries, their time (the last
commit's) and owner (root's, in a ZIP's central directory and its local
headers alike), CR LF in the Windows text files, and lines of at most 76
characters in all but the licence, and programs shipped as what they are:
a 64-bit x86-64 ELF, or a PE32+ x86-64 console exe without a time stamp,
each without symbols, as pefile and pyelftools read them. The Windows
tests package is unpacked beside the program's, and its runner run there
under Wine. With --owners, only checks that every entry of each package
named is root's.

    .ci/check-packages [--no-runner] [PRESET...]
    .ci/check-packages --runner          # the runner alone, on the packages made
    .ci/check-packages --owners PACKAGE...
"""

import argparse
import calendar
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

import pefile
from elftools.common.exceptions import ELFError
from elftools.elf.elffile import ELFFile

TOP = Path(__file__).resolve().parent.parent.parent
UNIX_OWNER = 0x7875  # Info-ZIP's Unix field: version, then uid and gid, each with its size
EXTENDED_TIME = 0x5455  # flags, then the modification time, UTC seconds
WIDTH = 76  # the widest line of a text file shipped for Windows
# No Mono or Gecko prompt, no menu entries, and no debug chatter from Wine.
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe="}


def extra_fields(extra: bytes) -> dict[int, bytes]:
    fields, at = {}, 0
    while at + 4 <= len(extra):
        kind, size = struct.unpack_from("<HH", extra, at)
        fields[kind] = extra[at + 4:at + 4 + size]
        at += 4 + size
    return fields


def owner_of(field: bytes) -> tuple[int, int]:
    uid_size = field[1]
    uid = int.from_bytes(field[2:2 + uid_size], "little")
    gid_size = field[2 + uid_size]
    gid = int.from_bytes(field[3 + uid_size:3 + uid_size + gid_size], "little")
    return uid, gid


def local_extra(raw: bytes, info: zipfile.ZipInfo) -> bytes:
    """An entry's own header's extra fields, which zipfile does not read."""
    at = info.header_offset
    if raw[at:at + 4] != b"PK\x03\x04":
        raise ValueError(f"{info.filename}: no local header at {at}")
    name_size, extra_size = struct.unpack_from("<HH", raw, at + 26)
    return raw[at + 30 + name_size:at + 30 + name_size + extra_size]


def entries(package: Path) -> list[tuple[str, set[tuple[int, int]], int | None]]:
    """Each file entry's name, every owner its headers record, and its time."""
    found = []
    if package.name.endswith(".tar.gz"):
        with tarfile.open(package) as tar:
            for member in tar.getmembers():
                found.append((member.name + ("/" if member.isdir() else ""), {(member.uid, member.gid)},
                              int(member.mtime)))
        return found
    raw = package.read_bytes()
    with zipfile.ZipFile(package) as z:
        for info in z.infolist():
            owners = set()
            stamp = None
            for extra in (info.extra, local_extra(raw, info)):
                fields = extra_fields(extra)
                if UNIX_OWNER in fields:
                    owners.add(owner_of(fields[UNIX_OWNER]))
                if EXTENDED_TIME in fields and fields[EXTENDED_TIME][0] & 1 and stamp is None:
                    stamp = struct.unpack_from("<i", fields[EXTENDED_TIME], 1)[0]
            if stamp is None:
                # The packaging step writes the DOS time in UTC.
                stamp = calendar.timegm((*info.date_time, 0, 0, 0))
            found.append((info.filename, owners, stamp))
    return found


def owned_by_root(package: Path) -> str:
    """What is wrong with a package's owners, or ""."""
    others = sorted({o for _, owners, _ in entries(package) for o in owners if o != (0, 0)})
    if others:
        return f"{package.name}: entries owned by {' '.join(f'{u}/{g}' for u, g in others)}, not root (0/0)"
    return ""


def pe_problems(program: Path) -> list[str]:
    """What is wrong with a shipped exe: anything but a 64-bit x86-64
    console program without symbols or a time stamp, as pefile reads it."""
    try:
        pe = pefile.PE(str(program), fast_load=True)
    except pefile.PEFormatError as e:
        return [f"{program.name}: no PE program: {e.value}"]
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    problems = []
    if optional.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS:
        problems.append(f"{program.name}: {'PE32' if optional.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE else hex(optional.Magic)},"
                        " not PE32+")
    if header.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
        name = pefile.MACHINE_TYPE.get(header.Machine, "unknown").replace("IMAGE_FILE_MACHINE_", "").lower()
        problems.append(f"{program.name}: machine {name} ({header.Machine:#x}), not x86-64")
    if optional.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]:
        name = {2: "GUI"}.get(optional.Subsystem) or pefile.SUBSYSTEM_TYPE.get(optional.Subsystem, optional.Subsystem)
        problems.append(f"{program.name}: subsystem {name}, not console")
    if header.PointerToSymbolTable or header.NumberOfSymbols:
        problems.append(f"{program.name} is shipped with its symbols ({header.NumberOfSymbols})")
    if header.TimeDateStamp:
        problems.append(f"{program.name} carries a time stamp: {header.TimeDateStamp}")
    return problems


def elf_problems(program: Path) -> list[str]:
    """What is wrong with a shipped Unix program: anything but an x86-64
    ELF64 without a symbol table, as pyelftools reads it."""
    with open(program, "rb") as f:
        try:
            elf = ELFFile(f)
        except ELFError as e:
            return [f"{program.name}: no ELF program: {e}"]
        problems = []
        if elf.elfclass != 64:
            problems.append(f"{program.name}: ELF{elf.elfclass}, not ELF64")
        if elf["e_machine"] != "EM_X86_64":
            problems.append(f"{program.name}: machine {elf['e_machine']}, not x86-64")
        if any(section["sh_type"] == "SHT_SYMTAB" for section in elf.iter_sections()):
            problems.append(f"{program.name} is shipped with its symbols")
    return problems


def program_problems(program: Path) -> list[str]:
    """What is wrong with a program shipped in a package, by its kind."""
    with open(program, "rb") as f:
        magic = f.read(4)
    if magic[:2] == b"MZ":
        return pe_problems(program)
    if magic == b"\x7fELF":
        return elf_problems(program)
    return [f"{program.name}: neither a PE nor an ELF program"]


def commit_time() -> int | None:
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    said = subprocess.run(["git", "log", "-1", "--format=%ct"], capture_output=True, text=True, cwd=TOP)
    return int(said.stdout) if said.returncode == 0 else None


def top_folder(package: Path) -> str:
    """The folder a package unpacks into: the tests ZIP's is the program's."""
    name = re.sub(r"(\.tar\.gz|\.zip)$", "", package.name)
    return re.sub(r"-tests$", "", name)


WANTED = [
    (r"-linux-.*\.tar\.gz$", ["bin/hello", "share/man/man1/hello.1", "share/doc/hello/README.md",
                              "share/doc/hello/LICENSE"], []),
    (r"-windows-.*-tests\.zip$", ["blackbox.exe", "line_probe.exe", "TESTING.txt"], ["TESTING.txt"]),
    (r"-windows-.*\.zip$", ["hello.exe", "README.txt", "LICENSE.txt"], ["README.txt", "LICENSE.txt"]),
]


def check_package(package: Path) -> list[str]:
    """What is wrong with one package made here."""
    problems = []
    sums = package.with_name(package.name + ".sha256").read_text().split()
    if sums[:1] != [hashlib.sha256(package.read_bytes()).hexdigest()]:
        problems.append(f"{package.name} does not match {package.name}.sha256")
    listed = entries(package)
    stamp = commit_time()
    for name, _, when in listed:
        if stamp is not None and when != stamp:
            problems.append(f"{package.name}: {name} dated {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(when))}"
                            f" UTC, not the commit's {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(stamp))} UTC")
            break
    wrong = owned_by_root(package)
    if wrong:
        problems.append(wrong)
    kind = next((w for w in WANTED if re.search(w[0], package.name)), None)
    if not kind:
        return problems + [f"{package.name}: not a package we make"]
    top = top_folder(package)
    files = sorted(n for n, _, _ in listed if not n.endswith("/"))
    want = sorted(f"{top}/{f}" for f in kind[1])
    if files != want:
        problems.append(f"{package.name} holds {files}, wanted {want}")
    with tempfile.TemporaryDirectory() as unpacked:
        if package.name.endswith(".zip"):
            with zipfile.ZipFile(package) as z:
                for text in kind[2]:
                    lines = z.read(f"{top}/{text}").split(b"\n")
                    if any(not line.endswith(b"\r") for line in lines[:-1]) or lines[-1]:
                        problems.append(f"{package.name}: {text} has a line that does not end in CR LF")
                    # As Notepad and a console window show it whole; the
                    # licence stays as its authors wrote it.
                    wide = [n + 1 for n, line in enumerate(lines) if len(line.rstrip(b"\r").decode()) > WIDTH]
                    if wide and text != "LICENSE.txt":
                        problems.append(f"{package.name}: {text} has lines over {WIDTH} characters: {wide}")
                z.extractall(unpacked)
        else:
            with tarfile.open(package) as tar:
                tar.extractall(unpacked)
        for program in [p for p in Path(unpacked).rglob("*") if p.is_file()]:
            if program.suffix == ".exe" or program.parent.name == "bin":
                problems += program_problems(program)
    return problems


# Where the runner makes its cases: the build tree's scratch folder, which
# the next windows run's tests and the next check empty first, so that a
# runner that an interrupt kills leaves nothing for good.
SCRATCH = TOP / "build/windows/scratch"


def empty_scratch() -> None:
    subprocess.run(["chmod", "-R", "u+rwx", str(SCRATCH)], stderr=subprocess.DEVNULL)
    shutil.rmtree(SCRATCH, ignore_errors=True)
    SCRATCH.mkdir(parents=True)


def run_runner(folder: Path, prefix: Path, label: str, *args: str) -> tuple[int, list[str]]:
    """Runs the tests package's runner as a Windows user would, its report
    read from a pipe and shown as it comes, in a zone far from UTC."""
    env = dict(os.environ, **WINE_ENV, WINEPREFIX=str(prefix), TZ="XYZ-14",
               BLACKBOX_SCRATCH="Z:" + str(SCRATCH).replace("/", "\\"))
    # Watched as the tests' own Wine programs are.
    proc = subprocess.Popen([str(TOP / "tests/on-wine.sh"), "wine", "./blackbox.exe", *args], cwd=folder, env=env,
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = []
    for raw in proc.stdout:
        line = raw.decode(errors="replace").rstrip("\r\n")
        lines.append(line)
        print(f"packages: {label}: {line}", flush=True)
    return proc.wait(), lines


def run_tests_package(scratch: Path) -> list[str]:
    """The tests ZIP's runner, beside the unpacked program, under Wine."""
    zips = sorted((TOP / "build/windows").glob("hello-*-windows-*.zip"))
    if not any(z.name.endswith("-tests.zip") for z in zips) or not shutil.which("wine"):
        why = "no wine here (Debian: wine)" if not shutil.which("wine") else "no tests ZIP was made"
        # CI installs both, so there a missing one is a fault.
        if os.environ.get("CI") == "true":
            return [f"the tests package's runner cannot run: {why}"]
        print(f"packages: the tests package's runner not run: {why}")
        return []
    for z in zips:
        with zipfile.ZipFile(z) as archive:
            archive.extractall(scratch)
    folder = next(scratch.glob("hello-*"))
    # The tests' own prefix where they left it whole, else one made here.
    prefix = TOP / "build/windows/wineprefix"
    if not (prefix / ".hello-prefix-ready").exists():
        prefix = scratch / "wineprefix"
        print("packages: making a Wine prefix for the tests package's runner, for some seconds")
    session = [str(TOP / "cmake/wine-session.sh")]
    env = dict(os.environ, **WINE_ENV)
    if subprocess.run([*session, "start", str(prefix)], env=env).returncode != 0:
        return [f"the Wine session in {prefix} did not start"]
    in_temp = set(prefix.glob("drive_c/users/*/Temp/hello-blackbox-*"))
    problems = []
    try:
        empty_scratch()
        # Dated 1970, so that a case made in it, even one removed since, shows.
        os.utime(SCRATCH, ns=(0, 0))
        began = time.monotonic()
        ran, report = run_runner(folder, prefix, "runner")
        print(f"packages: the runner took {time.monotonic() - began:.0f} s")
        reported, answer = run_runner(folder, prefix, "report", "--report")
    finally:
        if subprocess.run([*session, "stop", str(prefix)], env=env).returncode != 0:
            problems.append(f"the Wine session in {prefix} did not end")
    if SCRATCH.stat().st_mtime_ns == 0:
        problems.append(f"the runner made no case in BLACKBOX_SCRATCH, {SCRATCH}")
    made = sorted(set(prefix.glob("drive_c/users/*/Temp/hello-blackbox-*")) - in_temp)
    if made:
        problems.append(f"the runner made its cases in the prefix's Temp, not in BLACKBOX_SCRATCH: {made[0]}")
    if ran != 0:
        problems.append(f"the tests package's runner ended with status {ran}")
    if not report or not re.fullmatch(r"\d+ passed, 0 failed, \d+ skipped", report[-1]):
        problems.append("the tests package's runner did not end with N passed, 0 failed, K skipped")
    if reported != 0 or not answer or not re.fullmatch(r"report: [1-9]\d* cases that lay out a link", answer[-1]):
        problems.append(f"blackbox.exe --report did not end with its count of cases (status {reported})")
    problems += report_problems(report, answer)
    return problems


def report_problems(run: list[str], report: list[str]) -> list[str]:
    """What is wrong with the runner's --report, held to its run: a result
    line for every row, each saying what the run said of that row (no line
    where it passed, SKIP ROW: WHY, or FAIL ROW: ...)."""
    problems = []
    rows = [line[len("row "):] for line in report if line.startswith("row ")]
    results = [line[len("  result: "):] for line in report if re.match(r"  result: (passed$|FAIL |SKIP )", line)]
    if len(rows) != len(results):
        return [f"blackbox.exe --report gave {len(results)} result lines for {len(rows)} rows"]
    for row, result in zip(rows, results):
        said = next((line for line in run if line.startswith((f"SKIP {row}: ", f"FAIL {row}: "))), "")
        ran = "passed" if not said else said.replace(f" {row}: ", " ", 1)
        if result.split()[0] != ran.split()[0] or (ran.startswith("SKIP") and result != ran):
            problems.append(f"blackbox.exe --report says {row} {result!r}, where its run said {ran!r}")
    return problems


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog=".ci/check-packages", description=__doc__.split("\n\n")[0])
    parser.add_argument("--owners", action="store_true", help="only check that each PACKAGE's entries are root's")
    parts = parser.add_mutually_exclusive_group()
    parts.add_argument("--no-runner", action="store_true", help="make and check the packages, but run no runner")
    parts.add_argument("--runner", action="store_true",
                       help="only run the tests package's runner, on the Windows packages made before")
    parser.add_argument("names", nargs="*", metavar="PRESET|PACKAGE")
    args = parser.parse_args(argv)
    problems = []
    if args.runner:
        with tempfile.TemporaryDirectory() as scratch:
            problems += run_tests_package(Path(scratch))
    elif args.owners:
        for package in args.names:
            wrong = owned_by_root(Path(package))
            if wrong:
                problems.append(wrong)
        if not problems:
            print(f"packages: every entry of {len(args.names)} packages is root's")
    else:
        presets = args.names or ["native", "windows"]
        for preset in presets:
            build = TOP / "build" / preset
            for old in [*build.glob("hello-*.tar.gz"), *build.glob("hello-*.zip"), *build.glob("hello-*.sha256")]:
                old.unlink()
            made = subprocess.run(["cpack", "--preset", preset], cwd=TOP, capture_output=True, text=True)
            if made.returncode != 0:
                problems.append(f"{preset}: cpack failed:\n{made.stdout[-2000:]}{made.stderr[-2000:]}")
                continue
            sums = sorted(build.glob("hello-*.sha256"))
            if not sums:
                problems.append(f"{preset}: no checksum file")
            for s in sums:
                package = s.with_name(s.name[:-len(".sha256")])
                found = check_package(package)
                problems += found
                if not found:
                    print(f"packages: {package.name}: as its users look for it")
        if "windows" in presets and not args.no_runner:
            with tempfile.TemporaryDirectory() as scratch:
                problems += run_tests_package(Path(scratch))
    for problem in problems:
        print(f"packages: {problem}", file=sys.stderr)
    return 1 if problems else 0
