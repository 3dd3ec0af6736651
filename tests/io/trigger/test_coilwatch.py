"""The coil trigger: edges, lost links and stop, against a fake PLC on loopback."""

import logging
import threading
import time

import pytest

from oxbel.io import factory
from oxbel.io.trigger.base import TriggerError
from oxbel.io.trigger.coilwatch import CoilwatchTrigger

from ...conftest import wait_for


class Waiter:
    """wait_for_trigger on a thread of its own, as the engine's trigger thread runs it."""

    def __init__(self, trigger):
        self.result = None
        self.returned = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(trigger,), daemon=True)
        self.thread.start()

    def _run(self, trigger):
        self.result = trigger.wait_for_trigger()
        self.returned.set()

    def still_waiting(self, for_s: float) -> bool:
        """True when wait_for_trigger has not returned within `for_s` seconds."""
        return not self.returned.wait(for_s)

    def join(self, timeout=30):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "wait_for_trigger did not return"
        return self.result


@pytest.fixture
def open_trigger(plc):
    made = []

    def make(**settings):
        trigger = CoilwatchTrigger({"port": plc.port, "poll_ms": 2, "timeout_s": 5, **settings})
        trigger.open()
        made.append(trigger)
        return trigger

    yield make
    for trigger in made:
        trigger.close()


@pytest.mark.parametrize("edge, start, change", [("rising", False, True), ("Falling", True, False)])
def test_each_edge_fires_exactly_once(plc, open_trigger, edge, start, change):
    plc.set_coil(3, start)
    trigger = open_trigger(coil=3, edge=edge)
    waiter = Waiter(trigger)
    wait_for(lambda: trigger._prev is start)  # the first read only primes the level
    plc.set_coil(3, change)
    event = waiter.join()
    assert event.metadata == {"coil": 3, "edge": edge.lower()}

    # The level stays: no second event; going back is the other edge: none either.
    waiter = Waiter(trigger)
    assert waiter.still_waiting(0.03)
    plc.set_coil(3, start)
    wait_for(lambda: trigger._prev is start)
    assert waiter.still_waiting(0.02)
    trigger.stop()
    assert waiter.join() is None


def test_a_plc_restart_keeps_the_level_and_is_reported_once(plc, open_trigger, caplog):
    trigger = open_trigger(coil=0)
    waiter = Waiter(trigger)
    wait_for(lambda: trigger._prev is False)
    with caplog.at_level(logging.DEBUG, "oxbel.trigger.modbus"):
        plc.stop()
        wait_for(lambda: trigger._link_lost)
        assert waiter.still_waiting(0.45)  # a few reconnect attempts while the PLC is away
        plc.start()  # a restarted PLC: the part arrived while the link was down
        plc.set_coil(0, True)
        event = waiter.join()
    assert event.metadata == {"coil": 0, "edge": "rising"}
    above_debug = [(r.levelname, r.getMessage()) for r in caplog.records if r.levelno > logging.DEBUG]
    assert above_debug == [
        ("WARNING", f"CoilwatchTrigger: lost the PLC link to 127.0.0.1:{plc.port} - reconnecting while polling"),
        ("WARNING", f"CoilwatchTrigger: PLC link to 127.0.0.1:{plc.port} is back"),
    ]


def test_unreachable_plc_warns_once_and_keeps_trying(caplog, closed_port):
    trigger = CoilwatchTrigger({"port": closed_port, "timeout_s": 0.2})
    with caplog.at_level(logging.DEBUG, "oxbel.trigger.modbus"):
        trigger.open()
        waiter = Waiter(trigger)
        time.sleep(0.5)
        trigger.stop()
        assert waiter.join() is None
    above_debug = [r.getMessage() for r in caplog.records if r.levelno > logging.DEBUG]
    assert above_debug == [f"CoilwatchTrigger: cannot connect to 127.0.0.1:{closed_port} - will retry while polling"]
    trigger.close()


def test_stop_from_another_thread_ends_a_wait_at_once(open_trigger):
    trigger = open_trigger(poll_ms=60_000)  # a long poll period: only the stop can end the wait
    waiter = Waiter(trigger)
    wait_for(lambda: trigger._prev is False)
    started = time.monotonic()
    trigger.stop()
    assert waiter.join() is None
    assert time.monotonic() - started < 10  # far from the minute to the next poll
    assert trigger.wait_for_trigger() is None  # stop already requested: no read at all


