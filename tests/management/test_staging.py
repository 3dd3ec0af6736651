import fcntl
import os
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from oxbel.management import staging

from ..syscalls import first, needs_strace, synced_between, traced


@pytest.fixture
def products(tmp_path):
    folder = tmp_path / "products"
    (folder / "p").mkdir(parents=True)
    (folder / "p" / "product.json").write_text("new")
    return folder


def stage_of(products, name, old=True, record="p"):
    """What a process killed during a swap of product p left: the former product aside, the note of its place."""
    stage = products / name
    stage.mkdir()
    if old:
        (stage / "old").mkdir()
        (stage / "old" / "product.json").write_text("former")
    if record is not None:
        (stage / "target").write_text(record)
    return stage


@pytest.mark.parametrize("in_place, record, new_left, kept, product", [
    (False, "p", True, False, "former"),  # cut between the two renames: the former product goes back
    (True, "p", False, False, "new"),     # cut after them: the new product stays, the former one goes
    (True, None, False, True, "new"),     # an earlier version's stage: nothing says where its files belong
    (True, "p", True, True, "new"),       # the new copy never left the stage: p is not what the swap put there
])
def test_the_sweep_never_deletes_a_moved_aside_product_that_is_not_whole_in_place(products, in_place, record,
                                                                                    new_left, kept, product):
    if not in_place:
        (products / "p" / "product.json").unlink()
        (products / "p").rmdir()
    stage = stage_of(products, ".stage-cut" if record else ".import-cut", record=record)
    if new_left:
        (stage / "new").mkdir()
        (stage / "new" / "product.json").write_text("next")
    staging.sweep(products)
    assert stage.exists() == kept
    assert (products / "p" / "product.json").read_text() == product


# "@" stands for a folder of the test's own outside the products; "->" for a note that is a link to a file holding
# the product's name.
@pytest.mark.parametrize("record", ["", "@/p", "..", "../p", ".stage-cut", "p/../..", "p" * 256, "p\n", "q", ".",
                                    "->p"])
def test_a_moved_aside_product_whose_note_reads_as_no_place_is_kept_and_nothing_is_put_elsewhere(products, tmp_path,
                                                                                                  record):
    (tmp_path / "elsewhere").mkdir()
    (products / "q").mkdir()  # another product, which a note may name
    (products / "q" / "product.json").write_text("other")
    (products / "p" / "product.json").unlink()
    (products / "p").rmdir()
    stage = stage_of(products, ".stage-cut", record=None)
    (stage / "new").mkdir()  # cut between the two renames: the new copy waits in the stage
    (stage / "new" / "product.json").write_text("next")
    if record.startswith("->"):
        (tmp_path / "elsewhere" / "note").write_text(record[2:])
        (stage / "target").symlink_to(tmp_path / "elsewhere" / "note")
    else:
        (stage / "target").write_text(record.replace("@", str(tmp_path / "elsewhere")))
    staging.sweep(products)
    assert (stage / "old" / "product.json").read_text() == "former"
    assert sorted(os.listdir(products)) == [".stage-cut", "q"] and (products / "q" / "product.json").read_text() == "other"
    assert sorted(os.listdir(tmp_path)) == ["elsewhere", "products"]
    assert os.listdir(tmp_path / "elsewhere") == (["note"] if record.startswith("->") else [])


@pytest.fixture
def held(tmp_path):
    """A product folder with a disk of its own mounted on it, whose content a swap killed midway had moved aside
    (the emptying note, the former entries in old/) with the new ones ready in new/."""
    folder = tmp_path / "p"
    stage = folder / ".stage-cut"
    for name, text in (("old/product.json", "former"), ("old/models/m.json", "former"), ("new/product.json", "next"),
                       ("new/models/m.json", "next"), ("emptying", "")):
        (stage / name).parent.mkdir(parents=True, exist_ok=True)
        (stage / name).write_text(text)
    return folder


@pytest.mark.parametrize("filling, product", [
    (b"new", "next"),      # written whole (by this build or the one before): the rest of the new entries go in
    (None, "former"),      # not written yet: the former entries go back
    (b"", "former"),       # cut before its first byte: read as the stage itself, it moved the stage in
    (b"ne", "former"),     # cut midway: it named nothing there, and left the product empty
    (b".", "former"), (b"..", "former"), (b"old", "former"), (b"emptying", "former"), (b"new/models", "former"),
    (b"@", "former"),      # a folder outside the stage ("@": one of the test's own)
    (b"n" * 256, "former"),  # longer than a name may be
    (b"new\n", "former"), (b"link", "former"),  # a link to the new folder
    (b"->new", "former"),  # the note a link to a file that names the new folder
])
def test_a_start_finishes_a_held_swap_only_from_a_filling_note_that_stands_whole(held, tmp_path, filling, product):
    outside = tmp_path / "elsewhere"
    (outside / "kept").mkdir(parents=True)
    stage = held / ".stage-cut"
    (stage / "link").symlink_to(stage / "new")
    if filling is not None and filling.startswith(b"->"):
        (tmp_path / "note").write_bytes(filling[2:])
        (stage / "filling").symlink_to(tmp_path / "note")
    elif filling is not None:
        (stage / "filling").write_bytes(filling.replace(b"@", os.fsencode(outside)))
    staging.sweep(held)
    assert sorted(os.listdir(held)) == ["models", "product.json"]
    assert (held / "product.json").read_text() == product
    assert (held / "models" / "m.json").read_text() == product
    assert os.listdir(outside) == ["kept"]


