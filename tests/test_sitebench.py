import argparse
import json
import logging
import math
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import types
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import cv2
import numpy as np
import pytest

from oxbel import hangulpage, sitebench
from oxbel.io import plcshim
from oxbel.io.camera.base import CameraError
from oxbel.io.sink import modbus_sim
from oxbel.io.sink.modbus_sim import ModbusServerSim

from .conftest import child_env, oxbel_run, oxbel_start
from .io.conftest import plc  # noqa: F401


def port_is_free(port: int) -> bool:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def parse(*argv: str) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="oxbel")
    sitebench.add_parser(parser.add_subparsers(dest="command"))
    return parser.parse_args(["io", *argv])


@pytest.fixture(autouse=True)
def quiet_library():
    yield
    for name in ("pymodbus", "pymodbus.client", "pymodbus.transport"):
        logging.getLogger(name).setLevel(logging.NOTSET)


# ------------------------------------------------------------- routines

@pytest.mark.parametrize("raw, expected", [
    ("14434208", 14434208), ("007", 7), (" -1_000 ", -1000), ("9" * 40, int("9" * 40)),
    ("1.5", 1.5), ("1e3", 1000.0), (".5", 0.5), ("-inf", -math.inf), ("Infinity", math.inf),
    ("TRUE", True), ("False", False), ("true ", "true "),
    ("0x10", "0x10"), ("abc", "abc"), ("", ""), ("1__0", "1__0"),
])
def test_coerce(raw, expected):
    value = sitebench._coerce(raw)
    assert (type(value), value) == (type(expected), expected)


def test_coerce_nan():
    assert math.isnan(sitebench._coerce("NaN"))


@pytest.mark.parametrize("items, pairs", [
    (None, []),
    ([], []),
    (["serial=14434208", "exposure_us=5000", "gain=1.5", "strict_open=TRUE"],
     [("serial", 14434208), ("exposure_us", 5000), ("gain", 1.5), ("strict_open", True)]),
    (["name=", "name", "a=b=c", "  key  =  42  ", "x=1e3", "x=0x10"],
     [("name", ""), ("name", ""), ("a", "b=c"), ("key", 42), ("x", 1000.0), ("x", "0x10")]),
])
def test_kv(items, pairs):
    assert list(sitebench._kv(items)) == pairs


def test_kv_is_lazy():
    pairs = sitebench._kv(["a=1", None])
    assert next(pairs) == ("a", 1)  # the bad second item is not touched yet
    with pytest.raises(AttributeError):
        next(pairs)


@pytest.mark.parametrize("items, expected", [
    (None, {}), ([], {}), (["a=1", "b=2", "a=3"], {"a": 3, "b": 2}),
])
def test_kv_dict(items, expected):
    result = sitebench._kv_dict(items)
    assert result == expected and list(result) == list(expected)


@pytest.mark.parametrize("info, keys, lines", [
    ({"host": "127.0.0.1", "port": 502, "ok": False, "message": "", "x": None},
     ["host", "port", "ok", "message", "x", "absent"],
     ["  host           127.0.0.1", "  port           502", "  ok             False"]),
    ({"b": 0.25, "a": [1, "x"]}, [], ["  b              0.25", "  a              [1, 'x']"]),
    ({"a_key_longer_than_14": 5.0}, (), ["  a_key_longer_than_14 5.0"]),
])
def test_print(capsys, info, keys, lines):
    sitebench._print(info, keys)
    assert capsys.readouterr().out.splitlines() == lines


@pytest.mark.parametrize("debug, level", [(None, logging.CRITICAL), ("", logging.CRITICAL), ("1", logging.NOTSET)])
def test_quiet_library_logs(monkeypatch, debug, level):
    if debug is not None:
        monkeypatch.setenv("OXBEL_DEBUG", debug)
    sitebench._quiet_library_logs()
    assert [logging.getLogger(n).level for n in ("pymodbus", "pymodbus.client", "pymodbus.transport")] == [level] * 3


# ------------------------------------------------------------- parser and help

def test_parser_defaults():
    fake = parse("fake-plc")
    assert (fake.host, fake.port, fake.unit_id, fake.watch, fake.watch_coils) == ("127.0.0.1", "5020", 1, "", "")
    assert fake.func is sitebench.cmd_fake_plc and fake.io_command == "fake-plc"
    pulse = parse("coil-pulse", "--host", "h")
    assert (pulse.port, pulse.unit_id, pulse.coil, pulse.hold_ms) == (502, 1, 0, 200)
    capture = parse("capture", "--param", "a=1", "--param", "b=2")
    assert (capture.driver, capture.path, capture.param, capture.out) == ("file", None, ["a=1", "b=2"], "capture.jpg")
    trigger = parse("trigger")
    assert (trigger.url, trigger.meta, trigger.timeout) == ("http://127.0.0.1:8000", None, 5.0)
    bare = parse()
    assert (bare.func, bare.io_command) == (sitebench.cmd_help, None)


