"""Power cuts on demand: an operation run in a child process that is killed (SIGKILL) at each of its renames.

The child watches its own renames through Python's audit hooks: os.rename and os.replace announce every
call as "os.rename", whoever makes it (the host layer, pathlib, shutil, or a native module calling the os
module at run time), and the one step that exchanges two folders announces itself as "oxbel.exchange".
No rename of these operations bypasses the os module, so none goes uncounted. The operation is run once
to count its renames, then once per kill point on a fresh copy of its site: just before each rename, and
just after it (at the next audit event the process raises, or at the end of the operation). After each kill the caller
restarts what the site's next start would (the store, the server's context) and checks what it finds.

With `notes`, a power cut is also made while each note is written that recovery relies on (a file written right
in a work folder): the note is left as far as its first 0 bytes, 1 byte and half of its bytes had reached the disk,
which is what a cut keeps of a file whose writer had not synced it yet. With `tampers`, the note is found in place
holding what no swap writes instead (TAMPERS: a disk's garbage, a hand's edit), as the process is killed; the other
product a tampered note may name is the folder OXBEL_TEST_OTHER of the environment prepare() gives.
"""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from .conftest import child_env

_PLAN = "OXBEL_TEST_KILL_AT"
RENAMES = ("os.rename", "oxbel.exchange")

# Runs before the operation in the child. arm() starts the count, so that setting up (starting an
# application, building fixtures) is never cut. A plan is "count", "N:before" or "N:after" (the N-th rename),
# "N:note:K" (the N-th note cut to K bytes, K being a number or "half", at the first event after it was opened), or
# "N:tamper:T" (the N-th note in place holding the tampered text T of TAMPERS at that event instead).
_PRELUDE = textwrap.dedent(f"""
    import os, signal, sys

    _plan = os.environ[{_PLAN!r}].split(":")
    _at, _when = (int(_plan[0]), _plan[1]) if _plan != ["count"] else (0, "")
    _seen = [0, False, False, 0]  # renames, armed, kill at the next event, notes
    _cut = []  # the note to cut at the next event, and the bytes of it to keep
    _tampered = []  # the note to put in place tampered at the next event
    _other = os.environ.get("OXBEL_TEST_OTHER", "")

    def _tamper_note():
        _seen[1] = False
        note = _tampered[0].removesuffix(".part")
        if os.path.lexists(note):
            os.remove(note)
        if _plan[2] == "link":
            os.symlink(_other, note)
        else:
            with open(note, "wb") as handle:
                handle.write({{"long": b"n" * 256, "newline": os.fsencode(os.path.basename(_other)) + b"\\n",
                               "path": os.fsencode(_other), "up": b"..",
                               "other": os.fsencode(os.path.basename(_other)), "here": b"."}}[_plan[2]])
        _die()

    def _die():
        _seen[1] = False  # os.kill is an audited event too
        os.kill(os.getpid(), signal.SIGKILL)

    def _a_note(args):
        path, flags = args[0], args[2]
        if not isinstance(path, (str, bytes, os.PathLike)) or not isinstance(flags, int):
            return False
        if not flags & (os.O_WRONLY | os.O_RDWR):
            return False
        return os.path.basename(os.path.dirname(os.path.abspath(os.fsdecode(path)))).startswith(".stage-")

    def _cut_note():
        _seen[1] = False
        path, keep = _cut[0]
        size = os.path.getsize(path)
        os.truncate(path, size // 2 if keep == "half" else min(int(keep), size))
        _die()

    def _watch(event, args):
        if not _seen[1]:
            return
        if _cut:
            _cut_note()
        if _tampered:
            _tamper_note()
        if _seen[2]:
            _die()
        if event in {RENAMES!r}:
            _seen[0] += 1
            if _seen[0] == _at and _when in ("before", "after"):
                if _when == "before":
                    _die()
                _seen[2] = True
        elif event == "open" and _a_note(args):
            _seen[3] += 1
            if _seen[3] == _at and _when == "note":
                _cut.append((os.path.abspath(os.fsdecode(args[0])), _plan[2]))
            elif _seen[3] == _at and _when == "tamper":
                _tampered.append(os.path.abspath(os.fsdecode(args[0])))

    def arm():
        _seen[1] = True

    sys.addaudithook(_watch)
""")

