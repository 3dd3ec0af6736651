"""The Modbus result sink against a fake PLC on loopback."""

import logging
import math
import socket
import struct
import threading
import time
import zlib
from pathlib import Path

import pytest
from pyModbusTCP.client import ModbusClient

from oxbel.io import factory
from oxbel.io.sink import plcwire
from oxbel.io.sink.base import SinkError
from oxbel.io.sink.plcwire import PlcwireSink, _VERDICT_CODE
from oxbel.io.trigger.coilwatch import CoilwatchTrigger
from oxbel.schemas.common import InspectionResult, Verdict

from ...conftest import SilentPlc, wait_for
from ..conftest import read_holding_register


def result(verdict=Verdict.OK, score=0.0):
    return InspectionResult(score=score, verdict=verdict, threshold=0.5, module="patchcore")


def registers(plc, first=100, count=4):
    return [plc.get_register(first + i) for i in range(count)]


@pytest.fixture
def sink(plc):
    # A fake PLC that answers late on a loaded machine would take the link down at the open's first read.
    sink = PlcwireSink({"host": "127.0.0.1", "port": plc.port, "timeout_s": 5})
    sink.open()
    assert sink._connected, "the fake PLC did not answer the open"
    yield sink
    sink.close()


def crc16(text: str) -> int:
    return zlib.crc32(text.encode("utf-8")) & 0xFFFF


CASES = [
    # verdict, score, context, (verdict code, score value, product hash)
    (Verdict.OK, 0.1234, {"product_id": "P-001"}, (1, 123, crc16("P-001"))),
    (Verdict.NG, 2.0, {"product_id": "부품-7"}, (2, 2000, crc16("부품-7"))),
    (Verdict.ERROR, 0.5, {}, (3, 500, 0)),
    ("OTHER", 0.5, {"product_id": ""}, (3, 500, 0)),
    (Verdict.NG, 100.0, {"product_id": None}, (2, 65535, crc16("None"))),
    (Verdict.NG, math.inf, {"product_id": 7}, (2, 65535, crc16("7"))),
    (Verdict.OK, -0.2, {}, (1, 0, 0)),
    (Verdict.OK, math.nan, {}, (1, 0, 0)),
    ("OK", 0.9999, {}, (1, 999, 0)),
]


def test_a_run_of_results_lands_in_the_registers(sink, plc):
    assert sink._connected is True
    for seq, (verdict, score, context, (code, value, product)) in enumerate(CASES, start=1):
        sink.send(result(verdict, score), context)
        assert registers(plc) == [code, value, seq, product], (verdict, score, context)
    # The same words as any Modbus master reads them: over a plain socket, and
    # through a Modbus stack other than the one the sink writes with.
    assert read_holding_register(plc.port, 102) == len(CASES)
    assert read_holding_register(plc.port, 100) == 1
    master = ModbusClient(host="127.0.0.1", port=plc.port, timeout=2)
    try:
        assert master.read_holding_registers(100, 4) == [1, 999, len(CASES), 0]
    finally:
        master.close()


def test_a_master_reading_on_each_new_sequence_never_gets_the_previous_product(plc):
    # The PLC takes the record (one read of all four registers) when it sees a
    # new sequence number; it must never pair that number with the product of
    # the result before: the sequence goes last, also without a hold.
    sink = PlcwireSink({"host": "127.0.0.1", "port": plc.port, "timeout_s": 5, "hold_s": 0})
    sink.open()
    seen, stop = {}, threading.Event()

    def master():
        client = ModbusClient(host="127.0.0.1", port=plc.port, auto_open=True, timeout=2)
        while not stop.is_set():
            record = client.read_holding_registers(100, 4)
            if record and record[2]:
                seen.setdefault(record[2], record)
        client.close()

    thread = threading.Thread(target=master)
    thread.start()
    try:
        for i in range(1, 1001):
            sink.send(result(), {"product_id": f"p{i}"})
    finally:
        stop.set()
        thread.join()
        sink.close()
    stale = [seq for seq, record in seen.items() if record[3] == crc16(f"p{seq - 1}")]
    assert len(seen) > 100 and stale == []