@pytest.mark.parametrize("args, why", [
    (["io", "sink-test", "plcwire", "--port", "abc"], "argument --port: expected a whole number from 1 to 65535"),
    (["io", "coil-pulse"], "--host"), (["io", "sink-test"], "type"),
    (["io", "trigger", "--timeout", "soon"], "argument --timeout: expected a number of seconds above 0"),
    # A value that cannot work is the caller's error, said before anything connects.
    *[(["io", "coil-pulse", "--host", "127.0.0.1", "--port", port],
       f"argument --port: expected a whole number from 1 to 65535, got '{port}'") for port in ("0", "70000", "-1")],
    (["io", "sink-test", "plcwire", "--port", "0"], "argument --port: expected a whole number from 1 to 65535"),
    (["io", "coil-pulse", "--host", "127.0.0.1", "--coil", "-1"],
     "argument --coil: expected a whole number from 0 to 65535, got '-1'"),
    (["io", "coil-pulse", "--host", "127.0.0.1", "--hold-ms", "-5"],
     "argument --hold-ms: expected a whole number from 0 to 3600000, got '-5'"),
    (["io", "coil-pulse", "--host", "127.0.0.1", "--unit-id", "256"],
     "argument --unit-id: expected a whole number from 0 to 255, got '256'"),
    (["io", "fake-plc", "--port", "abc"], "argument --port: expected a whole number from 0 to 65535, got 'abc'"),
    (["io", "fake-plc", "--port", "5020,70000"], "argument --port: expected a whole number from 0 to 65535"),
    (["io", "fake-plc", "--watch", "100,a1"], "argument --watch: expected a whole number from 0 to 4095, got 'a1'"),
    (["io", "fake-plc", "--watch-coils", "4096"], "argument --watch-coils: expected a whole number from 0 to 4095"),
    (["io", "trigger", "--timeout", "-1"], "argument --timeout: expected a number of seconds above 0, got '-1'"),
    (["serve", "--log-level", "bogus"], "argument --log-level: expected one of critical, error, warning, info, debug, "
                                        "trace, got 'bogus'"),
    (["serve", "--port", "65536"], "argument --port: expected a whole number from 0 to 65535, got '65536'"),
    # A server's address without its scheme would reach urllib as a URL of the scheme "127.0.0.1".
    *[(["io", "trigger", "--url", url], f"argument --url: {url!r} is not a server's address: give it with its "
                                        f"scheme and host, as in {shown}")
      for url, shown in (("127.0.0.1:47999", "http://127.0.0.1:47999"), ("localhost:8000", "http://localhost:8000"),
                         ("http://", "http://127.0.0.1:8000"), ("http://[::1", "http://127.0.0.1:8000"))],
])
def test_parser_refusals_exit_2(args, why):
    done = oxbel_run(*args)
    assert done.returncode == 2 and done.stdout == "" and f"usage: oxbel {args[0]}" in done.stderr
    assert why in done.stderr.splitlines()[-1]


@pytest.mark.parametrize("host, split", [
    ("127.0.0.1:5020", "--host 127.0.0.1 --port 5020"),
    ("localhost:5020", "--host localhost --port 5020"),
    ("[::1]:5020", "--host ::1 --port 5020"),
    ("127.0.0.1:", None),
])
@pytest.mark.parametrize("command", [
    ["serve", "--port", "0"], ["io", "fake-plc", "--port", "0"], ["io", "sink-test", "plcwire", "--port", "5020"],
    ["io", "coil-pulse", "--port", "5020"],
])
def test_a_host_with_a_port_in_it_is_refused_by_every_command(tmp_path, command, host, split):
    # Taken as it is, the port went on a second time: "cannot reach 127.0.0.1:5020:5020".
    done = oxbel_run(*command, "--host", host, OXBEL_CONFIG_DIR=str(tmp_path), OXBEL_ARTIFACTS_DIR=str(tmp_path))
    assert (done.returncode, done.stdout) == (2, "")
    said = f"argument --host: {host!r} has a port in it: give the host alone and the port with --port"
    assert done.stderr.splitlines()[-1].endswith(said + (f", as in {split}" if split else ""))


@pytest.mark.parametrize("host", ["192.168.0.10", "plc-7.line", "::1", "fe80::1%eth0", "::"])
def test_hosts_without_a_port_pass_as_typed(host):
    for args in (["sink-test", "plcwire"], ["coil-pulse"], ["fake-plc"]):
        assert parse(*args, "--host", host).host == host


@pytest.mark.parametrize("args, page", [
    (["io"], sitebench._EXAMPLES),
    (["io", "help"], sitebench._EXAMPLES),
    (["io", "help", "--walkthrough"], sitebench._WALKTHROUGH),
    (["io", "help", "-ko"], hangulpage.IO_EXAMPLES),
    (["-hangul", "io", "help", "--walkthrough"], hangulpage.IO_WALKTHROUGH),
])
def test_help_pages(args, page):
    done = oxbel_run(*args)
    assert (done.returncode, done.stdout, done.stderr) == (0, page + "\n", "")