_EPILOGUE = textwrap.dedent("""
    _seen[1] = False
    if _cut:
        _cut_note()
    if _tampered:
        _tamper_note()
    if _seen[2]:
        _die()
    print(f"renames: {_seen[0]} notes: {_seen[3]}")
""")

# What a power cut keeps of a note being written: nothing, its first byte, half of it.
NOTE_CUTS = ("0", "1", "half")
# What a note may hold that no swap writes: a text too long for a name, a newline, an absolute path, "..", a link
# (to the other product's folder), another product's name, ".".
TAMPERS = ("long", "newline", "path", "up", "link", "other", "here")


def _results(*images):
    lines = [json.dumps({"ts": 1000.0 + i, "seq": i, "verdict": "NG", "image": name}) for i, name in enumerate(images)]
    return ("\n".join(lines) + "\n").encode()


# The product as a line runs it (package A imported), and package B forced over it: a new definition,
# new models, a longer result log with its pictures; a file of A that B lacks stays.
PACKAGE_A = {"product.json": b'{"modules": ["anomaly", "color"]}', "models/anomaly.json": b'{"threshold": 2.85}',
             "models/anomaly.npz": b"A" * 300, "models/color.json": b'{"threshold": 1}',
             "logs/results.jsonl": _results("1_NG.jpg", "2_NG.jpg"), "logs/1_NG.jpg": b"a1", "logs/2_NG.jpg": b"a2"}
PACKAGE_B = {"product.json": b'{"modules": ["anomaly", "color"], "roi": {"x": 1}}', "models/anomaly.json": b'{"threshold": 6}',
             "models/anomaly.npz": b"B" * 300, "logs/results.jsonl": _results("1_NG.jpg", "2_NG.jpg", "3_NG.jpg"),
             "logs/1_NG.jpg": b"b1", "logs/2_NG.jpg": b"b2", "logs/3_NG.jpg": b"b3", "models/extra/x.bin": b"x"}
# B forced over A: A's own result log is kept beside B's under a dated name, read here as one name.
B_OVER_A = {**PACKAGE_A, **PACKAGE_B, "logs/results-until.jsonl": PACKAGE_A["logs/results.jsonl"]}


def dateless(tree: dict) -> dict:
    """`tree` with a kept result log under the name it has whatever the date."""
    kept = re.compile(r"logs/results-until-[^/]+\.jsonl")
    return {("logs/results-until.jsonl" if kept.fullmatch(name) else name): data for name, data in tree.items()}


@dataclass
class Cut:
    point: str          # "before rename 3 of 7", "after rename 3 of 7" or "note 2 of 3 cut after half of its bytes"
    problem: str | None  # what the check found, None when the site was whole


def _run(script: str, plan: str, env: dict) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", _PRELUDE + textwrap.dedent(script) + _EPILOGUE],
                          env=child_env(**{_PLAN: plan}, **env), capture_output=True, text=True, timeout=120)