class TimedWrites:
    """Each register write of a sink, with when it went out and when it was answered (time.monotonic())."""

    def __init__(self, sink):
        self.writes = []
        write = sink._client.write_register

        def timed(register, value, *args, **kwargs):
            sent = time.monotonic()
            reply = write(register, value, *args, **kwargs)
            self.writes.append((register, sent, time.monotonic()))
            return reply

        sink._client.write_register = timed

    def records(self) -> list[list[tuple]]:
        return [self.writes[at:at + 4] for at in range(0, len(self.writes), 4)]

    def stood(self) -> list[float]:
        """How long each record stood, from its sequence write answered to the next record's first write."""
        records = self.records()
        return [following[0][1] - record[-1][2] for record, following in zip(records, records[1:])]


def opened(plc, **params):
    sink = PlcwireSink({"host": "127.0.0.1", "port": plc.port, "timeout_s": 5, **params})
    sink.open()
    assert sink._connected, "the fake PLC did not answer the open"
    return sink


@pytest.mark.parametrize("params, hold_s", [({}, 0.02), ({"hold_s": 0.2}, 0.2), ({"hold_s": "0.1"}, 0.1)])
def test_each_record_stands_the_hold_and_one_after_a_quiet_spell_goes_at_once(plc, params, hold_s, monkeypatch):
    sink = opened(plc, **params)
    timed = TimedWrites(sink)
    lone = threading.Thread(target=sink.send, args=(result(), {}), daemon=True)
    try:
        for _ in range(3):
            sink.send(result(), {})
        time.sleep(hold_s + 0.05)
        # The lone record goes out on a clock that stands still: a record that waited for any part of a hold
        # would never begin, and one that does not wait begins however slowly a loaded machine runs it.
        with monkeypatch.context() as stopped:
            stopped.setattr(time, "monotonic", lambda now=time.monotonic(): now)
            lone.start()
            lone.join(10)
        held = lone.is_alive()
    finally:
        if lone.is_alive():
            sink.cancel()
            lone.join(10)
        sink.close()
    assert not held, "the record after a quiet spell waited for a hold"
    assert [[write[0] for write in record] for record in timed.records()] == [[100, 101, 103, 102]] * 4
    assert min(timed.stood()[:2]) >= hold_s


def test_a_stop_that_cannot_wait_ends_a_hold_and_the_record_is_never_begun(plc):
    sink = opened(plc, hold_s=30)
    sink.send(result(Verdict.NG), {})
    failed = []

    def held_send():
        with pytest.raises(SinkError) as caught:
            sink.send(result(Verdict.OK), {})
        failed.append(str(caught.value))

    sender = threading.Thread(target=held_send)
    sender.start()
    time.sleep(0.2)
    assert sender.is_alive() and registers(plc)[:3] == [2, 0, 1]  # held: nothing of it written
    sink.cancel()
    sender.join(2)
    assert not sender.is_alive() and failed == ["PlcwireSink: write failed: PlcwireSink: cancelled before register 100 was written"]
    assert registers(plc)[:3] == [2, 0, 1] and sink.sequence()[0] == 2  # its number used up: a gap at the PLC
    sink.close()


def test_the_next_sink_of_a_block_holds_from_the_last_record_the_block_got(plc):
    # The next run's sink goes on from the last run's: its first record must not tear the last run's last one.
    first = opened(plc, hold_s=0.3)
    last_run = TimedWrites(first)
    first.send(result(), {})
    first.close()
    second = PlcwireSink({"host": "127.0.0.1", "port": plc.port, "timeout_s": 5, "hold_s": 0.3})
    second.continue_sequence(*first.sequence())
    second.open()
    this_run = TimedWrites(second)
    second.send(result(), {})
    second.close()
    assert plc.get_register(102) == 2
    assert this_run.writes[0][1] - last_run.writes[-1][2] >= 0.3


def test_the_sequence_wraps_to_zero_and_advances_on_failures(sink, plc):
    sink._seq = 65534
    sink.send(result(), {})
    assert plc.get_register(102) == 65535
    sink.send(result(), {})
    assert plc.get_register(102) == 0
    with pytest.raises(TypeError):
        sink.send(result(score=None), {})
    sink.send(result(), {})
    assert plc.get_register(102) == 2  # the lost result shows as a skipped number


