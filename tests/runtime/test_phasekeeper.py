"""The run-state machine: every move is carried out, unusual ones are logged as
forced, and the listener hears of each change after the lock is released."""

import itertools
import logging
import random
import threading
from collections import Counter

import pytest

from oxbel.runtime.phasekeeper import Phasekeeper
from oxbel.schemas.common import RuntimeState as S

# Moves the machine makes only with a warning.
FORCED = {
    (S.IDLE, S.RECOVERING),
    (S.RUNNING, S.TEACHING),
    (S.TEACHING, S.RUNNING),
    (S.TEACHING, S.RECOVERING),
    (S.RECOVERING, S.TEACHING),
    (S.ERROR, S.RUNNING),
    (S.ERROR, S.TEACHING),
}


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger="oxbel.state")
    return caplog


def lines(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "oxbel.state"]


@pytest.mark.parametrize("listener", [None, lambda prev, new: None])
def test_starts_idle(listener):
    assert Phasekeeper(listener).state is S.IDLE
    assert Phasekeeper(on_change=listener).state is S.IDLE


@pytest.mark.parametrize("prev,target", list(itertools.product(S, S)))
def test_every_move_is_made_and_only_unusual_ones_warn(prev, target, logs):
    calls = []
    machine = Phasekeeper(lambda *args: calls.append((args, machine.state)))
    machine._state = prev

    assert machine.transition(target) is None
    assert machine.state is target

    if prev is target:
        assert lines(logs) == [] and calls == []
        return
    expected = [("INFO", "state transition: %s -> %s", (prev.value, target.value))]
    if (prev, target) in FORCED:
        expected.insert(0, ("WARNING", "invalid state transition %s -> %s (forced)", (prev.value, target.value)))
    assert lines(logs) == expected
    # The listener sees the new state already in place.
    assert calls == [((prev, target), target)]


def test_target_by_keyword_and_falsy_listener_only_logs(logs):
    machine = Phasekeeper(on_change=0)
    machine.transition(target=S.RUNNING)
    assert machine.state is S.RUNNING
    assert [level for level, _, _ in lines(logs)] == ["INFO"]


def test_failing_listener_is_logged_with_stack_trace_and_swallowed(logs):
    def listener(prev, new):
        raise ValueError("listener broke")

    machine = Phasekeeper(listener)
    for target in (S.RUNNING, S.ERROR, S.IDLE):
        machine.transition(target)
        assert machine.state is target
    errors = [r for r in logs.records if r.levelno == logging.ERROR]
    assert [r.msg for r in errors] == ["상태 전이 콜백 오류"] * 3
    assert all(r.exc_info[0] is ValueError and r.exc_info[2] is not None for r in errors)
    assert machine._lock.acquire(blocking=False)


def test_interrupt_in_listener_reaches_the_caller_after_the_move(logs):
    def listener(prev, new):
        raise KeyboardInterrupt

    machine = Phasekeeper(listener)
    with pytest.raises(KeyboardInterrupt):
        machine.transition(S.RUNNING)
    assert machine.state is S.RUNNING
    assert [level for level, _, _ in lines(logs)] == ["INFO"]
    assert machine._lock.acquire(blocking=False)


def test_listener_may_move_the_machine_again():
    seen = []

    def listener(prev, new):
        seen.append((prev, new))
        if new is S.ERROR:
            machine.transition(S.RECOVERING)

    machine = Phasekeeper(listener)
    machine.transition(S.RUNNING)
    machine.transition(S.ERROR)
    assert machine.state is S.RECOVERING
    assert seen == [(S.IDLE, S.RUNNING), (S.RUNNING, S.ERROR), (S.ERROR, S.RECOVERING)]


def test_concurrent_moves_each_report_the_state_they_replaced(logs):
    """Many threads move one machine while its listener raises on every call.
    If a move ever compared or reported a state it did not replace, the
    reported moves would no longer chain from IDLE to the final state."""
    reported = []
    lock = threading.Lock()

    def listener(prev, new):
        with lock:
            reported.append((prev, new))
        raise RuntimeError("listener always fails")

    machine = Phasekeeper(listener)
    start = threading.Barrier(6)

    def mover(seed):
        rng = random.Random(seed)
        start.wait()
        for _ in range(300):
            machine.transition(rng.choice(list(S)))

    threads = [threading.Thread(target=mover, args=(seed,)) for seed in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)

    balance = Counter()
    for prev, new in reported:
        assert prev is not new
        balance[new] += 1
        balance[prev] -= 1
    expected = Counter({machine.state: 1})
    expected[S.IDLE] -= 1
    assert +balance == +expected and -balance == -expected

    warned = Counter(tuple(r.args) for r in logs.records if r.levelno == logging.WARNING)
    forced = Counter((p.value, n.value) for p, n in reported if (p, n) in FORCED)
    assert warned == forced
    errors = [r for r in logs.records if r.levelno == logging.ERROR]
    assert len(errors) == len(reported)
