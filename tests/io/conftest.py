import logging
import socket
import struct
import sys

import pytest

from oxbel.io import plcshim
from oxbel.io.sink.modbus_sim import ModbusServerSim

from ..conftest import held_port, restartable_port


@pytest.fixture(autouse=True)
def quiet_library():
    # The library reports every refused request at error level with a packet dump.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    yield
    logging.getLogger("pymodbus").setLevel(logging.NOTSET)


@pytest.fixture
def plc():
    """A fake PLC on 127.0.0.1 (on the port it bound: `plc.port`), unit 1, stopped after the test."""
    sim = ModbusServerSim(host="127.0.0.1", port=restartable_port(), unit_id=1).start()
    yield sim
    sim.stop()


class LatePlc:
    """A port where no PLC answers yet: held (bound, never listening) until start() first brings a fake PLC
    up on it, so that no other process takes the port meanwhile."""

    def __init__(self):
        self._held = held_port()
        self.port = self._held.getsockname()[1]

    def start(self) -> ModbusServerSim:
        """A fake PLC on the port, unit 1, also once the one before has stopped; the caller stops it."""
        self._held.close()
        return ModbusServerSim(host="127.0.0.1", port=self.port, unit_id=1).start()


@pytest.fixture
def late_plc():
    late = LatePlc()
    yield late
    late._held.close()


@pytest.fixture
def hung_plc():
    """The port of a PLC that accepts connections (the kernel does) and never answers a request."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        yield listener.getsockname()[1]


@pytest.fixture
def no_pymodbus(monkeypatch):
    """pymodbus made unimportable for the test (and the unit keyword forgotten)."""
    for name in [n for n in sys.modules if n == "pymodbus" or n.startswith("pymodbus.")] + ["pymodbus"]:
        monkeypatch.setitem(sys.modules, name, None)
    monkeypatch.setattr(plcshim, "_device_kwarg_memo", None)


def read_holding_register(port: int, address: int, unit: int = 1) -> int:
    """One Modbus TCP function-3 request over a plain socket, without pymodbus."""
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        s.sendall(struct.pack(">HHHBBHH", 0x4242, 0, 6, unit, 3, address, 1))
        reply = b""
        while len(reply) < 11:
            chunk = s.recv(11 - len(reply))
            assert chunk, f"connection closed after {reply!r}"
            reply += chunk
    transaction, protocol, length, reply_unit, function, count, value = struct.unpack(">HHHBBBH", reply)
    assert (transaction, protocol, length, reply_unit, function, count) == (0x4242, 0, 5, unit, 3, 2)
    return value
