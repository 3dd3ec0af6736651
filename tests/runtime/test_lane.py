"""A sink's lane and the run's ledger at the stop, on real threads: what the stop decides of the record under
way is about that record, and a result counts once, as inspected or as not inspected."""

import threading
import time

import pytest

from oxbel.io.sink.plcwire import PlcwireSink
from oxbel.runtime import lane as lane_module
from oxbel.runtime.lane import SinkLane
from oxbel.runtime.ledger import Ledger
from oxbel.runtime import ledger as ledger_module
from oxbel.schemas.common import InspectionResult, Verdict

from ..conftest import wait_for
from ..io.conftest import plc, quiet_library  # noqa: F401


def result(frame_id: int) -> InspectionResult:
    made = InspectionResult(score=0.1, verdict=Verdict.OK, threshold=0.5, module="patchcore")
    made.frame_id = frame_id
    return made


def test_a_record_given_up_before_its_send_began_counts_as_not_sent_after_a_complete_one(plc):
    # The first record reaches the PLC whole (its sequence register went out). The lane then takes the second
    # and is held before it calls the sink: the stop gives up there, and the sink's word on the first record
    # must not stand for the second one, which never reaches the PLC.
    sink = PlcwireSink({"host": "127.0.0.1", "port": plc.port, "timeout_s": 1})
    sink.open()
    ledger = Ledger(["0:PlcwireSink"])
    sends, about_to_send, go_on = [], threading.Event(), threading.Event()

    def send(result, context):
        if sends:
            about_to_send.set()
            go_on.wait(10)
        sends.append(result.frame_id)
        try:
            sink.send(result, context)
        except Exception:
            return False
        return True

    lane = SinkLane(sink, "0:PlcwireSink", ledger, send=send, beat=lambda value: None, check=lambda: None,
                    link_up=lambda: True)
    lane.thread.start()
    lane.put(result(1), {"product_id": "p"})
    wait_for(lambda: plc.get_register(102) == 1, "the first record at the PLC")
    lane.put(result(2), {"product_id": "p"})
    assert about_to_send.wait(10)
    lane.finish()
    assert lane.give_up() == 1
    go_on.set()
    assert lane.join(10)
    assert plc.get_register(102) == 1, "the second record reached the PLC"
    assert ledger.failures() == {"0:PlcwireSink": 1}


def test_a_delivery_past_its_commit_is_counted_once_however_late_it_settles(monkeypatch):
    # The worker is past the commit of trigger 1 (its line is in the log) when the stop takes over, and is kept
    # from the CPU longer than the stop's bound on that wait: the trigger is the worker's, counted as a
    # result, and not also as not inspected.
    monkeypatch.setattr(ledger_module, "_COMMIT_WAIT_S", 0.05)
    ledger = Ledger()
    number = ledger.admit()
    assert ledger.claim(number) and ledger.commit(number)

    def late_delivery():
        threading.Event().wait(0.3)
        ledger.counted("OK", None, {"frame_id": number})
        ledger.settle(number)

    worker = threading.Thread(target=late_delivery)
    worker.start()
    not_inspected = ledger.take_over(0.0)
    worker.join()
    assert (not_inspected, sum(ledger.counts.values()), ledger.settled) == (0, 1, 1)


def test_the_worker_never_waits_for_a_sink_whose_link_is_down():
    # The sink hangs inside its first send for as long as the test likes: results beyond what the lane holds (the
    # one under way included) push out the oldest, each a counted failure, and putting them never waits, whatever
    # the machine's pace.
    ledger, inside, release = Ledger(["0:Hung"]), threading.Event(), threading.Event()
    sink = type("Hung", (), {"close": lambda self: None})()

    def send(result, context):
        inside.set()
        return release.wait(60)

    lane = SinkLane(sink, "0:Hung", ledger, send=send, beat=lambda value: None, check=lambda: None,
                    link_up=lambda: False)
    lane.thread.start()
    lane.put(result(1), {})
    assert inside.wait(10)
    count = 3 * lane_module.BACKLOG
    worker = threading.Thread(target=lambda: [lane.put(result(n), {}) for n in range(2, count + 1)])
    worker.start()
    worker.join(30)
    assert not worker.is_alive(), "the worker waited for a sink whose link is down"
    assert not release.is_set() and ledger.failures() == {"0:Hung": count - lane_module.BACKLOG}
    release.set()
    lane.finish()
    assert lane.join(10)