@pytest.mark.parametrize("settings, written", [
    ({"product_register": None}, {100: 1, 101: 250, 102: 1, 103: 0}),
    ({"verdict_register": "200", "seq_register": 150.9}, {100: 0, 200: 1, 150: 1}),
    ({"score_scale": "10", "score_register": None}, {100: 1, 101: 0, 102: 1}),
    ({"score_scale": 0}, {101: 0}),
])
def test_register_settings(sink, plc, settings, written):
    sink.params.update(settings)
    sink.send(result(score=0.25), {"product_id": "x"} if "product_register" not in settings else {})
    assert {reg: plc.get_register(reg) for reg in written} == written


def test_a_register_that_does_not_convert_fails_before_any_write(sink, plc):
    sink.params["score_register"] = "2x0"
    with pytest.raises(ValueError):
        sink.send(result(), {})
    assert registers(plc) == [0, 0, 0, 0] and sink._seq == 1


@pytest.mark.parametrize("cls", [PlcwireSink, CoilwatchTrigger])
def test_the_first_bad_client_setting_is_the_one_reported(cls):
    with pytest.raises(ValueError, match="'x'"):
        cls({"port": "x", "timeout_s": "y"})._make_client()


@pytest.mark.parametrize("older_client, expected", [
    # From 3.9 on `retries` resends a timed-out request: 0 keeps one request to one time-out.
    (False, {"host": "10.0.0.5", "port": 502, "timeout": 0.5, "retries": 0}),
    # Up to 3.8 a request goes once and `retries` counts the reads of a split reply: left alone.
    (True, {"host": "10.0.0.5", "port": 502, "timeout": 0.5, "retries": None}),
])
@pytest.mark.parametrize("cls", [PlcwireSink, CoilwatchTrigger])
def test_the_client_is_made_without_hidden_retries(monkeypatch, cls, older_client, expected):
    import pymodbus.client
    import pymodbus.client.base

    made = []

    class Client:
        def __init__(self, host, port=502, timeout=3, retries=None):
            made.append({"host": host, "port": port, "timeout": timeout, "retries": retries})

    monkeypatch.setattr(pymodbus.client, "ModbusTcpClient", Client)
    if older_client:
        monkeypatch.setattr(pymodbus.client.base, "SyncModbusTransactionManager", object, raising=False)
    else:
        monkeypatch.delattr(pymodbus.client.base, "SyncModbusTransactionManager", raising=False)
    cls({"host": "10.0.0.5", "timeout_s": "0.5"})._make_client()
    assert made == [expected]


def test_strict_open_refuses_a_closed_port(closed_port):
    sink = PlcwireSink({"port": closed_port, "strict_open": "yes", "timeout_s": 0.2})
    with pytest.raises(SinkError, match=f"^PlcwireSink: cannot connect to 127.0.0.1:{closed_port}$"):
        sink.open()
    assert sink._client is not None and sink._connected is False
    sink.close()


def test_unreachable_plc_at_open_connects_on_a_later_send(caplog, late_plc):
    port = late_plc.port
    sink = PlcwireSink({"port": port, "timeout_s": 0.2, "reconnect_s": 0})
    with caplog.at_level(logging.WARNING, "oxbel.sink.modbus"):
        sink.open()
    assert caplog.messages == [f"PlcwireSink: cannot connect to 127.0.0.1:{port} -> starting disconnected "
                               "(will reconnect on send)"]
    with pytest.raises(SinkError, match=rf"^PlcwireSink: not connected to 127.0.0.1:{port} \(send deferred\)$") as err:
        sink.send(result(), {})
    assert err.value.__cause__ is None
    plc = late_plc.start()
    try:
        sink.send(result(Verdict.NG), {})
        assert registers(plc) == [2, 0, 2, 0]
    finally:
        sink.close()
        plc.stop()


