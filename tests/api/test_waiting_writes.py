"""What a write whose call does not come back names, and what it keeps further writes from meanwhile."""

import os

import pytest

from oxbel import callclock
from oxbel.api.routes import common

from ..conftest import wait_for

pytestmark = pytest.mark.skipif(not callclock.available(), reason="this system does not tell what a thread waits in")


@pytest.mark.parametrize("lies, named", [
    ("products/p1/models", "products/p1/models"),  # the deepest folder the write names
    ("products/p1", "products/p1"),                # named as the write reached it, through the product's link
    ("disk/.stage-x", "products/p1"),              # the work folder beside where the link leads
    ("weights", "weights/fifo"),                   # outside every folder the write names: as it is
])
def test_a_write_whose_call_does_not_come_back_names_the_folder_it_lies_in_and_holds_up_only_that(tmp_path, lies,
                                                                                                  named):
    (tmp_path / "disk" / "p1" / "models").mkdir(parents=True)
    (tmp_path / "products").mkdir()
    (tmp_path / "products" / "p1").symlink_to(tmp_path / "disk" / "p1")
    folder = tmp_path / lies
    folder.mkdir(parents=True, exist_ok=True)
    os.mkfifo(folder / "fifo")  # opened to read, it waits in the kernel until a writer comes, as a hung share does

    def write():
        # Within a folder held open: the kernel names the file by where the folder really lies.
        held = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.close(os.open("fifo", os.O_RDONLY, dir_fd=held))
        finally:
            os.close(held)

    product = tmp_path / "products" / "p1"
    said = common.Write("a write of product p1", "product p1 is not taught yet", "it lands once it answers", None,
                        None, None)
    try:
        with pytest.raises(common.Refused) as refused:
            common.within_answer(write, [product, product / "models"], said)
        assert refused.value.status_code == 504
        assert refused.value.detail.startswith(f"product p1 is not taught yet: {tmp_path / named} did not answer "
                                               f"within 3 s"), refused.value.detail
        with pytest.raises(common.Refused) as again:
            common.refuse_while_late([tmp_path / named], "not done")
        assert again.value.detail.startswith(f"not done: a write of product p1 still waits for {tmp_path / named},")
        if not named.startswith("products/p1"):
            common.refuse_while_late([product], "the product's own folder answers")
    finally:
        os.close(os.open(folder / "fifo", os.O_WRONLY | os.O_NONBLOCK))  # the reader comes back
    wait_for(lambda: not any(str(tmp_path) in key for key in common._late), "the write to land")


# The products folder as a site may give it, from the server's folder: relative, with "..", and with ".." after a
# link (which goes up from where the link leads, not from where it lies).
@pytest.mark.parametrize("given", ["products", "x/../products", "link/../../products"])
def test_a_folder_waited_on_is_one_name_however_the_site_gives_the_root(tmp_path, monkeypatch, given):
    (tmp_path / "products" / "p1").mkdir(parents=True)
    (tmp_path / "x" / "deep").mkdir(parents=True)
    (tmp_path / "link").symlink_to(tmp_path / "x" / "deep")
    os.mkfifo(tmp_path / "products" / "p1" / "fifo")
    monkeypatch.chdir(tmp_path)
    product = os.path.join(given, "p1")
    said = common.Write("a write of product p1", "product p1 is not taught yet", "it lands once it answers", None,
                        None, None)
    try:
        with pytest.raises(common.Refused) as refused:
            common.within_answer(lambda: os.close(os.open(os.path.join(product, "fifo"), os.O_RDONLY)), [product],
                                 said)
        assert refused.value.detail.startswith(f"product p1 is not taught yet: {tmp_path / 'products' / 'p1'} did "
                                               f"not answer"), refused.value.detail
        for spelling in (product, tmp_path / "products" / "p1", os.path.join(given, "p1", "models")):
            with pytest.raises(common.Refused) as again:
                common.refuse_while_late([spelling], "not done")
            assert again.value.detail.startswith("not done: a write of product p1 still waits for"), spelling
    finally:
        os.close(os.open(tmp_path / "products" / "p1" / "fifo", os.O_WRONLY | os.O_NONBLOCK))
    wait_for(lambda: not any(str(tmp_path) in key for key in common._late), "the write to land")