def test_group_help_in_korean():
    done = oxbel_run("io", "capture", "--help", "-ko", COLUMNS="200")
    assert "harvester(산업용 카메라), file(이미지 폴더)" in done.stdout
    assert "usage: oxbel io capture" in done.stdout  # the framework's own texts stay English


def test_loading_the_whole_parser_imports_no_heavy_package():
    script = """
import sys
from oxbel import cli, langpick
langpick.consume_lang_flags(["-ko"])
parser = cli.build_parser()
langpick.translate_parser(parser)
parser.format_help()
heavy = [name for name in ("cv2", "numpy", "pymodbus", "torch", "onnxruntime") if name in sys.modules]
print(heavy)
"""
    done = subprocess.run([sys.executable, "-c", script], env=child_env(), capture_output=True, text=True)
    assert done.stdout.strip() == "[]", done.stderr


# ------------------------------------------------------------- fake-plc

def _read_until(stream, wanted: str, seen: list, timeout: float = 20) -> None:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        line = stream.readline()
        if not line:
            break
        seen.append(line.rstrip("\n"))
        if wanted in line:
            return
    raise AssertionError(f"{wanted!r} not seen in {seen}")


@pytest.mark.slow
def test_fake_plc_two_ports_coil_pulse_and_ctrl_c():
    child = oxbel_start("io", "fake-plc", "--port", "0,0", "--watch-coils", "0", "--watch", "100,101,102,103")
    seen: list = []
    try:
        _read_until(child.stdout, "watching coils: [0]", seen)
        first, second = (int(line.split(":")[1].split(" ")[0]) for line in seen[:2])  # the ports bound
        _read_until(child.stdout, f"[{second}] coil 0 = off", seen)
        assert seen[:4] == [f"fake PLC on 127.0.0.1:{first} (unit 1). Ctrl+C to stop.",
                            f"fake PLC on 127.0.0.1:{second} (unit 1). Ctrl+C to stop.",
                            "watching registers: [100, 101, 102, 103]", "watching coils: [0]"]
        assert seen[4:] == [f"  [{port}] {kind} {address} = {value}"
                            for port in (first, second)
                            for kind, address, value in [("reg", 100, 0), ("reg", 101, 0), ("reg", 102, 0),
                                                         ("reg", 103, 0), ("coil", 0, "off")]]
        pulse = oxbel_run("io", "coil-pulse", "--host", "127.0.0.1", "--port", str(first), "--hold-ms", "600")
        assert (pulse.returncode, pulse.stderr) == (0, "")
        assert pulse.stdout == f"[ok] pulsed coil 0 on 127.0.0.1:{first} for 600ms\n"
        _read_until(child.stdout, f"  [{first}] coil 0 = on", seen)
        _read_until(child.stdout, f"  [{first}] coil 0 = off", seen)

        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    assert out.endswith("\nshutting down...\n") and "Traceback" not in err
    assert port_is_free(first) and port_is_free(second)


def test_fake_plc_second_port_taken():
    # That the first one is let go is seen in test_fake_plc_stops_what_started_on_any_failure, in the process.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        second = taken.getsockname()[1]
        done = oxbel_run("io", "fake-plc", "--port", f"0,{second}")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith(f"[!!] ModbusServerSim: cannot serve on 127.0.0.1:{second}")


@pytest.mark.parametrize("port", ["", " , ,", ","])
def test_fake_plc_needs_a_port(capsys, port):
    assert sitebench.cmd_fake_plc(parse("fake-plc", "--port", port)) == 1
    assert capsys.readouterr() == ("", "[!!] --port needs at least one port number\n")


class _Scripted:
    """Runs one step per pause between polling passes, then presses Ctrl+C."""

    def __init__(self, steps):
        self.steps = list(steps)

    def __call__(self, seconds):
        assert seconds == 0.2
        if not self.steps:
            raise KeyboardInterrupt
        self.steps.pop(0)()


@pytest.fixture
def started(monkeypatch):
    """The fake PLCs that the command starts, in start order (real ones)."""
    servers = []

    class Recorded(ModbusServerSim):
        def start(self):
            servers.append(super().start())
            return servers[-1]

    monkeypatch.setattr(modbus_sim, "ModbusServerSim", Recorded)
    return servers


def test_fake_plc_changes_and_the_coil_hint(monkeypatch, capsys, started):
    def coil(index, address, state):
        return lambda: started[index].set_coil(address, state)

    monkeypatch.setattr(time, "sleep", _Scripted([
        lambda: started[1].set_register(100, 2),
        lambda: None,
        coil(1, 3, True),   # the hint, once, naming the port it changed on
        coil(0, 5, True),   # no second hint
        coil(0, 8, True),
    ]))
    assert sitebench.cmd_fake_plc(parse("fake-plc", "--port", "0,0", "--watch", "100")) == 0
    ports = [server.port for server in started]
    out = capsys.readouterr().out.splitlines()
    assert out[:2] == [f"fake PLC on 127.0.0.1:{port} (unit 1). Ctrl+C to stop." for port in ports]
    assert out[3:] == [f"  [{ports[0]}] reg 100 = 0", f"  [{ports[1]}] reg 100 = 0", f"  [{ports[1]}] reg 100 = 2",
                       f"[--] coil 3 changed on port {ports[1]}, but only registers are being watched. "
                       "Add: --watch-coils 3",
                       "", "shutting down..."]
    assert [server.is_running for server in started] == [False, False]


