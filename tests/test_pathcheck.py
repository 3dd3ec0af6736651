"""The check of a path that may lie on a share: bounded in time, and in the threads it leaves waiting."""

import os
import threading
import time
from pathlib import Path

import pytest

from oxbel import callclock, pathcheck
from .conftest import wait_for


def no_thread(self):
    raise RuntimeError("can't start new thread")


def test_a_path_check_whose_thread_cannot_start_says_so_and_the_next_check_answers(tmp_path, monkeypatch):
    with monkeypatch.context() as patched:
        patched.setattr(threading.Thread, "start", no_thread)
        with pytest.raises(RuntimeError, match="can't start new thread"):
            pathcheck.path_status(tmp_path)
    assert pathcheck.path_status(tmp_path, seconds=30) is not None


class StatsOnAShare:
    """os.stat made to hang for every path at or under one of `hung` (or leading there) until released, and to take `each` seconds
    for the paths under `slow`; the deepest number of stats hung at once is kept."""

    def __init__(self, monkeypatch):
        self.hung: list[str] = []
        self.slow, self.each = None, 0.0
        self.released = threading.Event()
        self.lock = threading.Lock()
        self.in_kernel = self.most_in_kernel = 0
        real_stat = os.stat

        def stat(path, *args, **kwargs):
            text = os.path.realpath(os.fsdecode(path))  # where a path through a link leads
            if any(text == hung or text.startswith(hung + os.sep) for hung in self.hung):
                with self.lock:
                    self.in_kernel += 1
                    self.most_in_kernel = max(self.most_in_kernel, self.in_kernel)
                self.released.wait()
                with self.lock:
                    self.in_kernel -= 1
            elif self.slow is not None and text.startswith(self.slow):
                time.sleep(self.each)
            return real_stat(path, *args, **kwargs)

        monkeypatch.setattr(os, "stat", stat)

    def release(self):
        self.released.set()
        wait_for(lambda: not pathcheck._file_systems, "the path checks to end")


@pytest.fixture
def share(monkeypatch):
    stats = StatsOnAShare(monkeypatch)
    yield stats
    stats.release()


@pytest.mark.parametrize("thread, released_after, answered", [
    ("waits for a core", 1.0, True),  # a machine whose cores are all busy: the disk answers once it is asked
    ("waits for a core", None, False),  # however long: given up on at STARVED_MOST times the bound
    ("is held by its file system", None, False),
])
def test_a_check_whose_thread_waits_for_a_core_is_waited_on_and_one_held_by_its_share_is_not(
        tmp_path, share, monkeypatch, thread, released_after, answered):
    bound = 0.3
    monkeypatch.setattr(callclock, "runnable", lambda native_id: thread == "waits for a core")
    share.hung.append(str(tmp_path))  # its stat does not come back until released
    began = time.monotonic()
    if released_after is not None:
        threading.Timer(released_after, share.released.set).start()
    answer = pathcheck.path_answers([tmp_path], seconds=bound)[0]
    waited = time.monotonic() - began
    if answered:
        assert isinstance(answer, os.stat_result) and waited >= released_after, (answer, waited)
    else:
        most = bound if thread == "is held by its file system" else pathcheck.STARVED_MOST * bound
        # A loaded machine may answer late; the held one still well before the starved one's bound.
        assert isinstance(answer, TimeoutError) and most <= waited < most + 2.5, (answer, waited)


def products_of(folder, count: int) -> list:
    paths = []
    for n in range(count):
        (folder / f"p{n}").mkdir(parents=True)
        (folder / f"p{n}" / "product.yaml").write_text("name: p\n", encoding="utf-8")
        paths += [folder / f"p{n}", folder / f"p{n}" / "product.yaml"]
    return paths


def test_a_path_that_hangs_leaves_the_others_of_its_file_system_answering_until_it_answers(tmp_path, share):
    paths = products_of(tmp_path, 5)
    share.hung.append(str(paths[0]))  # products/p0 a link to a share that went away
    for _ in range(2):
        answers = pathcheck.path_answers(paths)
        assert all(isinstance(answer, TimeoutError) for answer in answers[:2]), answers
        assert f"{paths[0]} did not answer within 3 s" in str(answers[0])
        assert all(isinstance(answer, os.stat_result) for answer in answers[2:]), answers
    share.release()
    assert all(isinstance(answer, os.stat_result) for answer in pathcheck.path_answers(paths)), "still silent"


def test_a_file_system_that_answers_slowly_answers_every_path(tmp_path, share):
    paths = products_of(tmp_path, 200)
    share.slow, share.each = str(tmp_path), 0.01
    answers = pathcheck.path_answers(paths, seconds=1.0)
    assert all(isinstance(answer, os.stat_result) for answer in answers), \
        [str(answer) for answer in answers if not isinstance(answer, os.stat_result)][:3]