def test_a_plc_restart_costs_one_result_and_the_link_comes_back(sink, plc, caplog):
    sink.params["reconnect_s"] = 0
    sink.send(result(), {})
    plc.stop()
    with caplog.at_level(logging.WARNING, "oxbel.sink.modbus"):
        with pytest.raises(SinkError, match=f"^PlcwireSink: reconnect failed 127.0.0.1:{plc.port}$") as err:
            sink.send(result(), {})
    assert err.value.__cause__ is not None
    assert caplog.records[0].getMessage().startswith("Modbus write failed (")
    assert sink._connected is False

    plc.start()
    sink.send(result(Verdict.NG, 0.5), {"product_id": "after"})
    assert registers(plc) == [2, 500, 3, crc16("after")]


@pytest.mark.slow
def test_a_hung_plc_costs_one_time_out_per_reconnect_and_nothing_in_between(hung_plc, caplog):
    # The PLC accepts the connection and never answers. Its first silence (here the sequence read at open)
    # takes the link down: sends fail at once until a reconnect is due, which costs one time-out. The times
    # are long enough for a loaded machine to tell "at once" from one time-out, and one from two.
    timeout_s, reconnect_s = 1.5, 5.0
    sink = PlcwireSink({"port": hung_plc, "timeout_s": timeout_s, "reconnect_s": reconnect_s})
    with caplog.at_level(logging.WARNING, "oxbel.sink.modbus"):
        sink.open()
    assert sink._connected is False
    assert caplog.messages[0].startswith(f"PlcwireSink: cannot read the sequence register 102 of "
                                         f"127.0.0.1:{hung_plc}: ")
    assert caplog.messages[0].endswith(" -> the sequence goes on from 1")

    def timed_send():
        started = time.monotonic()
        with pytest.raises(SinkError) as err:
            sink.send(result(), {})
        return str(err.value), time.monotonic() - started

    for _ in range(3):
        message, took = timed_send()
        assert message == f"PlcwireSink: not connected to 127.0.0.1:{hung_plc} (send deferred)"
        assert took < timeout_s / 2
    time.sleep(reconnect_s)  # the time until the reconnect is due
    message, took = timed_send()  # the reconnect asks the sequence register again: still no answer
    assert message == f"PlcwireSink: not connected to 127.0.0.1:{hung_plc} (send deferred)"
    assert timeout_s * 0.9 < took < 2 * timeout_s
    message, took = timed_send()
    assert "not connected" in message and took < timeout_s / 2
    assert sink._seq == 5  # every send used its number: the PLC will see the gap
    sink.close()


@pytest.mark.parametrize("held, written", [(0, 1), (41, 42), (65535, 0)])
def test_the_sequence_goes_on_from_the_value_the_plc_holds(plc, held, written):
    plc.set_register(102, held)
    sink = PlcwireSink({"port": plc.port})
    sink.open()
    sink.send(result(), {})
    assert plc.get_register(102) == written
    sink.close()


def test_a_sequence_register_the_plc_refuses_to_read_starts_the_sequence_at_1(plc, caplog):
    class Sink(PlcwireSink):
        def _make_client(self):
            client = super()._make_client()
            client.read_holding_registers = lambda *args, **kwargs: ErrorReply()
            return client

    plc.set_register(102, 41)
    sink = Sink({"port": plc.port})
    with caplog.at_level(logging.WARNING, "oxbel.sink.modbus"):
        sink.open()
    assert caplog.messages == [f"Sink: cannot read the sequence register 102 of 127.0.0.1:{plc.port}: "
                               f"ExceptionResponse(illegal address) -> the sequence goes on from 1"]
    sink.send(result(), {})
    assert plc.get_register(102) == 1 and sink._connected is True  # the PLC answered: the link is up
    sink.close()


def test_a_sequence_read_that_got_no_answer_is_asked_again_when_the_link_is_back(plc):
    reads = []

    class Sink(PlcwireSink):
        def _make_client(self):
            client = super()._make_client()
            read = client.read_holding_registers

            def first_times_out(*args, **kwargs):
                reads.append(args)
                if len(reads) == 1:
                    raise TimeoutError("no answer")
                return read(*args, **kwargs)

            client.read_holding_registers = first_times_out
            return client

    plc.set_register(102, 41)
    sink = Sink({"port": plc.port, "reconnect_s": 0})
    sink.open()
    assert sink._connected is False  # the PLC did not answer: the link is down
    assert sink.retry_link() is True
    sink.send(result(), {})
    assert plc.get_register(102) == 42  # on from what the PLC holds, not from a guess of 1
    sink.close()