def test_a_held_swap_whose_new_entries_came_in_before_its_filling_note_was_damaged_keeps_both(held):
    stage = held / ".stage-cut"
    (stage / "filling").write_bytes(b"n" * 300)
    (stage / "new" / "models").rename(held / "models")
    staging.sweep(held)
    assert (held / "models" / "m.json").read_text() == "next"
    assert (stage / "old" / "product.json").read_text() == "former"
    assert (stage / "old" / "models" / "m.json").read_text() == "former"
    assert not (held / "product.json").exists()


def test_a_work_folder_that_cannot_be_cleared_stops_neither_the_others_nor_the_start(products, monkeypatch):
    for product in ("p", "q"):
        if (products / product).exists():
            (products / product / "product.json").unlink()
            (products / product).rmdir()
        stage = stage_of(products, f".stage-{product}", record=product)
        (stage / "new").mkdir()
    real, failed = staging._put_back, []

    def first_fails(stage):
        if not failed:
            failed.append(stage.name)
            raise OSError(36, "File name too long")
        return real(stage)

    monkeypatch.setattr(staging, "_put_back", first_fails)
    assert staging.sweep(products) == 1
    back = "q" if failed == [".stage-p"] else "p"
    assert sorted(os.listdir(products)) == sorted([back, failed[0]])
    assert (products / back / "product.json").read_text() == "former"


def test_a_forced_import_over_a_product_left_emptied_with_a_note_too_long_for_a_name_lands(tmp_path, monkeypatch):
    from oxbel import portability
    from oxbel.management.product import ProductStore

    root = tmp_path / "art"
    store = ProductStore(root)
    store.create("px", {"modules": []})
    portability.export_product("px", tmp_path / "px.zip", root=root)
    # A disk of its own on the product's folder, whose swap was killed with its entries aside and a filling note
    # of garbage: the start and the import's own clean-up read it as not written.
    monkeypatch.setattr(staging, "home", lambda folder: Path(os.path.realpath(folder)))
    folder = root / "products" / "px"
    stage = folder / ".stage-cut"
    (stage / "old").mkdir(parents=True)
    (folder / "product.json").rename(stage / "old" / "product.json")
    (stage / "emptying").write_bytes(b"")
    (stage / "filling").write_bytes(b"x" * 300)
    imported = portability.import_product(tmp_path / "px.zip", force=True, root=root)
    assert imported.name == "px" and ProductStore(root).list() == ["px"]
    assert sorted(os.listdir(folder)) == ["product.json"]