def test_stop_ends_a_wait_on_a_hung_plc_within_one_time_out(hung_plc):
    # A read under way is not interrupted, but it waits one time-out at most,
    # and a stopped trigger does not start a new connection after it.
    trigger = CoilwatchTrigger({"port": hung_plc, "timeout_s": 3.0})
    trigger.open()
    waiter = Waiter(trigger)
    time.sleep(0.2)
    started = time.monotonic()
    trigger.stop()
    assert waiter.join(timeout=30) is None
    assert time.monotonic() - started < 2 * 3.0  # a read that retried inside the client had 11.8 s left
    trigger.close()


class Scripted(CoilwatchTrigger):
    """Reads from a script instead of the PLC (None is a failed read)."""

    def __init__(self, params, reads):
        super().__init__({"poll_ms": 1, **params})
        self.reads = list(reads)
        self.reconnects = 0

    def _read_bit(self):
        if not self.reads:
            self.stop()
            return False
        return self.reads.pop(0)

    def _reconnect(self):
        self.reconnects += 1
        return True


@pytest.mark.parametrize("edge, reads, fires_after", [
    ("rising", [True, True, False, True], 4),
    ("falling", [True, False, False], 2),
    ("rising", [True, None, True], None),
    ("rising", [False, None, True], 3),
    ("sideways", [False, True, False, True], None),
])
def test_edge_rules(edge, reads, fires_after):
    trigger = Scripted({"edge": edge, "coil": 2}, reads)
    trigger._link_lost = True  # as after an open without the PLC: no warning from the loop
    event = trigger.wait_for_trigger()
    if fires_after is None:
        assert event is None
    else:
        assert event.metadata == {"coil": 2, "edge": edge}
        assert len(reads) - len(trigger.reads) == fires_after
    assert trigger.reconnects == reads[:fires_after or len(reads)].count(None)


@pytest.mark.parametrize("settings, named", [
    ({"edge": "sideways"}, "edge must be 'rising' or 'falling', got 'sideways'"),
    ({"coil": "x1"}, "coil must be a whole number, got 'x1'"),
    ({"bit": None}, "coil must be a whole number, got None"),
    ({"unit_id": "one"}, "unit_id must be a whole number, got 'one'"),
])
def test_settings_that_never_fire_are_refused_at_open(settings, named, closed_port):
    trigger = CoilwatchTrigger({"port": closed_port, **settings})
    with pytest.raises(TriggerError, match=f"^CoilwatchTrigger: {named}$") as err:
        trigger.open()
    assert trigger._client is None
    if "edge" not in settings:
        assert isinstance(err.value.__cause__, (ValueError, TypeError))


def test_without_pymodbus_open_refuses(no_pymodbus):
    trigger = CoilwatchTrigger()
    with pytest.raises(TriggerError, match="^pymodbus is not installed, so CoilwatchTrigger cannot be used$") as err:
        trigger.open()
    assert isinstance(err.value.__cause__, ImportError)


@pytest.mark.parametrize("poll_ms, poll_s", [(None, 0.02), (0, 0.001), (-5, 0.001), (0.5, 0.001), ("20", 0.02),
                                             (float("nan"), 0.001), (250, 0.25)])
def test_poll_period(poll_ms, poll_s):
    trigger = CoilwatchTrigger({} if poll_ms is None else {"poll_ms": poll_ms})
    assert trigger.poll_s == poll_s


def test_defaults_and_settings():
    trigger = factory.build_trigger({"trigger": {"source": "coilwatch", "coil": 5, "bit": 3, "edge": "Falling"}})
    assert isinstance(trigger, CoilwatchTrigger)
    assert (trigger.host, trigger.port, trigger.unit_id, trigger.coil, trigger.edge) == (
        "127.0.0.1", 502, 1, 5, "falling")
    assert CoilwatchTrigger({"bit": "3"}).coil == 3
    assert (trigger._client, trigger._prev) == (None, None)


def test_close_without_open_and_twice(plc):
    trigger = CoilwatchTrigger({"port": plc.port})
    trigger.close()
    trigger.open()
    assert trigger._client is not None
    trigger.close()
    trigger.close()
    assert trigger._client is None