def test_fake_plc_every_interface_warning_and_single_port(monkeypatch, capsys, started):
    monkeypatch.setattr(time, "sleep", _Scripted([lambda: started[0].set_register(7, 1)]))
    assert sitebench.cmd_fake_plc(parse("fake-plc", "--host", "0.0.0.0", "--port", " 0 ,", "--watch", "7")) == 0
    assert capsys.readouterr().out.splitlines() == [
        "[--] listening on every interface. Anyone who can reach this host can write to these registers.",
        f"fake PLC on 0.0.0.0:{started[0].port} (unit 1). Ctrl+C to stop.", "watching registers: [7]",
        "  reg 7 = 0", "  reg 7 = 1", "", "shutting down..."]


def test_fake_plc_stops_what_started_on_any_failure(monkeypatch, capsys, started):
    # An error while polling (here a read the fake PLC refuses) ends the
    # command unchanged, and no port stays bound.
    args = parse("fake-plc", "--port", "0")
    args.watch = "99999"  # past what the parser lets through
    with pytest.raises(Exception):
        sitebench.cmd_fake_plc(args)
    assert not started[0].is_running and port_is_free(started[0].port)

    # Ctrl+C during start-up, as the second one is made: it never binds its port.
    class Interrupted(ModbusServerSim):
        def __init__(self, **kwargs):
            if kwargs["port"] == 1:
                raise KeyboardInterrupt
            super().__init__(**kwargs)

        def start(self):
            started.append(super().start())
            return started[-1]

    monkeypatch.setattr(modbus_sim, "ModbusServerSim", Interrupted)
    capsys.readouterr()
    assert sitebench.cmd_fake_plc(parse("fake-plc", "--port", "0,1")) == 0
    assert capsys.readouterr() == ("\nshutting down...\n", "")  # as quiet as a Ctrl+C after the start
    assert not started[-1].is_running and port_is_free(started[-1].port)


def test_fake_plc_bad_watch_is_reported_before_the_ports(monkeypatch, started):
    args = parse("fake-plc")
    args.watch, args.port = "a1", "x"  # past what the parser lets through
    with pytest.raises(ValueError, match="'a1'"):
        sitebench.cmd_fake_plc(args)
    assert started == []


# ------------------------------------------------------------- coil-pulse

def test_coil_pulse_on_then_off(plc, capsys, monkeypatch):
    states = []
    monkeypatch.setattr(time, "sleep", lambda s: states.append((s, plc.get_coil(3))))
    args = parse("coil-pulse", "--host", "127.0.0.1", "--port", str(plc.port), "--coil", "3", "--hold-ms", "0")
    assert sitebench.cmd_coil_pulse(args) == 0
    assert states == [(0.0, True)] and plc.get_coil(3) is False
    assert capsys.readouterr() == (f"[ok] pulsed coil 3 on 127.0.0.1:{plc.port} for 0ms\n", "")


def test_coil_pulse_sends_each_request_once(plc, monkeypatch):
    # A library that resends a timed-out request would make a hung PLC cost
    # several time-outs for each of the two writes.
    import inspect

    import pymodbus.client

    made = []

    class Recording(pymodbus.client.ModbusTcpClient):
        __signature__ = inspect.signature(pymodbus.client.ModbusTcpClient)

        def __init__(self, *args, **kwargs):
            made.append(kwargs)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(pymodbus.client, "ModbusTcpClient", Recording)
    monkeypatch.setattr(time, "sleep", lambda s: None)
    assert sitebench.cmd_coil_pulse(parse("coil-pulse", "--host", "127.0.0.1", "--port", str(plc.port))) == 0
    assert made == [{"host": "127.0.0.1", "port": plc.port, "timeout": 2.0, "retries": 0}]


def test_coil_pulse_interrupted_hold_switches_the_coil_off(plc, monkeypatch):
    def interrupt(seconds):
        assert plc.get_coil(0) is True
        raise KeyboardInterrupt

    monkeypatch.setattr(time, "sleep", interrupt)
    with pytest.raises(KeyboardInterrupt):
        sitebench.cmd_coil_pulse(parse("coil-pulse", "--host", "127.0.0.1", "--port", str(plc.port)))
    assert plc.get_coil(0) is False


def test_coil_pulse_refused_by_the_plc_is_never_ok(plc):
    # The fake PLC answers only its own unit: unit 9 gets an error reply.
    done = oxbel_run("io", "coil-pulse", "--host", "127.0.0.1", "--port", str(plc.port), "--unit-id", "9")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith(f"[!!] coil 0 on 127.0.0.1:{plc.port} was not switched on - the PLC answered: ")
    assert len(done.stderr.splitlines()) == 1