def test_a_sequence_carried_over_is_not_read_again(plc):
    plc.set_register(102, 41)
    sink = PlcwireSink({"port": plc.port})
    sink._seq, sink._seq_known = 7, True
    sink.open()
    sink.send(result(), {})
    assert plc.get_register(102) == 8
    sink.close()


def test_an_unknown_unit_is_refused_on_both_passes(sink, plc):
    sink.params["unit_id"] = 9
    with pytest.raises(SinkError, match="^PlcwireSink: write failed: ") as err:
        sink.send(result(), {})
    assert err.value.__cause__ is not None
    assert registers(plc) == [0, 0, 0, 0]
    assert sink._connected is True  # the next send starts with a write pass
    sink.params["unit_id"] = "1"
    sink.send(result(), {})
    assert registers(plc) == [1, 0, 2, 0]


class FlakyClient:
    """Wraps a real client; the first errors["left"] writes (over all clients) get an error reply."""

    def __init__(self, client, errors):
        self.client, self.errors, self.writes = client, errors, []

    def __getattr__(self, name):
        return getattr(self.client, name)

    def write_register(self, address, value, **unit):
        self.writes.append((address, value))
        if self.errors["left"]:
            self.errors["left"] -= 1
            return ErrorReply()
        return self.client.write_register(address, value, **unit)


class ErrorReply:
    def isError(self):
        return True

    def __str__(self):
        return "ExceptionResponse(illegal address)"


@pytest.mark.parametrize("errors", [1, 2])
def test_an_error_reply_gets_one_retry(plc, errors):
    errors = {"left": errors}

    class Sink(PlcwireSink):
        def _make_client(self):
            self.made = FlakyClient(super()._make_client(), errors)
            return self.made

    sink = Sink({"port": plc.port})
    sink.open()
    if errors["left"] == 1:
        sink.send(result(Verdict.NG), {})
        assert sink.made.writes == [(100, 2), (101, 0), (103, 0), (102, 1)]  # the new client's pass
        assert registers(plc) == [2, 0, 1, 0]
    else:
        with pytest.raises(SinkError) as err:
            sink.send(result(Verdict.NG), {})
        assert str(err.value) == ("Sink: write failed: write_register(100) returned an error: "
                                  "ExceptionResponse(illegal address)")
        assert isinstance(err.value.__cause__, SinkError)
    sink.close()


def test_heartbeat(sink, plc):
    sink.write_heartbeat(-1)  # no register configured: nothing
    sink.params["heartbeat_register"] = 110
    for value, expected in [(-1, 65535), (70000, 4464), ("12", 12)]:
        sink.write_heartbeat(value)
        assert plc.get_register(110) == expected
    sink.close()
    sink.write_heartbeat(5)
    assert plc.get_register(110) == 12 and sink._client is None  # a closed sink stays closed


def test_heartbeat_reconnects_by_itself_after_a_plc_restart_and_an_unreachable_start(late_plc):
    port = late_plc.port
    sink = PlcwireSink({"host": "127.0.0.1", "port": port, "timeout_s": 5, "heartbeat_register": 110,
                        "reconnect_s": 0})
    sink.open()  # no PLC yet: the sink starts disconnected
    refused = rf"^PlcwireSink: not connected to 127.0.0.1:{port} \(heartbeat not written\)$"
    try:
        with pytest.raises(SinkError, match=refused):
            sink.write_heartbeat(1)
        for beat in (2, 3):
            plc = late_plc.start()
            try:
                sink.write_heartbeat(beat)  # no send in between: the beat itself brings the link back
                assert plc.get_register(110) == beat and sink._connected is True
            finally:
                plc.stop()
            with pytest.raises(SinkError):
                sink.write_heartbeat(beat)
    finally:
        sink.close()


