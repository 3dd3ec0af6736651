"""The fake PLC itself: serving, stopping, and what it refuses."""

import socket

import pytest

from oxbel.io import plcshim
from oxbel.io.sink.modbus_sim import ModbusServerSim

from ..conftest import read_holding_register


def refused(port) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
    except ConnectionRefusedError:
        return True
    return False


def test_start_serves_and_stop_frees_the_port():
    plc = ModbusServerSim(host="127.0.0.1", port=0, unit_id=3)
    assert plc.start() is plc
    port = plc.port
    assert port != 0  # the one bound, for clients to use
    plc.set_register(7, 1234)
    assert read_holding_register(port, 7, unit=3) == 1234
    plc.stop()
    assert refused(port)
    with socket.socket() as s:  # no SO_REUSEADDR: nothing of the server is left on the port
        s.bind(("127.0.0.1", port))
    plc.stop()  # twice is harmless


def test_coils_and_registers_as_a_client_sees_them(plc):
    from pymodbus.client import ModbusTcpClient

    client = ModbusTcpClient(host="127.0.0.1", port=plc.port, timeout=1)
    assert client.connect()
    try:
        client.write_coil(4, True, **plcshim.unit(1))
        assert plc.get_coil(4) is True and plc.get_coil(5) is False
        plc.set_coil(5, True)
        assert client.read_coils(5, count=1, **plcshim.unit(1)).bits[0] is True
        client.write_register(4095, 65535, **plcshim.unit(1))
        assert plc.get_register(4095) == 65535
    finally:
        client.close()


def test_a_busy_port_is_a_readable_runtime_error(plc):
    with pytest.raises(RuntimeError, match=f"^ModbusServerSim: cannot serve on 127.0.0.1:{plc.port}: "):
        ModbusServerSim(port=plc.port).start()
    assert read_holding_register(plc.port, 0) == 0  # the first one is unharmed
    with pytest.raises(RuntimeError, match="already serving"):
        plc.start()


def test_a_bad_host_is_a_readable_runtime_error():
    with pytest.raises(RuntimeError, match="^ModbusServerSim: cannot serve on host.invalid:0: "):
        ModbusServerSim(host="host.invalid", port=0).start()


def test_without_pymodbus(no_pymodbus):
    with pytest.raises(RuntimeError, match="pymodbus is not installed"):
        ModbusServerSim(port=0).start()


def test_restart_on_the_same_port_with_a_client_still_connected(plc):
    with socket.create_connection(("127.0.0.1", plc.port)):
        plc.stop()
        plc.start()
    plc.set_register(1, 5)
    assert read_holding_register(plc.port, 1) == 5


def test_addresses_outside_the_memory(plc):
    with pytest.raises(ValueError, match="outside"):
        plc.get_register(4096)
    with pytest.raises(ValueError):
        plc.set_coil(-1, True)
