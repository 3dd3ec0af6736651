"""The factory's check of a path that may lie on a share: bounded in time, and in the threads it leaves waiting."""

import threading

import pytest

from oxbel.io import factory


def no_thread(self):
    raise RuntimeError("can't start new thread")


def test_a_path_check_whose_thread_cannot_start_says_so_and_the_next_check_answers(tmp_path, monkeypatch):
    with monkeypatch.context() as patched:
        patched.setattr(threading.Thread, "start", no_thread)
        with pytest.raises(RuntimeError, match="can't start new thread"):
            factory.path_status(tmp_path)
    assert factory.path_status(tmp_path, seconds=30) is not None