def test_a_link_that_is_down_is_retried_without_a_result_and_up_only_once_the_plc_answers(late_plc, hung_plc):
    sink = PlcwireSink({"port": late_plc.port, "timeout_s": 5, "reconnect_s": 0})
    sink.open()  # no PLC yet
    assert sink.retry_link() is False
    plc = late_plc.start()
    try:
        plc.set_register(102, 9)
        assert sink.retry_link() is True and sink._connected is True
        sink.send(result(), {})
        assert plc.get_register(102) == 10  # the retry read where the sequence goes on from
    finally:
        plc.stop()
        sink.close()
    # A PLC that takes the connection and never answers stays down.
    silent = PlcwireSink({"port": hung_plc, "timeout_s": 0.3, "reconnect_s": 0})
    silent._seq_known = True
    assert silent.retry_link() is False  # never opened: nothing to retry
    silent.open()
    silent._connected = False
    assert silent.retry_link() is False and silent._connected is False
    silent.close()


def reset(connection) -> None:
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()


@pytest.mark.parametrize("plc_ends", [socket.socket.close, reset, None],
                         ids=["the PLC closes it", "the PLC resets it", "the PLC keeps it open"])
def test_no_connection_is_made_again_before_the_plc_ended_the_one_given_up(silent_plc, monkeypatch, caplog,
                                                                             plc_ends):
    # The PLC may still handle a request it got on a connection the sink gave up: a write on a new connection
    # before it ended the old one could be overtaken by that request. One it keeps open for good is reset
    # once its time is up, and said once.
    # Its time is cut short only once the sink was seen to wait: a busy machine may take longer than that time to
    # get from the giving up to the first send.
    monkeypatch.setattr(plcwire, "_GIVEN_UP_LIMIT_S", 60.0)
    sink = PlcwireSink({"port": silent_plc.port, "timeout_s": 0.3, "reconnect_s": 0})
    sink.open()  # its sequence read gets no answer: the link goes down, the PLC holds the read
    wait_for(lambda: len(silent_plc.connections) == 1, "the first connection")

    def sent() -> bool:
        with pytest.raises(SinkError, match="not connected"):
            sink.send(result(), {})
        return False

    with caplog.at_level(logging.DEBUG, "oxbel.sink.modbus"):
        sent()  # the connection is given up and not yet over
        assert len(silent_plc.connections) == 1
        assert caplog.messages[-1] == (f"PlcwireSink: 127.0.0.1:{silent_plc.port} has not yet ended 1 "
                                       f"connection(s) given up when it did not answer -> no new connection "
                                       f"before it has")
        old = silent_plc.connections[0]
        if plc_ends:
            plc_ends(old)
        else:
            monkeypatch.setattr(plcwire, "_GIVEN_UP_LIMIT_S", 1.0)
        caplog.clear()
        wait_for(lambda: sent() or len(silent_plc.connections) == 2, "a new connection", timeout=30)
    warned = [record.getMessage() for record in caplog.records if record.levelno == logging.WARNING]
    if plc_ends:
        assert warned == []
    else:
        assert warned == [f"PlcwireSink: 127.0.0.1:{silent_plc.port} did not end within 1.0 s a connection "
                          f"given up when it did not answer -> reset it and writing on a new connection: if the "
                          f"PLC still holds a write of it, that write may land in a later record"]
        with pytest.raises(OSError):  # reset, not only ended: the PLC cannot even answer on it
            old.send(bytes(12))
    sink.close()


class PlcKeepingConnections(SilentPlc):
    """A PLC that answers every write and read (a read gives 0) and never ends a connection the client
    half-closed: many embedded Modbus servers close only on their own idle time-out."""

    @staticmethod
    def _serve(connection) -> None:
        stream = connection.makefile("rb")
        while len(header := stream.read(7)) == 7:
            transaction, _, length, unit = struct.unpack(">HHHB", header)
            pdu = stream.read(length - 1)
            reply = pdu if pdu[0] == 6 else bytes([pdu[0], 2, 0, 0])
            connection.sendall(struct.pack(">HHHB", transaction, 0, len(reply) + 1, unit) + reply)