def test_coil_pulse_closed_port(capsys, closed_port):
    assert sitebench.cmd_coil_pulse(parse("coil-pulse", "--host", "127.0.0.1", "--port", str(closed_port))) == 1
    assert capsys.readouterr() == ("", f"[!!] cannot reach the PLC at 127.0.0.1:{closed_port}\n")


@pytest.fixture
def no_pymodbus(monkeypatch):
    for name in [n for n in sys.modules if n == "pymodbus" or n.startswith("pymodbus.")] + ["pymodbus"]:
        monkeypatch.setitem(sys.modules, name, None)
    monkeypatch.setattr(plcshim, "_device_kwarg_memo", None)


def test_coil_pulse_without_pymodbus(no_pymodbus, capsys):
    assert sitebench.cmd_coil_pulse(parse("coil-pulse", "--host", "127.0.0.1")) == 1
    assert capsys.readouterr() == ("", "[!!] pymodbus is not installed\n")


# ------------------------------------------------------------- sink-test

def test_sink_test_good(plc, capsys):
    plc.set_register(100, 7)
    assert sitebench.cmd_sink_test(parse("sink-test", "plcwire", "--port", str(plc.port))) == 0
    assert capsys.readouterr().out.splitlines() == [
        "[ok] plcwire", "  host           127.0.0.1", f"  port           {plc.port}", "  unit_id        1",
        "  connected      True", "  responding     True", "  read_value     7", "  simulated      False",
        f"  message        connected and responding - 127.0.0.1:{plc.port} (unit 1)"]


def test_sink_test_option_wins_over_param(plc, capsys, closed_port):
    closed = closed_port
    args = parse("sink-test", "plcwire", "--param", f"port={closed}", "--param", "timeout_s=0.5")
    assert sitebench.cmd_sink_test(args) == 1
    out = capsys.readouterr().out
    assert out.startswith("[!!] plcwire\n") and f"cannot reach 127.0.0.1:{closed}" in out
    args = parse("sink-test", "plcwire", "--param", f"port={closed}", "--port", str(plc.port))
    assert sitebench.cmd_sink_test(args) == 0


def test_sink_test_without_pymodbus(no_pymodbus, capsys):
    assert sitebench.cmd_sink_test(parse("sink-test", "plcwire")) == 1
    assert capsys.readouterr().out.splitlines() == [
        "[!!] plcwire", "  host           127.0.0.1", "  port           502", "  unit_id        1",
        "  connected      False", "  responding     False", "  simulated      True",
        "  message        pymodbus is not installed - cannot test the connection (simulation mode)"]


@pytest.mark.parametrize("sink_type, message", [
    ("nosuch", "[!!] unknown sink type 'nosuch'"),
    ("textdrain", "[!!] sink type 'textdrain' has no connection probe - nothing to test"),
])
def test_sink_test_refusals(capsys, sink_type, message):
    assert sitebench.cmd_sink_test(parse("sink-test", sink_type)) == 1
    out, err = capsys.readouterr()
    assert out == "" and err.startswith(message) and err.count("\n") == 1


# ------------------------------------------------------------- cameras

@pytest.fixture
def genicam(monkeypatch):
    """Stand-ins for the producer discovery and the device list: no camera exists here."""
    def install(summary, devices=None):
        calls = []
        ctiscan = types.ModuleType("oxbel.io.camera.ctiscan")
        ctiscan.producer_summary = lambda: calls.append("summary") or summary
        gentlgrab = types.ModuleType("oxbel.io.camera.gentlgrab")
        gentlgrab.enumerate_devices = lambda: calls.append("devices") or devices
        monkeypatch.setitem(sys.modules, "oxbel.io.camera.ctiscan", ctiscan)
        monkeypatch.setitem(sys.modules, "oxbel.io.camera.gentlgrab", gentlgrab)
        return calls
    return install


HINT = "If there are no producers, install the camera vendor SDK (runtime)."


def test_cameras_without_producers(genicam, capsys):
    calls = genicam({"producers": [], "count": 0, "hint": HINT})
    assert sitebench.cmd_cameras(None) == 0
    assert capsys.readouterr() == (f"[--] GenTL producers: 0\n    {HINT}\n", "")
    assert calls == ["summary"]


def test_cameras_lists_producers_and_devices(genicam, capsys):
    producers = [{"vendor": "Viky", "path": "/opt/viky.cti"}, {"vendor": "VeryLongVendorName", "path": "/x.cti"},
                 {"path": "/nameless.cti"}]
    devices = [{"index": 0, "vendor": "V", "model": "M1", "serial_number": "0012345", "tl_type": "GEV"},
               {"index": 1, "vendor": None, "model": "M2", "serial_number": "", "tl_type": "U3V"}]
    genicam({"producers": producers, "hint": HINT}, {"devices": devices, "available": True, "reason": None})
    assert sitebench.cmd_cameras(None) == 0
    assert capsys.readouterr().out.splitlines() == [
        "[ok] GenTL producers: 3",
        "    Viky         /opt/viky.cti",
        "    VeryLongVendorName /x.cti",
        "    ?            /nameless.cti",
        "[ok] cameras: 2",
        "    [0] V M1  serial=0012345  (GEV)",
        "    [1] None M2  serial=?  (U3V)",
        "",
        "  grab one frame from the first camera:",
        "    oxbel io capture --driver harvester --param serial=0012345 -o shot.jpg"]


