"""The system calls of an operation run in a child process, in order, as strace records them.

A power cut keeps only what reached the disk, so the tests here show that what a step relies on (a record
before the PLC is told, a new folder before the swap that puts it in place) was synced before that step.
The child marks where its operation begins and ends with mark(name), a call strace sees by its name.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

from .conftest import child_env

STRACE = shutil.which("strace")
needs_strace = pytest.mark.skipif(STRACE is None, reason="strace is not installed (scripts/bootstrap.sh installs it "
                                                         "when run as root): the order of system calls cannot be "
                                                         "recorded")

_TRACED = ("fsync", "fdatasync", "rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "write",
           "faccessat", "faccessat2", "access", "sendto", "link", "linkat", "sendfile", "copy_file_range")
_PRELUDE = textwrap.dedent("""
    import os

    def mark(name):
        os.access("MARK-" + name, os.F_OK)
""")
_LINE = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")
_UNFINISHED = re.compile(r"^(\d+)\s+(\w+)\((.*) <unfinished \.\.\.>$")
_RESUMED = re.compile(r"^(\d+)\s+<\.\.\. (\w+) resumed>(.*)$")


@dataclass
class Call:
    name: str
    args: str

    def on(self, path) -> bool:
        """Whether the call is made on `path` (a descriptor of it, or its name)."""
        return f"<{path}>" in self.args or f'"{path}"' in self.args

    @property
    def syncs(self) -> bool:
        return self.name in ("fsync", "fdatasync")


def traced(script: str, tmp_path: Path, **env: str) -> list[Call]:
    """The calls of `script` (run in a child, after a prelude defining mark) between mark("start") and
    mark("end"); AssertionError with its output when it fails."""
    log = tmp_path / "strace.log"
    run = subprocess.run([STRACE, "-f", "-qq", "-y", "-s", "4096", "-e", f"trace={','.join(_TRACED)}", "-o", str(log),
                          sys.executable, "-c", _PRELUDE + textwrap.dedent(script)],
                         env=child_env(**env), capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, f"the traced child failed ({run.returncode}): {run.stdout[-1000:]}{run.stderr[-3000:]}"
    calls, pending = [], {}
    for line in log.read_text(encoding="utf-8", errors="replace").splitlines():
        if match := _UNFINISHED.match(line):
            pending[match[1]] = (match[2], match[3])
            continue
        if match := _RESUMED.match(line):
            name, start = pending.pop(match[1], (match[2], ""))
            line = f"{name}({start}{match[3]}"
        if match := _LINE.match(line):
            calls.append(Call(match[1], match[2]))
    names = [call.args for call in calls]
    begin = next(i for i, args in enumerate(names) if '"MARK-start"' in args)
    end = next(i for i, args in enumerate(names) if '"MARK-end"' in args)
    return calls[begin + 1:end]


def first(calls: list[Call], what: str, test, after: int = -1) -> int:
    """The index of the first call after `after` for which test(call) holds; AssertionError naming `what`."""
    for index in range(after + 1, len(calls)):
        if test(calls[index]):
            return index
    raise AssertionError(f"no {what} after call {after}: " + "; ".join(f"{c.name}({c.args[:120]})" for c in calls))


def synced_between(calls: list[Call], path, start: int, end: int) -> bool:
    """Whether `path` (a file or folder) was synced by a call between the indexes start and end."""
    return any(call.syncs and call.on(path) for call in calls[start + 1:end])