def test_the_sweep_leaves_a_stage_whose_process_lives(products):
    stage = stage_of(products, ".stage-live", old=False, record=None)
    (stage / "package.zip").write_bytes(b"a second server's upload")
    held = os.open(stage, os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        assert staging.sweep(products) == 0
        assert (stage / "package.zip").exists()
    finally:
        os.close(held)
    assert staging.sweep(products) == 1 and not stage.exists()


def test_a_swap_interrupted_between_its_two_renames_puts_the_former_product_back(products, monkeypatch):
    # Ctrl+C (or a failed rename) in the live process, not a kill: closing the stage must not delete the former
    # product it holds while nothing stands in its place.
    monkeypatch.setattr(staging, "exchange", lambda new, target: False)
    real_rename, renames = os.rename, []

    def rename(source, destination):
        renames.append(source)
        if len(renames) == 2:
            raise KeyboardInterrupt
        real_rename(source, destination)

    with pytest.raises(KeyboardInterrupt), staging.Stage(products) as stage:
        (stage.path / "new").mkdir()
        (stage.path / "new" / "product.json").write_text("next")
        monkeypatch.setattr(os, "rename", rename)
        stage.swap(stage.path / "new", products / "p")
    monkeypatch.setattr(os, "rename", real_rename)
    assert (products / "p" / "product.json").read_text() == "new"
    assert [path.name for path in products.iterdir()] == ["p"]


# ------------------------------------------------------------------ power cut

_SETUP = """
    import numpy as np
    from pathlib import Path
    from oxbel import portability
    from oxbel.management import product, staging
    from oxbel.management.product import ProductStore
    from oxbel.schemas.common import ModelState
    root = Path({root!r})
    store = ProductStore(root)
    if {two_renames}:
        staging._renameat2 = False  # a file system that cannot exchange two folders
"""
# Each operation runs between mark("start") and mark("end"); product p exists before, with a taught state.
_OPERATIONS = {
    "create": ("q", 'store.create("q", {"modules": ["m"]})'),
    "teach": ("p/models", 'store.save_states("p", [(ModelState(module="n", threshold=1.0, arrays={"a": np.ones(3)}), '
                          'None)])'),
    "import": ("p", 'portability.import_product(package, force=True, root=root)'),
}


def _before(root):
    return f"""
        store.create("p", {{"modules": ["m"]}})
        store.save_states("p", [(ModelState(module="m", threshold=1.0, arrays={{"a": np.zeros(3)}}), None)])
        (root / "products" / "p" / "logs").mkdir()
        (root / "products" / "p" / "logs" / "results.jsonl").write_text("{{}}\\n")
        package = root.parent / "p.zip"
        portability.export_product("p", package, root=root)
    """


@needs_strace
@pytest.mark.parametrize("two_renames", [False, True], ids=["exchange", "two renames"])
@pytest.mark.parametrize("operation", sorted(_OPERATIONS))
def test_a_swap_puts_in_place_only_what_is_on_the_disk_and_removes_the_former_copy_after(tmp_path, operation,
                                                                                         two_renames):
    root = tmp_path / "site"
    target, call = _OPERATIONS[operation]
    target = root / "products" / target
    calls = traced(textwrap.dedent(_SETUP.format(root=str(root), two_renames=two_renames)) + textwrap.dedent(
        _before(root)) + f"\nmark('start')\n{call}\nmark('end')\n", tmp_path)
    placed = re.compile(rf'"[^"]*/\.stage-[^"/]*/[^"]*", (AT_FDCWD[^,]*, )?"{re.escape(str(target))}"')
    swap = first(calls, f"the rename onto {target}", lambda c: c.name.startswith("rename") and placed.search(c.args))
    written = {}
    for index, call in enumerate(calls[:swap]):
        match = re.match(r"\d+<([^>]*/\.stage-[^>]*)>", call.args)
        if call.name == "write" and match:
            written[match[1]] = index
    assert written, "nothing was written into the work folder"
    for path, index in sorted(written.items()):
        assert synced_between(calls, path, index, swap), f"{path} was put in place before it was on the disk"
    source = re.search(r'"([^"]*)"', calls[swap].args)[1]
    for folder, _, _ in os.walk(target):
        folder = os.path.join(source, os.path.relpath(folder, target)).removesuffix("/.")
        assert synced_between(calls, folder, -1, swap), f"the folder {folder} was put in place before it was synced"
    removed = next((i for i, c in enumerate(calls) if i > swap and c.name in ("unlink", "unlinkat", "rmdir")
                    and ".stage-" in c.args), len(calls))
    assert synced_between(calls, target.parent, swap, removed), \
        f"{target.parent} was not synced between the swap and the removal of the former copy"


_CLOSE_KILLED = """
    import os, signal, sys
    from pathlib import Path
    from oxbel.management import staging

    staging._renameat2 = False  # a file system that cannot exchange two folders
    at, seen = int(sys.argv[2]), [0]

    def cut(event, args):
        if event in ("os.remove", "os.rmdir") and seen[0] >= 0:
            seen[0] += 1
            if seen[0] == at:
                os.kill(os.getpid(), signal.SIGKILL)

    products = Path(sys.argv[1])
    stage = staging.Stage(products)
    new = stage.path / "new"
    (new / "models").mkdir(parents=True)
    (new / "product.json").write_text("new")
    (new / "models" / "m.json").write_text("new")
    stage.swap(new, products / "p")
    sys.addaudithook(cut)
    stage.close()
    seen[0] = -1
    print("closed")
"""


def test_a_kill_while_a_stage_is_cleared_leaves_what_the_next_sweep_finishes(tmp_path):
    """Without the exchange a stage holds the former product and the note of where it belonged: whatever
    removal a kill interrupts, the next start removes the rest, and the product is the new one."""
    from ..conftest import child_env

    for at in range(1, 100):
        products = tmp_path / str(at)
        former = products / "p"
        for name in ("product.json", "models/m.json", "models/m.npz", "logs/results.jsonl", "logs/1_NG.jpg"):
            (former / name).parent.mkdir(parents=True, exist_ok=True)
            (former / name).write_text("former")
        run = subprocess.run([sys.executable, "-c", textwrap.dedent(_CLOSE_KILLED), str(products), str(at)],
                             env=child_env(), capture_output=True, text=True, timeout=120)
        if run.returncode == 0:
            assert run.stdout.strip() == "closed" and at > 5, "the close removed too little to cut"
            break
        assert run.returncode == -signal.SIGKILL, run.stderr[-2000:]
        staging.sweep(products)
        assert sorted(os.listdir(products)) == ["p"], f"killed at removal {at}: {os.listdir(products)} left"
        assert (products / "p" / "product.json").read_text() == "new"
    else:
        raise AssertionError("the close was never allowed to finish")
