"""The unit keyword and data stores on both pymodbus API generations.

The generations are stood in for by small fake packages: what matters is which
names the adapter finds in the library's parameter lists and classes.
"""

import sys
import types

import pytest

from oxbel.io import plcshim


class NewClient:
    def write_coil(self, address, value, *, device_id=1, no_response_expected=False): ...


class OldClient:
    def write_coil(self, address, value, *, slave=1, no_response_expected=False): ...


class NewServerContext:
    def __init__(self, devices=None, single=True):
        self.kwargs = {"devices": devices, "single": single}


class OldServerContext:
    def __init__(self, slaves=None, single=True):
        self.kwargs = {"slaves": slaves, "single": single}


class Store:
    def __init__(self, *args, **blocks):
        self.args, self.blocks = args, blocks


def fake_library(monkeypatch, generation: str, calls: list | None = None):
    client_class = NewClient if generation == "new" else OldClient
    client = types.ModuleType("pymodbus.client")
    if calls is None:
        client.ModbusTcpClient = client_class
    else:
        def lookup(name):
            calls.append(name)
            return client_class
        client.__getattr__ = lookup

    datastore = types.ModuleType("pymodbus.datastore")
    datastore.ModbusServerContext = NewServerContext if generation == "new" else OldServerContext
    if generation == "new":
        datastore.ModbusDeviceContext = type("ModbusDeviceContext", (Store,), {})
    datastore.ModbusSlaveContext = type("ModbusSlaveContext", (Store,), {})

    package = types.ModuleType("pymodbus")
    package.client, package.datastore = client, datastore
    monkeypatch.setitem(sys.modules, "pymodbus", package)
    monkeypatch.setitem(sys.modules, "pymodbus.client", client)
    monkeypatch.setitem(sys.modules, "pymodbus.datastore", datastore)
    monkeypatch.setattr(plcshim, "_device_kwarg_memo", None)
    return datastore


@pytest.mark.parametrize("generation, keyword", [("new", "device_id"), ("old", "slave")])
def test_unit_keyword_follows_the_installed_client(monkeypatch, generation, keyword):
    fake_library(monkeypatch, generation)
    assert plcshim.device_kwarg() == keyword
    assert plcshim.unit(3) == {keyword: 3}
    assert plcshim.unit("3") == {keyword: "3"}  # passed through unchanged


def test_neither_name_means_slave(monkeypatch):
    fake_library(monkeypatch, "old")
    monkeypatch.setattr(sys.modules["pymodbus.client"], "ModbusTcpClient",
                        type("Client", (), {"write_coil": lambda self, address, value, unit=1: None}))
    assert plcshim.unit(1) == {"slave": 1}


def test_the_library_is_inspected_once(monkeypatch):
    calls = []
    fake_library(monkeypatch, "new", calls)
    results = [plcshim.unit(n) for n in range(5)]
    assert results[4] == {"device_id": 4}
    assert calls == ["ModbusTcpClient"]
    unit_a, unit_b = plcshim.unit(1), plcshim.unit(1)
    assert unit_a == unit_b and unit_a is not unit_b  # a new dict every time


def test_only_a_successful_probe_is_remembered(monkeypatch, no_pymodbus):
    for _ in range(2):
        with pytest.raises(ImportError):
            plcshim.unit(1)
    assert plcshim._device_kwarg_memo is None
    fake_library(monkeypatch, "old")
    assert plcshim.unit(1) == {"slave": 1}
    sys.modules["pymodbus.client"] = None  # gone again: the memo answers
    assert plcshim.unit(2) == {"slave": 2}


@pytest.mark.parametrize("generation, store_class", [("new", "ModbusDeviceContext"), ("old", "ModbusSlaveContext")])
def test_device_context_picks_the_class_by_name(monkeypatch, generation, store_class):
    fake_library(monkeypatch, generation)
    blocks = {"hr": object(), "co": object()}
    store = plcshim.device_context(**blocks)
    assert type(store).__name__ == store_class
    assert store.blocks == blocks and store.blocks is not blocks and store.args == ()
    with pytest.raises(TypeError):
        plcshim.device_context(object())


def test_device_context_without_either_class(monkeypatch):
    datastore = fake_library(monkeypatch, "old")
    del datastore.ModbusSlaveContext
    with pytest.raises(AttributeError, match="ModbusSlaveContext"):
        plcshim.device_context()


@pytest.mark.parametrize("generation, keyword", [("new", "devices"), ("old", "slaves")])
def test_server_context_keyword_follows_the_constructor(monkeypatch, generation, keyword):
    fake_library(monkeypatch, generation)
    store = object()
    assert plcshim.server_context(store).kwargs == {keyword: store, "single": True}


def test_everything_fails_with_the_import_error_without_the_library(no_pymodbus):
    for call in (plcshim.device_kwarg, lambda: plcshim.unit(1), plcshim.device_context,
                 lambda: plcshim.server_context(object())):
        with pytest.raises(ImportError):
            call()


def test_installed_library_builds_a_serving_context():
    pytest.importorskip("pymodbus")
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext

    context = plcshim.server_context(plcshim.device_context(hr=ModbusSequentialDataBlock(1, [0] * 4)))
    assert isinstance(context, ModbusServerContext)
    assert plcshim.device_kwarg() in ("device_id", "slave")