@pytest.mark.parametrize("file_systems, paths_each, most", [
    (1, 14, pathcheck.THREADS_PER_FILE_SYSTEM),
    (12, 5, 12 + pathcheck.SPARE_THREADS),
    (20, 5, 20 + pathcheck.SPARE_THREADS),
    (42, 1, 42),
])
def test_shares_that_hang_hold_a_bounded_number_of_threads_and_leave_a_disk_that_never_hung_answering(
        tmp_path, share, monkeypatch, file_systems, paths_each, most):
    mounts = [str(tmp_path / f"share{n}") for n in range(file_systems)]
    monkeypatch.setattr(pathcheck, "_mount_points", lambda: ["/", *mounts])
    share.hung.extend(mounts)
    paths = [os.path.join(mount, f"p{n}") for mount in mounts for n in range(paths_each)]
    for _ in range(2):
        answers = pathcheck.path_answers(paths, seconds=0.5)
        assert all(isinstance(answer, TimeoutError) for answer in answers), answers
    assert share.most_in_kernel <= most
    assert pathcheck.path_status(tmp_path, seconds=0.5) is not None


def test_paths_linked_into_a_share_that_hangs_wait_on_the_share_and_leave_their_disk_answering(
        tmp_path, share, monkeypatch):
    network = tmp_path / "network"
    monkeypatch.setattr(pathcheck, "_mount_points", lambda: ["/", str(network)])
    local = products_of(tmp_path / "local", 3)
    links = []
    for n in range(2 * pathcheck.THREADS_PER_FILE_SYSTEM):
        (network / f"n{n}").mkdir(parents=True)
        links.append(tmp_path / "local" / f"n{n}")
        links[-1].symlink_to(network / f"n{n}" if n % 2 else Path("..", "network", f"n{n}"))
    share.hung.append(str(network))
    for _ in range(2):
        answers = pathcheck.path_answers([*links, *local], seconds=0.5)
        assert all(isinstance(answer, TimeoutError) for answer in answers[:len(links)]), answers
        assert all(isinstance(answer, os.stat_result) for answer in answers[len(links):]), answers
    assert share.most_in_kernel <= pathcheck.THREADS_PER_FILE_SYSTEM


@pytest.fixture
def links(tmp_path, monkeypatch):
    """A folder of links of every kind beside what they lead to, looked at from inside it."""
    (tmp_path / "d" / "e").mkdir(parents=True)
    (tmp_path / "d" / "f.txt").write_text("x", encoding="utf-8")
    for name, target in (("abs", tmp_path / "d"), ("rel", Path("d", "e")), ("up", Path("d", "e", "..")),
                         ("chain", Path("abs")), ("loop", Path("loop")), ("dangling", Path("nothing")),
                         ("file", Path("d", "f.txt")), ("deep", tmp_path / "rel" / ".." / "d")):
        (tmp_path / name).symlink_to(target)
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("path", ["abs", "abs/f.txt", "rel", "rel/../f.txt", "up/f.txt", "chain/e", "chain/e/..",
                                  "loop", "loop/x", "dangling", "file", "file/x", "d/f.txt/x", "d/./e", "d/e/../../d",
                                  "deep", "deep/e", "nothing/..", "rel/../../d", "/"])
def test_a_path_through_links_answers_as_os_stat_does(links, path):
    for asked in (path, str(links / path)):
        answer = pathcheck.path_answers([asked])[0]
        try:
            expected = os.stat(asked)
        except OSError as exc:
            assert type(answer) is type(exc) and answer.errno == exc.errno, (asked, answer, exc)
        else:
            assert isinstance(answer, os.stat_result) and (answer.st_dev, answer.st_ino) == (
                expected.st_dev, expected.st_ino), (asked, answer)


# A Ctrl+C that lands while a check's thread starts (in the wait for it to run) interrupts the check; the thread,
# started all the same, gives up what the check had asked of it without an error of its own.
def test_a_check_interrupted_as_its_thread_starts_leaves_no_thread_failing(tmp_path, monkeypatch):
    failures, ran = [], threading.Event()
    monkeypatch.setattr(threading, "excepthook", failures.append)

    class InterruptedAsItStarts(threading.Thread):
        def run(self):
            ran.set()
            super().run()

        def start(self):
            super().start()
            raise KeyboardInterrupt

    thread = threading.Thread
    monkeypatch.setattr(threading, "Thread", InterruptedAsItStarts)
    with pytest.raises(KeyboardInterrupt):
        pathcheck.path_status(tmp_path / "interrupted")
    monkeypatch.setattr(threading, "Thread", thread)
    assert ran.wait(5)
    wait_for(lambda: not [t for t in threading.enumerate() if t.name.startswith("path-check")], "the thread's end")
    assert not failures, [failure.exc_value for failure in failures]
    assert pathcheck.path_status(tmp_path) is not None
