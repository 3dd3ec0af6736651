"""The read-only connection probe of the Modbus result sink."""

import pytest

from oxbel.io.sink.plcwire import PlcwireSink
from oxbel.schemas.common import InspectionResult, Verdict

KEYS = ["host", "port", "unit_id", "connected", "responding", "ok", "simulated", "read_value", "message"]


def probe(port, **settings):
    return PlcwireSink({"port": port, "timeout_s": 5, **settings}).test_connection()


def test_good_reply(plc):
    plc.set_register(100, 2)
    report = probe(plc.port)
    assert list(report) == KEYS
    assert report == {"host": "127.0.0.1", "port": plc.port, "unit_id": 1, "connected": True, "responding": True,
                      "ok": True, "simulated": False, "read_value": 2,
                      "message": f"connected and responding - 127.0.0.1:{plc.port} (unit 1)"}


@pytest.mark.parametrize("setting, address", [(None, 0), ("200", 200), (7, 7)])
def test_reads_the_verdict_register(plc, setting, address):
    plc.set_register(address, 41)
    assert probe(plc.port, verdict_register=setting)["read_value"] == 41


def test_closed_port(closed_port):
    report = probe(closed_port)
    assert list(report) == KEYS
    assert (report["connected"], report["responding"], report["ok"]) == (False, False, False)
    assert report["message"] == (f"cannot reach 127.0.0.1:{closed_port} - check the IP, the port, the firewall, "
                                 "and that the PLC is powered on")


def test_unknown_unit_is_reported_not_raised(plc):
    report = probe(plc.port, unit_id=9)
    assert (report["connected"], report["responding"], report["ok"], report["read_value"]) == (True, False, False, None)
    # pymodbus 3.8 and 3.9 send a refusal that their own client cannot decode:
    # there the read raises instead of returning an error reply.
    assert report["message"].startswith(("연결됨 — 그러나 슬레이브 응답 오류(unit 9): ",
                                         f"연결됨(127.0.0.1:{plc.port}) — 그러나 Modbus 읽기 응답 없음: "))


def test_without_pymodbus(no_pymodbus):
    assert probe(5030, host="10.0.0.9") == {
        "host": "10.0.0.9", "port": 5030, "unit_id": 1, "connected": False, "responding": False, "ok": False,
        "simulated": True, "read_value": None,
        "message": "pymodbus is not installed - cannot test the connection (simulation mode)"}


def test_the_sinks_own_link_is_left_alone(plc):
    sink = PlcwireSink({"port": plc.port})
    assert sink.test_connection()["ok"] is True
    assert (sink._client, sink._connected, sink._pymodbus_ok, sink._seq) == (None, False, True, 0)
    sink.open()
    client = sink._client
    sink.send(InspectionResult(score=0.0, verdict=Verdict.NG, threshold=0.5, module="m"), {})
    assert sink.test_connection()["read_value"] == 2
    assert (sink._client, sink._connected, sink._seq) == (client, True, 1)
    sink.send(InspectionResult(score=0.0, verdict=Verdict.OK, threshold=0.5, module="m"), {})
    assert plc.get_register(102) == 2
    sink.close()


class Reply:
    def __init__(self, error=False, registers=(5,)):
        self.error, self.registers = error, list(registers)

    def isError(self):
        return self.error

    def __str__(self):
        return "Reply(error)"


class FakeClient:
    def __init__(self, connect=True, read=Reply(), close_raises=False):
        self.connect_result, self.read_result, self.close_raises = connect, read, close_raises
        self.closed, self.reads = 0, []

    def connect(self):
        if isinstance(self.connect_result, Exception):
            raise self.connect_result
        return self.connect_result

    def read_holding_registers(self, address, **kwargs):
        self.reads.append((address, kwargs))
        if isinstance(self.read_result, Exception):
            raise self.read_result
        return self.read_result

    def close(self):
        self.closed += 1
        if self.close_raises:
            raise OSError("close failed")


@pytest.mark.parametrize("client, fields, message", [
    (FakeClient(connect=OSError("refused")), (False, False, None), "connection error: refused"),
    (FakeClient(connect=0), (False, False, None), "cannot reach 127.0.0.1:502 - check the IP"),
    (FakeClient(read=TimeoutError("no answer")), (True, False, None),
     "연결됨(127.0.0.1:502) — 그러나 Modbus 읽기 응답 없음: no answer"),
    (FakeClient(read=Reply(error=True)), (True, False, None),
     "연결됨 — 그러나 슬레이브 응답 오류(unit 1): Reply(error) (unit_id·레지스터 주소 확인)"),
    (FakeClient(read=Reply(registers=())), (True, True, None), "connected and responding - 127.0.0.1:502 (unit 1)"),
    (FakeClient(read=None), (True, True, None), "connected and responding"),
    (FakeClient(read=Reply(registers=["12"]), close_raises=True), (True, True, 12), "connected and responding"),
])
def test_every_path_closes_the_probe_client(client, fields, message):
    class Sink(PlcwireSink):
        def _make_client(self):
            return client

    report = Sink().test_connection()
    assert (report["connected"], report["ok"], report["read_value"]) == fields
    assert report["responding"] is report["ok"]
    assert report["message"].startswith(message)
    assert client.closed == 1
    if client.reads:
        assert client.reads == [(100, {"count": 1, "device_id": 1})] or client.reads == [(100, {"count": 1, "slave": 1})]


def test_settings_that_do_not_convert_raise():
    with pytest.raises(ValueError):
        PlcwireSink({"port": "x"}).test_connection()
    client = FakeClient()

    class Sink(PlcwireSink):
        def _make_client(self):
            return client

    with pytest.raises(ValueError):
        Sink({"verdict_register": "r100"}).test_connection()
    assert client.closed == 1 and client.reads == []