@pytest.mark.parametrize("devices, tail", [
    ({"devices": [], "reason": "producers loaded but no camera detected - check power, cabling and subnet"},
     ["[--] cameras: 0", "    producers loaded but no camera detected - check power, cabling and subnet"]),
    ({"devices": [{"index": 0, "vendor": "V", "model": "M", "serial_number": None, "tl_type": "GEV"},
                  {"index": 1, "vendor": "V", "model": "M", "serial_number": "9", "tl_type": "GEV"}]},
     ["[ok] cameras: 2", "    [0] V M  serial=?  (GEV)", "    [1] V M  serial=9  (GEV)"]),
])
def test_cameras_failure_lines_and_no_hint_without_a_first_serial(genicam, capsys, devices, tail):
    genicam({"producers": [{"vendor": "Viky", "path": "/opt/viky.cti"}]}, devices)
    assert sitebench.cmd_cameras(None) == 0
    assert capsys.readouterr().out.splitlines()[2:] == tail


# ------------------------------------------------------------- capture

@pytest.fixture
def images(tmp_path):
    folder = tmp_path / "good_parts"
    folder.mkdir()
    cv2.imwrite(str(folder / "a.png"), np.full((48, 64, 3), 90, np.uint8))
    return folder


def test_capture_from_a_folder(images, tmp_path, capsys):
    out = tmp_path / "shot.png"
    assert sitebench.cmd_capture(parse("capture", "--path", str(images), "-o", str(out))) == 0
    assert capsys.readouterr() == (f"[ok] 64x48 -> {out}\n", "")
    assert cv2.imread(str(out)).shape == (48, 64, 3)


@pytest.mark.parametrize("out, error", [
    ("missing/shot.png", "[!!] could not write image to {out}: [Errno 2] No such file or directory"),
    ("shot.nosuchformat", "[!!] could not write image to {out}: "),
])
def test_capture_write_failure_is_bad(images, tmp_path, capsys, out, error):
    out = str(tmp_path / out)
    assert sitebench.cmd_capture(parse("capture", "--path", str(images), "-o", out)) == 1
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.startswith(error.format(out=out))
    assert list(tmp_path.rglob("shot*")) == []


class _Camera:
    made: list = []

    def __init__(self, params, frame=None, fail=None):
        self.params, self.frame, self.fail, self.closed = params, frame, fail, False
        _Camera.made.append(self)

    def open(self):
        if self.fail:
            raise self.fail

    def grab(self):
        return self.frame

    def close(self):
        self.closed = True
        raise RuntimeError("closing fails too")


@pytest.fixture
def camera(monkeypatch):
    _Camera.made = []

    def install(**behaviour):
        monkeypatch.setattr("oxbel.io.factory.build_camera",
                            lambda io: _Camera(io["camera"]["params"], **behaviour))
        return _Camera.made
    return install


@pytest.mark.parametrize("behaviour, error", [
    ({}, "[!!] no frame\n"),
    ({"fail": CameraError("Gentlgrab: no camera with serial 0012345")},
     "[!!] Gentlgrab: no camera with serial 0012345\n"),
    ({"fail": ValueError("bad exposure")}, "[!!] bad exposure\n"),
])
def test_capture_failures_close_the_camera(camera, capsys, tmp_path, behaviour, error):
    made = camera(**behaviour)
    assert sitebench.cmd_capture(parse("capture", "--driver", "harvester", "-o", str(tmp_path / "x.jpg"))) == 1
    assert capsys.readouterr() == ("", error)
    assert made[0].closed and not (tmp_path / "x.jpg").exists()


def test_capture_other_errors_propagate_after_closing(camera):
    made = camera(fail=KeyError("odd"))
    with pytest.raises(KeyError):
        sitebench.cmd_capture(parse("capture", "--driver", "harvester"))
    assert made[0].closed


def test_capture_settings(camera, tmp_path, monkeypatch, home):
    made = camera(frame=np.zeros((4, 6), np.uint8))
    monkeypatch.chdir(tmp_path)
    (home / "shots").mkdir()
    args = parse("capture", "--driver", "harvester", "--param", "serial=0012345", "--param", "exposure_us=5000",
                 "--param", "path=/tmp/other", "--path", "~/shots", "--param", "serial = 14434208 ")
    assert sitebench.cmd_capture(args) == 0
    assert made[0].params == {"serial": "14434208", "exposure_us": 5000, "path": str((home / "shots").resolve())}
    assert (tmp_path / "capture.jpg").exists()


