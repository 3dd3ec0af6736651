import hashlib
import os
import threading
import time

import pytest

from oxbel import callclock

pytestmark = pytest.mark.skipif(not callclock.available(), reason="this system does not tell what a thread waits in")

# Long enough for a look to tell a wait from a thread that keeps going, short beside the 3 s a write is given.
WATCHED_S = 0.6


def _fifo(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    return fifo


def _work(tmp_path, doing: str):
    """(what the thread does, what ends it, the file its wait names or None where it waits on no file)."""
    if doing in ("opening a file by its path", "opening a file within a folder held open"):
        fifo = _fifo(tmp_path)  # its opening waits in the kernel until a writer comes
        if doing == "opening a file by its path":
            call = lambda: os.close(os.open(fifo, os.O_RDONLY))  # noqa: E731
        else:
            folder = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
            call = lambda: os.close(os.open(fifo.name, os.O_RDONLY, dir_fd=folder))  # noqa: E731
        return call, lambda: os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)), str(fifo)
    if doing == "reading a pipe":
        reading, writing = os.pipe()
        return lambda: os.read(reading, 1), lambda: os.write(writing, b"x"), None
    file = tmp_path / "file"
    file.write_bytes(b"x")
    # Sums, or call after call of the file system, each of which comes back at once.
    step = (lambda: sum(range(1000))) if doing == "computing" else (lambda: os.stat(file))
    return lambda: _for(WATCHED_S * 2, step), lambda: None, None


def _for(seconds: float, step) -> None:
    ends = time.monotonic() + seconds
    while time.monotonic() < ends:
        step()


@pytest.mark.parametrize("doing", ["opening a file by its path", "opening a file within a folder held open",
                                   "reading a pipe", "computing", "making many quick calls"])
def test_the_clock_counts_one_call_of_the_file_system_that_has_not_come_back_and_names_its_file(tmp_path, doing):
    call, release, named = _work(tmp_path, doing)
    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    clock = callclock.CallClock(thread.native_id)
    began = time.monotonic()
    while time.monotonic() - began < WATCHED_S:
        clock.look()
        time.sleep(0.05)
    try:
        if named is None:
            assert clock.waited() < WATCHED_S / 2, doing
        else:
            assert clock.waited() >= WATCHED_S * 0.7 and clock.where() == named, (clock.waited(), clock.where())
    finally:
        release()
        thread.join(5)


def test_a_thread_on_a_core_or_waiting_for_one_is_told_from_one_held_in_a_call(tmp_path):
    reading, writing = os.pipe()
    data = bytes(1 << 20)
    done = threading.Event()
    # Sums that leave the interpreter to the test's thread as they run, so that they never wait for it; they go on
    # until the test has looked, which a loaded runner may delay past any set time.
    hashing = threading.Thread(target=lambda: [hashlib.sha256(data).digest() for _ in iter(done.is_set, True)],
                               daemon=True)
    waiting = threading.Thread(target=lambda: os.read(reading, 1), daemon=True)
    for thread in (hashing, waiting):
        thread.start()
    try:
        time.sleep(0.1)
        assert callclock.runnable(hashing.native_id) is True
        assert callclock.runnable(waiting.native_id) is False
    finally:
        done.set()
        os.write(writing, b"x")
        hashing.join(5)
        waiting.join(5)