def test_a_connection_whose_every_request_was_answered_is_not_waited_for(caplog):
    # Nothing of it can come late, so a PLC that keeps it open must not keep the next run's link down.
    plc = PlcKeepingConnections()
    try:
        first = PlcwireSink({"port": plc.port, "timeout_s": 1.0})
        first.open()
        first.send(result(), {})
        first.close()
        second = PlcwireSink({"port": plc.port, "timeout_s": 1.0})
        with caplog.at_level(logging.DEBUG, "oxbel.sink.modbus"):
            second.open()
            second.send(result(), {})
        assert second._connected and len(plc.connections) == 2
        assert not [message for message in caplog.messages if "given up" in message]
        second.close()
    finally:
        plc.close()


# The Modbus functions behind the client calls, as the PLC programmer's page names them.
FUNCTIONS = {"write_register": "function 6, Write Single Register",
             "read_holding_registers": "function 3, Read Holding Registers"}
REGISTER_PAGE = Path(__file__).resolve().parents[3] / "docs" / "plc-registers.md"


def test_the_register_page_names_every_modbus_function_the_sink_uses(plc):
    used = set()

    class Recorded(PlcwireSink):
        def _make_client(self):
            client = super()._make_client()
            for name in ("read_holding_registers", "read_input_registers", "read_coils", "write_register",
                         "write_registers", "write_coil"):
                setattr(client, name, self._recorded(name, getattr(client, name)))
            return client

        @staticmethod
        def _recorded(name, call):
            def recorded(*args, **kwargs):
                used.add(name)
                return call(*args, **kwargs)
            return recorded

    sink = Recorded({"host": "127.0.0.1", "port": plc.port, "heartbeat_register": 110})
    sink.open()
    sink.send(result(), {"product_id": "P-001"})
    sink.write_heartbeat(1)
    sink.close()
    assert sink.test_connection()["ok"] is True
    page = " ".join(REGISTER_PAGE.read_text(encoding="utf-8").split())
    assert used == set(FUNCTIONS) and all(FUNCTIONS[name] in page for name in used)


def test_close_then_send_connects_again(sink, plc):
    sink.close()
    assert sink._client is None and sink._connected is False
    sink.send(result(), {})
    assert sink._connected is True and plc.get_register(102) == 1


def test_simulation_mode_without_pymodbus(no_pymodbus, caplog):
    sink = PlcwireSink()
    with caplog.at_level(logging.INFO, "oxbel.sink.modbus"):
        sink.open()
        sink.send(result(), {})
        sink.params.update(verdict_register=None, score_register=None, seq_register=None, product_register=None)
        sink.send(result(), {})
        sink.params["heartbeat_register"] = 5
        sink.write_heartbeat(1)
        assert sink._reconnect() is False
    assert caplog.messages == [
        "pymodbus is not installed -> PlcwireSink runs in simulation mode (log only)",
        "[modbus-sim] reg[100]=1 reg[101]=0 reg[103]=0 reg[102]=1",
        "[modbus-sim] ",
    ]
    assert [r.levelname for r in caplog.records] == ["WARNING", "INFO", "INFO"]
    assert sink._pymodbus_ok is False and sink._seq == 2 and sink._client is None


def test_send_before_open_without_pymodbus_fails_with_the_import_error(no_pymodbus):
    with pytest.raises(ImportError):
        PlcwireSink().send(result(), {})


def test_fresh_sink_and_settings():
    sink = factory.build_sink({"type": "plcwire", "params": {"port": "5030", "unit_id": 2.7}})
    assert isinstance(sink, PlcwireSink)
    assert (sink._client, sink._connected, sink._pymodbus_ok, sink._seq) == (None, False, True, 0)
    assert (sink.host, sink.port, sink.unit_id) == ("127.0.0.1", 5030, 2)
    sink.params["host"] = 10
    assert sink.host == "10"
    assert sink._reg("x", None) is None and sink._reg("x", "7") == 7
    assert _VERDICT_CODE == {Verdict.OK: 1, Verdict.NG: 2, Verdict.ERROR: 3}
    with pytest.raises(ValueError):
        PlcwireSink({"port": "5o2"}).port