def test_capture_names_a_file_system_holds_but_utf_8_does_not(images, tmp_path):
    # Bytes that are no UTF-8 reach Python as lone surrogates; the name written is the bytes typed.
    odd = tmp_path / "dir_\udcff"
    odd.mkdir()
    for out in (tmp_path / "out_\udcff.png", odd / "shot.png"):
        done = oxbel_run("io", "capture", "--path", str(images), "-o", str(out))
        assert (done.returncode, done.stderr) == (0, ""), out
        assert done.stdout == f"[ok] 64x48 -> {os.fsencode(out).decode('utf-8', 'backslashreplace')}\n"
        assert cv2.imdecode(np.fromfile(out, np.uint8), cv2.IMREAD_COLOR).shape == (48, 64, 3)


def test_capture_path_reaches_the_stream_driver_as_its_address(closed_port):
    # Nothing listens there: the open fails at once, naming the stream it was given.
    url = f"http://127.0.0.1:{closed_port}/stream"
    done = oxbel_run("io", "capture", "--driver", "opencv", "--path", url)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines()[-1] == f"[!!] Uvcgrab: failed to open 스트림 '{url}'"  # after FFmpeg's own


@pytest.mark.parametrize("path, settings", [
    ("rtsp://cam/1", {"url": "rtsp://cam/1"}), ("2", {"device_index": "2"}), ("clip.mp4", {"url": "clip.mp4"}),
])
def test_capture_path_of_the_stream_driver(camera, tmp_path, monkeypatch, path, settings):
    made = camera(frame=np.zeros((4, 6), np.uint8))
    monkeypatch.chdir(tmp_path)
    assert sitebench.cmd_capture(parse("capture", "--driver", "opencv", "--path", path)) == 0
    assert made[0].params == settings


@pytest.mark.parametrize("driver, args", [("file", []), ("hotdir", []), ("file", ["--param", "path="])])
def test_capture_without_a_folder_names_the_option(tmp_path, driver, args):
    done = oxbel_run("io", "capture", "--driver", driver, *args, "-o", str(tmp_path / "x.jpg"))
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (f"[!!] the {driver} driver needs --path: the folder it takes its pictures from, as in "
                           f"oxbel io capture --driver {driver} --path ./good_parts\n")


@pytest.mark.parametrize("driver, param, said", [
    ("file", "loop=maybe", "Diskshot: io.camera.params.loop must be true or false (without quotes), not 'maybe'"),
    ("harvester", "timeout_s=0", "Gentlgrab: io.camera.params.timeout_s must be a number above 0, not 0"),
    ("opencv", "open_timeout_ms=-5",
     "Uvcgrab: io.camera.params.open_timeout_ms must be a whole number of 0 or more, not -5"),
])
def test_capture_refuses_what_a_save_refuses(images, tmp_path, driver, param, said):
    where = ["--path", str(images)] if driver == "file" else []
    done = oxbel_run("io", "capture", "--driver", driver, *where, "--param", param, "-o", str(tmp_path / "x.jpg"))
    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"[!!] {said}\n")
    assert not (tmp_path / "x.jpg").exists()


@pytest.mark.parametrize("with_images, rc, result", [(True, 0, "[ok] 64x48 -> {out}"), (False, 1, None)])
def test_capture_names_a_param_the_driver_does_not_read(images, tmp_path, with_images, rc, result):
    # Said before the camera opens, so a typo shows beside whatever the open then says.
    (tmp_path / "empty").mkdir()
    out = tmp_path / "shot.png"
    done = oxbel_run("io", "capture", "--path", str(images if with_images else tmp_path / "empty"),
                     "--param", "loop=true", "--param", "exposur_us=5000", "-o", str(out))
    assert done.returncode == rc
    warning = "[--] --param exposur_us is not a setting the file driver reads, so it is ignored; it reads: path, loop"
    assert done.stdout.splitlines() == [warning, *([result.format(out=out)] if result else [])]
    assert done.stderr == ("" if result else f"[!!] Diskshot: no images in {tmp_path / 'empty'}\n")


def test_capture_unknown_driver(capsys):
    assert sitebench.cmd_capture(parse("capture", "--driver", "nosuch")) == 1
    assert capsys.readouterr().err.startswith("[!!] unknown camera driver 'nosuch'")


# ------------------------------------------------------------- trigger

class _Server(BaseHTTPRequestHandler):
    replies: dict = {}
    seen: list = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        _Server.seen.append((self.path, dict(self.headers), body))
        status, payload = _Server.replies[self.path]
        self.send_response(status)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


@pytest.fixture
def server():
    _Server.seen = []
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Server)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.mark.parametrize("status, payload, rc, out, err", [
    (200, b"{}", 0, "[ok] fired  {target}\n", ""),
    (200, b'{"status": "queued"}', 0, "[ok] queued  {target}\n", ""),
    (409, b'{"detail": {"message": "no run is active"}}', 1, "", "[!!] 409: no run is active\n"),
    (409, b'{"detail": "source is not software"}', 1, "", "[!!] 409: source is not software\n"),
    (404, b"Not \xff found", 1, "", "[!!] 404: Not \ufffd found\n"),
    (500, b"[1, 2]", 1, "", "[!!] 500: [1, 2]\n"),
    (503, b"", 1, "", "[!!] 503: \n"),
    (200, b"[1]", 1, "", "[!!] {target} answered, but not with a JSON object: [1]\n"),
])
def test_trigger_replies(server, capsys, status, payload, rc, out, err):
    target = server + "/line/runtime/trigger"
    _Server.replies = {"/line/runtime/trigger": (status, payload)}
    assert sitebench.cmd_trigger(parse("trigger", "--url", server + "/line//")) == rc
    assert capsys.readouterr() == (out.format(target=target), err.format(target=target))