def test_a_line_that_outruns_its_sink_gives_the_sink_s_time_to_inspected_parts_and_says_so_once(monkeypatch, caplog):
    # The sink takes a record whenever the test lets it. A burst of dropped frames fills the back-log; then, for
    # a hundred rounds, the sink takes three records while the chain inspects one part and the queue drops ten
    # frames: the chain is slower than the sink, and both slower than the triggers. The inspected parts must
    # never wait for room behind the dropped ones, the dropped ones take only the time the sink has left, and
    # the console says once that the skipping begins, and once that it ends when the drops do. A round on a
    # loaded runner takes half a second at times, and a pause that long between drops is no end of them.
    keeps_up_s = 2.0
    monkeypatch.setattr(lane_module, "KEEPS_UP_S", keeps_up_s)
    ledger, may_take, sent = Ledger(["0:Sink"]), threading.Semaphore(0), []
    sink = type("Sink", (), {"close": lambda self: None})()

    def send(result, context):
        assert may_take.acquire(timeout=30)
        sent.append(result.frame_id)
        return True

    def taken(count):
        target = len(sent) + count
        for _ in range(count):
            may_take.release()
        wait_for(lambda: len(sent) >= target, f"the sink to take record {target}")

    lane = SinkLane(sink, "0:Sink", ledger, send=send, beat=lambda value: None, check=lambda: None,
                    link_up=lambda: True)
    lane.thread.start()
    caplog.set_level("WARNING", logger="oxbel.engine")
    numbers = iter(range(1, 100000))
    for _ in range(lane_module.BACKLOG + 10):
        lane.put(result(next(numbers)), {}, inspected=False)
    inspected, ahead = [], []
    for _ in range(100):
        taken(3)
        ahead.append(lane.backlog())
        inspected.append(next(numbers))
        lane.put(result(inspected[-1]), {})
        for _ in range(10):
            lane.put(result(next(numbers)), {}, inspected=False)
    time.sleep(keeps_up_s + 0.1)  # the drops have ended
    lane.put(result(next(numbers)), {})
    taken(lane.backlog())
    lane.finish()
    assert lane.join(10)

    assert set(inspected) <= set(sent), "an inspected part's record was not sent"
    # Once the burst's back-log is worked off, an inspected part's record waits behind a few others at most.
    assert max(ahead[50:]) < lane_module.OUTRUN_ROOM, f"inspected parts' records waited behind {ahead}"
    said = [record.getMessage() for record in caplog.records]
    assert sum("the line outruns it" in text for text in said) == 1, said
    assert sum("keeps up again" in text for text in said) == 1, said
    assert len(sent) - lane_module.BACKLOG - len(inspected) - 1 > 0, "the sink's time left went to no dropped frame"
    assert ledger.failures()["0:Sink"] == ledger.overflow()["0:Sink"] == next(numbers) - 1 - len(sent)


class NumberedSink:
    """A sink that takes a record whenever the test lets it, and numbers its records as a PLC's sink does: what
    it was given, in order, record by record (frame ids) and skipped number by skipped number (None)."""

    def __init__(self):
        self.may_take, self.inside, self.numbers = threading.Semaphore(0), threading.Event(), []

    def send(self, result, context) -> bool:
        self.inside.set()
        assert self.may_take.acquire(timeout=30)
        self.numbers.append(result.frame_id)
        return True

    def skip(self, count: int) -> None:
        self.numbers.extend([None] * count)

    def close(self) -> None:
        pass


# A stop comes while the back-log is full; the worker still holds three inspected parts (65 to 67). Their records
# come before any dropped frame's still waiting, whose numbers are then skipped where they stood; with none
# there, they wait for room while the stop's time lasts; with no time left, theirs are skipped, counted and named.
@pytest.mark.parametrize("waiting, time_left, worker_waits, skipped", [
    ("dropped", 30.0, False, [2, 3, 4]),
    ("inspected", 30.0, True, []),
    ("inspected", 0.0, False, [65, 66, 67]),
], ids=["behind dropped frames' records", "behind inspected parts' records", "no time left"])
def test_a_stop_gives_inspected_parts_records_room_while_its_time_lasts(caplog, waiting, time_left, worker_waits,
                                                                        skipped):
    ledger, sink = Ledger(["0:Sink"]), NumberedSink()
    lane = SinkLane(sink, "0:Sink", ledger, send=sink.send, beat=lambda value: None, check=lambda: None,
                    link_up=lambda: True)
    lane.thread.start()
    caplog.set_level("WARNING", logger="oxbel.engine")
    lane.put(result(1), {}, inspected=waiting == "inspected")
    assert sink.inside.wait(10)
    for number in range(2, lane_module.BACKLOG + 1):
        lane.put(result(number), {}, inspected=waiting == "inspected")
    assert lane.backlog() == lane_module.BACKLOG
    lane.drain(time.monotonic() + time_left)
    worker = threading.Thread(target=lambda: [lane.put(result(number), {}) for number in (65, 66, 67)])
    worker.start()
    if not worker_waits:
        worker.join(30)
        assert not worker.is_alive(), "the worker waited for the sink"
    for _ in range(lane_module.BACKLOG + 3):
        sink.may_take.release()
    worker.join(30)
    assert not worker.is_alive()
    lane.finish()
    assert lane.join(10)

    # Every number in its turn, each record its own part's.
    assert sink.numbers == [None if number in skipped else number for number in range(1, 68)]
    assert ledger.failures() == ledger.overflow() == {"0:Sink": len(skipped)}
    said = [record.getMessage() for record in caplog.records]
    named = [number for number in (65, 66, 67) if any(f"frame {number} not sent" in text for text in said)]
    assert named == [number for number in skipped if number >= 65], said