def cut_at_every_rename(script: str, prepare, check, folder: Path, workers: int = 4, notes: bool = False,
                        tampers: bool = False) -> list[Cut]:
    """Every kill point of `script` (Python run in a child; it calls arm() where the operation begins), with
    `notes` every cut of a note written on the way (NOTE_CUTS), and with `tampers` each such note tampered with
    (TAMPERS).

    prepare(site folder) lays out a fresh site and returns the child's environment; check(site folder)
    restarts on it and raises AssertionError saying what is not whole. The uncut run is checked too, and
    must have renamed something, or there is nothing to cut.
    """
    whole = folder / "uncut"
    whole.mkdir(parents=True)
    done = _run(script, "count", prepare(whole))
    counted = re.search(r"renames: (\d+) notes: (\d+)\s*$", done.stdout)
    assert done.returncode == 0 and counted, \
        f"the uncut operation failed ({done.returncode}): {done.stdout[-1000:]}{done.stderr[-3000:]}"
    count, written = int(counted[1]), int(counted[2])
    assert count > 0, "the operation renamed nothing: there is no kill point to try"
    assert written > 0 or not (notes or tampers), "the operation wrote no note: there is no note to cut"
    check(whole)

    # (plan, site folder, what the point is called)
    points = [(f"{n}:{when}", f"{when}-{n}", f"{when} rename {n} of {count}") for n in range(1, count + 1)
              for when in ("before", "after")]
    points += [(f"{n}:note:{keep}", f"note-{n}-{keep}", f"note {n} of {written} cut after {keep} of its bytes")
               for n in range(1, written + 1) for keep in NOTE_CUTS] if notes else []
    points += [(f"{n}:tamper:{kind}", f"tamper-{n}-{kind}", f"note {n} of {written} found tampered ({kind})")
               for n in range(1, written + 1) for kind in TAMPERS] if tampers else []
    sites = [folder / name for _, name, _ in points]
    envs = []
    for site in sites:
        site.mkdir()
        envs.append(prepare(site))
    with ThreadPoolExecutor(workers) as pool:
        runs = list(pool.map(lambda item: _run(script, item[0][0], item[1]), zip(points, envs)))
    cuts = []
    for (_, _, point), site, run in zip(points, sites, runs):
        if run.returncode != -signal.SIGKILL:
            cuts.append(Cut(point, f"not killed there (exit {run.returncode}): {run.stderr[-2000:]}"))
            continue
        try:
            check(site)
        except AssertionError as exc:
            cuts.append(Cut(point, str(exc).splitlines()[0] if str(exc) else "check failed"))
        else:
            cuts.append(Cut(point, None))
    return cuts


def assert_all_whole(cuts: list[Cut], what: str) -> None:
    broken = [cut for cut in cuts if cut.problem]
    print(f"{what}: {len(cuts)} kill points, {len(cuts) - len(broken)} left it whole")
    assert not broken, (f"{what}: {len(broken)} of {len(cuts)} kill points did not leave it whole:\n"
                        + "\n".join(f"  {cut.point}: {cut.problem}" for cut in broken))


def tree(folder: Path, leave_out=()) -> dict:
    """Every file below `folder` by its relative path, with its bytes; links by their target."""
    found = {}
    for path in sorted(Path(folder).rglob("*")):
        name = path.relative_to(folder).as_posix()
        if name in leave_out:
            continue
        if path.is_symlink():
            found[name] = ("link", os.readlink(path))
        elif path.is_file():
            found[name] = path.read_bytes()
    return found


def leftovers(folder: Path) -> list[str]:
    """Temporaries anywhere below `folder`: work folders, partial files."""
    return sorted(p.relative_to(folder).as_posix() for p in Path(folder).rglob("*")
                  if p.name.startswith((".stage-", ".import-", "oxbel-import-", "oxbel-export-"))
                  or p.name.endswith(".part"))


def assert_whole(site: Path, root: Path, product_id: str, states: dict, leave_out=(), read=None) -> None:
    """The product under `root` is byte for byte one of `states` (name: tree), every picture its result log
    names is there, no temporary is left anywhere in `site`, and an export carries the product's files only.
    read(tree) gives what is compared, where a file's bytes vary from run to run (a time stamp inside)."""
    from oxbel import paths, portability
    from oxbel.management.recordvault import Recordvault

    folder = paths.product_dir(product_id, root)
    got = tree(folder, leave_out)
    got = read(got) if read else got
    if got not in states.values():
        shares = ", ".join(f"{sum(got.get(k) == v for k, v in want.items())} of {len(want)} files of the {name}"
                           for name, want in states.items())
        raise AssertionError(f"{product_id} is a mix: {shares}; {len(got)} files in all")
    vault = Recordvault(root)
    for record in vault.tail(product_id, 100000):
        for key in ("image", "heatmap"):
            if record.get(key) and vault.image_path(product_id, record[key]) is None:
                raise AssertionError(f"the result log names {record[key]}, which is gone")
    if left := leftovers(site):
        raise AssertionError(f"temporaries left after the restart: {left}")
    exported = portability.export_product(product_id, site / "exported.zip", with_images=True, root=root)
    (site / "exported.zip").unlink()
    if set(exported["files"]) != set(tree(folder)):
        raise AssertionError(f"the export carries {sorted(set(exported['files']) ^ set(tree(folder)))} too")