def test_trigger_request(server, monkeypatch):
    _Server.replies = {"/runtime/trigger": (200, b"{}")}
    args = parse("trigger", "--url", server, "--meta", "batch=7", "--meta", "line=A", "--meta", "batch=8")
    assert sitebench.cmd_trigger(args) == 0
    monkeypatch.setenv("OXBEL_TOKEN", "s3cret")
    done = oxbel_run("io", "trigger", "--url", server + "/", OXBEL_TOKEN="s3cret")
    assert done.returncode == 0 and "s3cret" not in done.stdout + done.stderr

    (path, headers, body), (_, token_headers, empty) = _Server.seen
    assert path == "/runtime/trigger" and json.loads(body) == {"batch": 8, "line": "A"}
    assert headers["Content-Type"] == "application/json" and "Authorization" not in headers
    assert (token_headers["Authorization"], empty) == ("Bearer s3cret", b"{}")


def test_trigger_no_server(closed_port):
    port = closed_port
    done = oxbel_run("io", "trigger", "--url", f"http://127.0.0.1:{port}")
    assert (done.returncode, done.stdout) == (1, "")
    lines = done.stderr.splitlines()
    assert lines[0].startswith(f"[!!] cannot reach http://127.0.0.1:{port}/runtime/trigger: ")
    assert lines[1:] == ["        is `oxbel serve` running there?"]


def test_trigger_unusable_address_is_no_unreachable_server(capsys):
    # A base address the client cannot use is the caller's error, not a
    # server that does not answer: no "is `oxbel serve` running there?".
    # (One without a scheme or host the parser refuses already.)
    import urllib.error

    with pytest.raises(urllib.error.URLError):
        sitebench.cmd_trigger(parse("trigger", "--url", "nosuch://192.168.0.5:8000"))
    assert capsys.readouterr() == ("", "")


# ------------------------------------------------------------- cameras through the GenICam modules

def _genicam_modules_or_skip():
    import importlib.util

    for name in ("oxbel.io.camera.ctiscan", "oxbel.io.camera.gentlgrab"):
        if importlib.util.find_spec(name) is None:
            pytest.skip(f"{name} is not in this tree")


@pytest.fixture
def viky():
    _genicam_modules_or_skip()
    genicam_package = pytest.importorskip("genicam")
    path = __import__("pathlib").Path(genicam_package.__file__).with_name("viky.cti")
    assert path.is_file(), f"no simulated producer at {path}"
    return path


def test_cameras_without_producers_never_loads_the_camera_driver(tmp_path):
    _genicam_modules_or_skip()
    script = """
import sys
from oxbel import sitebench
code = sitebench.cmd_cameras(None)
print(code, "oxbel.io.camera.gentlgrab" in sys.modules)
"""
    env = child_env(GENICAM_GENTL64_PATH=str(tmp_path), GENICAM_GENTL32_PATH=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    lines = done.stdout.splitlines()
    assert lines[0] == "[--] GenTL producers: 0", done.stderr
    assert lines[1].startswith("    If there are no producers, install the camera vendor SDK (runtime).")
    assert lines[2:] == ["0 False"]


GENTL_ENV = "GENICAM_GENTL64_PATH"


def _first_serial(stdout: str) -> str:
    return stdout.split("serial=")[1].split()[0]


def test_cameras_with_the_simulated_producer(viky):
    done = oxbel_run("io", "cameras", **{GENTL_ENV: str(viky.parent)})
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:3] == ["[ok] GenTL producers: 1", f"    env:{GENTL_ENV} {viky}", "[ok] cameras: 3"]
    assert [line.split("]")[0] for line in lines[3:6]] == ["    [0", "    [1", "    [2"]
    assert lines[6:] == ["", "  grab one frame from the first camera:",
                         f"    oxbel io capture --driver harvester --param serial={_first_serial(lines[3])} -o shot.jpg"]


@pytest.mark.slow
def test_capture_from_the_simulated_producer(viky, tmp_path):
    from oxbel.io.camera.gentlgrab import Gentlgrab

    if "_receive" not in Gentlgrab.__dict__:
        pytest.skip("the harvester driver cannot grab yet in this tree")
    env = {GENTL_ENV: str(viky.parent)}
    serial = _first_serial(oxbel_run("io", "cameras", **env).stdout)
    out = tmp_path / "shot.png"
    shot = oxbel_run("io", "capture", "--driver", "harvester", "--param", f"serial={serial}", "-o", str(out), **env)
    assert shot.returncode == 0, shot.stderr
    image = cv2.imread(str(out), cv2.IMREAD_UNCHANGED)
    assert shot.stdout == f"[ok] {image.shape[1]}x{image.shape[0]} -> {out}\n"
