import fcntl
import os

import pytest

from oxbel.management import staging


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


@pytest.mark.parametrize("in_place, record, kept, product", [
    (False, "p", False, "former"),  # cut between the two renames: the former product goes back
    (True, "p", False, "new"),      # cut after them: the new product stays, the former one goes
    (True, None, True, "new"),      # an earlier version's stage: nothing says where its files belong
])
def test_the_sweep_never_deletes_a_moved_aside_product_that_is_not_whole_in_place(products, in_place, record, kept,
                                                                                    product):
    if not in_place:
        (products / "p" / "product.json").unlink()
        (products / "p").rmdir()
    stage = stage_of(products, ".stage-cut" if record else ".import-cut", record=record)
    staging.sweep(products)
    assert stage.exists() == kept
    assert (products / "p" / "product.json").read_text() == product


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
