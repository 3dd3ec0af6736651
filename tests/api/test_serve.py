import json
import os
import signal
import socket
import subprocess
import sys
import zlib

import pytest
import yaml

from oxbel.io.sink.modbus_sim import ModbusServerSim

from ..conftest import INTERRUPTED_START, oxbel_run
from .conftest import DEMO, demo_module, part, png_b64, pulse_until, wait_for, write_site
from .test_watch_folder import hotdir_site, watched

SOFTWARE_IO = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
               "trigger": {"source": "software"}, "sinks": [{"type": "textdrain"}]}


def port_is_free(port: int) -> bool:
    """Free for the next server: connections left in TIME_WAIT do not count, as servers bind with SO_REUSEADDR."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def test_triggers_become_verdicts_in_the_plc_and_the_log(tmp_path, serve):
    plc = ModbusServerSim(host="127.0.0.1", port=0, unit_id=1).start()
    try:
        io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
              "trigger": {"source": "coilwatch", "params": {"host": "127.0.0.1", "port": plc.port, "coil": 0,
                                                             "poll_ms": 20, "edge": "rising"}},
              "sinks": [{"type": "plcwire", "params": {"host": "127.0.0.1", "port": plc.port}},
                        {"type": "textdrain"}]}
        server = serve(write_site(tmp_path, io))
        assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
        goods = [png_b64(part(seed)) for seed in range(10, 22)]
        assert server.request("POST", "/api/products/p1/teach", {"images": goods})[0] == 200
        assert server.request("POST", "/api/runtime/start", {"product_id": "p1"}) == (
            200, {"status": "started", "product_id": "p1", "warning": None})

        for sequence, verdict_code in ((1, 1), (2, 2)):
            pulse_until(plc, lambda: plc.get_register(102) == sequence, f"result {sequence} in the PLC")
            assert plc.get_register(100) == verdict_code
            assert plc.get_register(103) == zlib.crc32(b"p1") & 0xFFFF

        status, body = server.request("GET", "/api/runtime/status")
        assert status == 200 and body["counts"] == {"OK": 1, "NG": 1, "ERROR": 0}
        assert server.request("POST", "/api/runtime/stop") == (200, {"status": "stopped", "not_inspected": 0,
                                                                      "message": None})
    finally:
        plc.stop()

    log = tmp_path / "art" / "products" / "p1" / "logs"
    lines = [json.loads(line) for line in (log / "results.jsonl").read_text().splitlines()]
    assert [line["verdict"] for line in lines] == ["OK", "NG"]
    status, records = server.request("GET", "/api/products/p1/logs?limit=1")
    assert status == 200 and [r["verdict"] for r in records["records"]] == ["NG"]
    kept = records["records"][0]["image"]
    status, jpeg = server.request("GET", f"/api/products/p1/logs/{kept}")
    assert status == 200 and jpeg[:3] == b"\xff\xd8\xff" and (log / kept).read_bytes() == jpeg

    code, out, err = server.stop(signal.SIGINT)
    assert code == 0 and "Traceback" not in err, err
    assert port_is_free(server.port)


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_stops_the_run_and_closes_every_device(tmp_path, serve, signal_number):
    server = serve(write_site(tmp_path, SOFTWARE_IO))
    server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    fired = oxbel_run("io", "trigger", "--url", server.base, "--meta", "n=1")
    assert (fired.returncode, fired.stdout.strip()) == (0, f"[ok] queued  {server.base}/runtime/trigger")
    (record,) = wait_for(lambda: server.request("GET", "/api/products/p1/logs")[1]["records"], "one result")
    assert record["details"]["trigger"] == {"n": 1}
    code, out, err = server.stop(signal_number)
    assert code == 0 and "Traceback" not in err, err
    assert "Application shutdown complete" in err
    assert port_is_free(server.port)


@pytest.mark.parametrize("host", ["0.0.0.0", "192.168.7.7", "::"])
def test_off_loopback_without_a_token_exits_before_binding(host):
    done = oxbel_run("serve", "--host", host, "--port", "0", timeout=30)
    assert done.returncode == 1
    assert "without a token" in done.stderr and "--token <your-own-secret>" in done.stderr
    assert "open http" not in done.stdout and len(done.stderr.strip().splitlines()) == 2


@pytest.mark.parametrize("how", ["flag", "environment"])
def test_with_a_token_every_route_needs_it(tmp_path, serve, how):
    secret = "s3cret-line-7"
    site = write_site(tmp_path, SOFTWARE_IO)
    server = serve(site, "--token", secret) if how == "flag" else serve(site, OXBEL_TOKEN=secret)
    for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": f"Basic {secret}"},
                    {"Authorization": f"Bearer {secret}x"}):
        for method, path in (("GET", "/api/health"), ("GET", "/system"), ("POST", "/runtime/trigger")):
            status, body = server.request(method, path, {} if method == "POST" else None, headers=headers,
                                          authorize=False)
            assert status == 401 and "needs its token" in body["detail"], (headers, path)
    assert server.request("GET", "/api/health", headers={"Authorization": f"Bearer {secret}"})[0] == 200
    refused = oxbel_run("io", "trigger", "--url", server.base)
    assert refused.returncode == 1 and refused.stderr.startswith("[!!] 401: this server needs its token")
    passed = oxbel_run("io", "trigger", "--url", server.base, OXBEL_TOKEN=secret)
    assert passed.stderr.strip().startswith("[!!] 409: fire: no run is active")
    assert server.request("GET", "/system", headers={"Authorization": f"bearer {secret}"})[0] == 200
    code, out, err = server.stop(signal.SIGTERM)
    assert code == 0 and secret not in out + err


def test_a_port_in_use_is_one_line(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        done = oxbel_run("serve", "--port", str(port), OXBEL_CONFIG=str(tmp_path / "site.yaml"), timeout=30)
    assert done.returncode == 1
    assert done.stderr.strip().splitlines() == [
        f"[!!] serve: 127.0.0.1:{port} is already in use (another oxbel serve?); try: oxbel serve --port 8010"]


def test_a_site_yaml_it_cannot_use_is_one_line(tmp_path):
    site = tmp_path / "site.yaml"
    site.write_text("io: [1, 2]\n", encoding="utf-8")
    done = oxbel_run("serve", "--port", "0", OXBEL_CONFIG=str(site), timeout=30)
    assert done.returncode == 1 and "Traceback" not in done.stderr
    assert done.stderr.startswith("[!!] serve: cannot start: ") and "'io' must be a mapping" in done.stderr


@pytest.mark.parametrize("ignored", ["", "1"], ids=["SIGINT as Python sets it", "SIGINT ignored at its start"])
def test_ctrl_c_while_a_native_module_starts_ends_the_server_before_it_serves(tmp_path, ignored):
    site, _ = hotdir_site(tmp_path)
    done = oxbel_run("serve", "--port", "0", OXBEL_CONFIG=str(site), timeout=30,
                     **watched(tmp_path, INTERRUPTED_START, SIGINT_IGNORED=ignored))
    assert (done.returncode, done.stderr.splitlines()[-1:]) == (0, ["[--] serve: interrupted (Ctrl+C) before it "
                                                                    "served"]), done.stderr
    assert "no run can start" not in done.stderr and "Traceback" not in done.stderr, done.stderr


@pytest.mark.parametrize("debug, args", [("", ()), ("1", ()), ("", ("--reload",))])
def test_polling_lines_show_only_with_debug(tmp_path, serve, debug, args):
    server = serve(write_site(tmp_path, SOFTWARE_IO), *args, OXBEL_DEBUG=debug)
    server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})
    for path in ("/api/runtime/status", "/system", "/api/products/p1/logs?limit=5", "/api/health"):
        assert server.request("GET", path)[0] == 200
    code, out, err = server.stop(signal.SIGINT)
    assert code == 0
    access = out + err
    assert '"POST /api/products HTTP/1.1" 201' in access
    polled = [path for path in ("/api/runtime/status", "/system", "/api/products/p1/logs") if f"GET {path}" in access]
    assert polled == ([] if not debug else ["/api/runtime/status", "/system", "/api/products/p1/logs"])


def test_the_demo_site_runs_by_itself_and_is_seeded_once(tmp_path, monkeypatch):
    from ..conftest import child_env, first_line

    folder = tmp_path / "demo"
    # In a session of its own, so that Ctrl+C can be sent as a terminal sends it: to the whole group.
    demo = subprocess.Popen([sys.executable, str(DEMO), "--folder", str(folder),
                             "--port", "0"], env=child_env(PYTHONUNBUFFERED="1"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        import urllib.request

        opened = "oxbel serve: open http://127.0.0.1:"
        port = int(first_line(demo, opened)[len(opened):].split("/")[0])

        def records():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/products/demo/logs", timeout=5) as reply:
                    return json.load(reply)["records"]
            except OSError:
                assert demo.poll() is None, demo.communicate()
                return None

        first = wait_for(records, "a demo result", timeout=90)
        assert first[0]["verdict"] in ("OK", "NG")
        # A second start on the same demo site says that the product runs already, and starts no second line.
        again = subprocess.run([sys.executable, str(DEMO), "--folder", str(folder), "--port", "0"],
                               env=child_env(PYTHONUNBUFFERED="1"), capture_output=True, text=True, timeout=60)
        assert again.returncode == 1 and (f"[!!] demo: product 'demo' already runs in another process on the demo "
                                          f"site {folder} (another demo?); this one stops") in again.stderr, again
        wait_for(lambda: any(r["verdict"] == "NG" and r.get("image") for r in records() or []), "a kept NG picture")
    finally:
        os.killpg(demo.pid, signal.SIGINT)
        out, err = demo.communicate(timeout=30)
    # The server hears Ctrl+C once: a second one would be uvicorn's forced exit, which skips the shutdown.
    assert demo.returncode == 0 and "Traceback" not in err, err
    assert "Application shutdown complete" in err and port_is_free(port), err

    model = next((folder / "artifacts" / "products" / "demo" / "models").iterdir())
    site = folder / "config" / "site.yaml"
    stamps = {path: path.stat().st_mtime_ns for path in (model, site, folder / "line" / "ok_00.png")}
    for name in ("OXBEL_CONFIG_DIR", "OXBEL_ARTIFACTS_DIR"):
        monkeypatch.setenv(name, "")  # seed points them at the demo site; restored after the test
    demo_module().seed(folder)
    assert {path: path.stat().st_mtime_ns for path in stamps} == stamps


@pytest.mark.parametrize("host", [None, "127.0.0.2"])
def test_the_demo_refuses_a_port_another_server_holds(tmp_path, host):
    from ..conftest import child_env

    # Whoever answers on the port would get the demo's run start, as if it were the demo's own server.
    with socket.socket() as other:
        other.bind((host or "127.0.0.1", 0))
        other.listen(8)
        port = other.getsockname()[1]
        done = subprocess.run([sys.executable, str(DEMO), "--folder", str(tmp_path / "demo"), "--port", str(port),
                               *(["--host", host] if host else [])],
                              env=child_env(), capture_output=True, text=True, timeout=60)
        other.settimeout(0)
        with pytest.raises(BlockingIOError):
            other.accept()
    assert done.returncode == 1, done.stderr
    assert f"[!!] demo: {host or '127.0.0.1'}:{port} is already in use" in done.stderr
    assert "scripts/demo.py --port 8010" in done.stderr and not (tmp_path / "demo").exists()


def test_the_demo_refuses_a_host_with_a_port_in_it(tmp_path):
    from ..conftest import child_env

    # Taken as it is, the probe of the port failed to bind and called the port "already in use".
    done = subprocess.run([sys.executable, str(DEMO), "--folder", str(tmp_path / "demo"), "--host", "127.0.0.1:8000"],
                          env=child_env(), capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines()[-1].endswith("argument --host: '127.0.0.1:8000' has a port in it: give the host "
                                                 "alone and the port with --port, as in --host 127.0.0.1 --port 8000")
    assert not (tmp_path / "demo").exists()


@pytest.mark.parametrize("args, program, given", [
    ([], "python", ["scripts/demo.py"]),
    (["--port", "18711", "--host", "127.0.0.2"], "python",
     ["scripts/demo.py", "--port", "18711", "--host", "127.0.0.2"]),
    (["serve", "--port", "18711"], "oxbel", ["serve", "--port", "18711"]),
])
def test_run_sh_gives_options_to_the_demo_and_commands_to_oxbel(tmp_path, args, program, given):
    last = run_sh_calls(tmp_path, *args)[-1]
    tree = DEMO.parents[1]
    assert last == " ".join([program, *(str(tree / word) if word.startswith("scripts/") else word for word in given)])


def run_sh_calls(tmp_path, *args) -> list[str]:
    """How run.sh called the programs of its environment: a stand-in one whose programs only say how they were
    called, bootstrap's installs included."""
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    for name in ("python", "oxbel"):
        stand_in = venv / "bin" / name
        stand_in.write_text(f'#!/bin/sh\necho "{name} $*" >> "{tmp_path / "calls"}"\n')
        stand_in.chmod(0o755)
    done = subprocess.run(["bash", str(DEMO.parents[1] / "scripts" / "run.sh"), *args], capture_output=True,
                          text=True, timeout=60, env={**os.environ, "OXBEL_VENV": str(venv)})
    assert done.returncode == 0, done.stderr
    return (tmp_path / "calls").read_text().splitlines()


def test_the_main_jobs_command_installs_the_engines_the_reading_modules_read_with(tmp_path):
    """What `oxbel doctor` wants for codes and text is in the extras run.sh installs, and nothing of gigabytes."""
    import tomllib

    from oxbel.upkeep import EXTRAS

    tree = DEMO.parents[1]
    [install] = [line for line in run_sh_calls(tmp_path) if f"{tree}[" in line]
    extras = install.split(f"{tree}[")[1].split("]")[0].split(",")
    optional = tomllib.loads((tree / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    installed = {requirement.split(">")[0].split("<")[0].split("=")[0] for extra in extras
                 for requirement in optional[extra]}
    wanted = {name for extra, _, distributions, _ in EXTRAS if extra == "codes" for name in distributions}
    assert wanted | {"pytesseract", "onnxruntime"} <= installed
    assert not installed & {"easyocr", "torch"}


def test_the_server_names_its_site_and_what_a_hand_edit_got_wrong(tmp_path, serve):
    io = {"camera": {"driver": "file", "params": {"path": str(tmp_path / "gone"), "loop": True}},
          "trigger": {"source": "software"}, "sinks": [{"type": "textdrain", "params": {"ng_images": False}},
                                                       {"type": "plcwire", "params": {"verdict_register": None}}]}
    site = write_site(tmp_path, io)
    server = serve(site)
    code, out, err = server.stop(signal.SIGTERM)
    assert code == 0, err
    assert f"oxbel serve: site configuration {site}; artefacts (products, models, result logs) in {tmp_path / 'art'}" \
        in out.splitlines()
    assert f"{site}: Diskshot: io.camera.params.path: {tmp_path / 'gone'} does not exist on this PC" in err
    assert f"{site}: Textdrain: io.sinks[0].params.ng_images is not a setting it reads; it reads: ng_image_save" in err
    assert f"{site}: PlcwireSink: io.sinks[1].params.verdict_register is none while seq_register 102 is written: " \
           f"each new sequence number stands beside the last verdict written there, so the PLC may read an NG " \
           f"part as OK" in err


def test_a_former_variable_is_warned_of_once_at_the_start(tmp_path, serve, monkeypatch):
    monkeypatch.delenv("OXBEL_ARTIFACTS_DIR")
    site = tmp_path / "site.yaml"
    site.write_text("site: {}\n")
    server = serve(site, TOLVARK_ARTIFACTS_DIR=str(tmp_path / "art"))
    assert server.request("GET", "/api/settings/artifacts")[1]["artifacts_dir"] == str(tmp_path / "art")
    code, out, err = server.stop(signal.SIGTERM)
    assert code == 0, err
    assert (out + err).count("TOLVARK_ARTIFACTS_DIR is deprecated; use OXBEL_ARTIFACTS_DIR") == 1, err


def test_a_hand_edit_that_no_run_can_work_with_is_named_at_start_and_refused_at_the_run_start(tmp_path, serve):
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@"}},
          "trigger": {"source": "coilwatch", "params": {"port": 0}},
          "sinks": [{"type": "textdrain"}, {"type": "plcwire", "params": {"port": 70000}}]}
    site = write_site(tmp_path, io, runtime={"queue_policy": "drop_odlest", "queue_sise": 8})
    raw = yaml.safe_load(site.read_text())
    site.write_text(yaml.safe_dump({**raw, "iio": {}}))
    server = serve(site)
    assert server.request("POST", "/api/products", {"product_id": "p", "modules": ["anomaly"]})[0] == 201
    status, body = server.request("POST", "/api/runtime/start", {"product_id": "p"})
    assert status == 400 and body["detail"].startswith(
        f"the run cannot start: {site}: 'runtime.queue_policy' must be one of drop_oldest, drop_newest, block"), body
    code, _, err = server.stop(signal.SIGTERM)
    assert code == 0, err
    for said in ("iio is not read; site.yaml takes: site, io, runtime, duduz",
                 "runtime.queue_sise is not read; the runtime block takes: queue_size, queue_policy, heartbeat_s",
                 "no run can start with this I/O block: ", "io.trigger.params.port must be a TCP port number from 1 "
                 "to 65535, not 0", "io.sinks[1].params.port must be a TCP port number from 1 to 65535, not 70000",
                 f"no run can start with this runtime block: {site}: 'runtime.queue_policy' must be one of "
                 f"drop_oldest, drop_newest, block, got 'drop_odlest'"):
        assert said in err, (said, err)

    del raw["runtime"]
    site.write_text(yaml.safe_dump(raw))
    server = serve(site)  # the run block mended by hand; the I/O still holds its ports
    status, body = server.request("POST", "/api/runtime/start", {"product_id": "p"})
    assert status == 400 and "io.trigger.params.port must be a TCP port number from 1 to 65535, not 0" in \
        body["detail"], body


# What a hand edit can get wrong in site.yaml that a run cannot work with. An I/O block of the wrong shape (a
# mapping where a list belongs, text where a mapping belongs) and a wrong value alike: named on the console
# at the server's start, refused at the run start and, for the I/O block, at a save.
@pytest.mark.parametrize("edit, said", [
    ({"io": {"camera": "file"}}, "io.camera must be a mapping, got str"),
    ({"io": {"camera": ["file"]}}, "io.camera must be a mapping, got list"),
    ({"io": {"camera": {"driver": "file", "params": "path=/srv/line"}}}, "io.camera.params must be a mapping, got str"),
    ({"io": {"trigger": "software"}}, "io.trigger must be a mapping, got str"),
    ({"io": {"trigger": {"source": "interval", "params": [1000]}}}, "io.trigger.params must be a mapping, got list"),
    ({"io": {"sinks": {"type": "textdrain"}}},
     "io.sinks must be a list, got dict: write each sink as an item of its own, beginning with '- type:'"),
    ({"io": {"sinks": "textdrain"}}, "io.sinks must be a list, got str"),
    ({"io": {"sinks": ["textdrain"]}}, "io.sinks[0] must be a mapping, got str"),
    ({"io": {"sinks": [{"type": "textdrain"}, {"type": "plcwire", "params": [["port", 502]]}]}},
     "io.sinks[1].params must be a mapping, got list"),
    # A PLC address the link can never reach, and a score scale that writes 0 for every part.
    ({"io": {"sinks": [{"type": "plcwire", "params": {"host": "127.0.0.1:502", "port": 502}}]}},
     "io.sinks[0].params.host '127.0.0.1:502' has a port in it: give the host alone (127.0.0.1) and the port in "
     "io.sinks[0].params.port"),
    ({"io": {"trigger": {"source": "coilwatch", "host": ""}}},
     "io.trigger.host is empty: give the PLC's host name or IP address"),
    ({"io": {"sinks": [{"type": "plcwire", "params": {"score_scale": -1000}}]}},
     "io.sinks[0].params.score_scale must be a number above 0, not -1000"),
    # Camera settings written as words: a watch folder that cannot open, a folder camera that replays for ever.
    ({"io": {"camera": {"driver": "hotdir", "params": {"path": "@LINE@", "stable_ms": "fast"}}}},
     "HotdirCamera: io.camera.params.stable_ms must be a number of 0 or more, not 'fast'"),
    ({"io": {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": "maybe"}}}},
     "Diskshot: io.camera.params.loop must be true or false (without quotes), not 'maybe'"),
    # A number no float holds, in a key the sink does not read and the run does (how long a send may hang).
    ({"io": {"sinks": [{"type": "pinset", "params": {"timeout_s": 10 ** 400}}]}},
     "io.sinks[0].params.timeout_s must be a finite number, not a whole number of 1329 bits"),
    # Times no wait can take (a thread's or a socket's): the run would fail on them while it waits.
    ({"io": {"sinks": [{"type": "pinset", "params": {"timeout_s": "inf"}}]}},
     "io.sinks[0].params.timeout_s must be at most 9223372036 seconds, the longest wait there is, not 'inf'"),
    ({"io": {"sinks": [{"type": "plcwire", "params": {"timeout_s": 1e300}}]}},
     "io.sinks[0].params.timeout_s must be at most 9223372036 seconds, the longest wait there is, not 1e+300"),
    ({"runtime": {"join_timeout_s": 1e300}},
     "'runtime.join_timeout_s' must be a number of at most 9223372036 (seconds), got 1e+300"),
    # The run settings: their keys written as a list, a queue length that is no whole number.
    ({"runtime": [{"queue_size": 8}]}, "'runtime' must be a mapping, got list"),
    ({"runtime": {"queue_size": 2.5}}, "'runtime.queue_size' must be a whole number, got 2.5"),
])
def test_a_hand_edit_of_the_wrong_shape_or_value_is_named_and_refused(tmp_path, serve, edit, said):
    io = {**SOFTWARE_IO, **edit.get("io", {})}
    site = write_site(tmp_path, io, runtime=edit.get("runtime"))
    server = serve(site)
    assert server.request("POST", "/api/products", {"product_id": "p", "modules": ["anomaly"]})[0] == 201
    status, body = server.request("POST", "/api/runtime/start", {"product_id": "p"})
    assert status == 400 and said in body["detail"], body
    if "io" in edit:
        status, body = server.request("PUT", "/api/settings/io", {"io": io})
        assert status == 400 and said in body["detail"], body
    code, _, err = server.stop(signal.SIGTERM)
    assert code == 0 and "no run can start with this" in err and said in err, err


def test_a_product_runs_in_one_process_at_a_time(tmp_path, serve):
    """Two servers on one site share the result log and the PLC block of a product: while one runs it, the
    other's start is refused naming the product, and it starts once the first has stopped."""
    site = write_site(tmp_path, SOFTWARE_IO)
    first, second = serve(site), serve(site)
    assert first.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    assert first.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    status, body = second.request("POST", "/api/runtime/start", {"product_id": "p1"})
    assert status == 409 and body["detail"].startswith("product p1 is running in another process"), body
    assert second.request("GET", "/api/runtime/status")[1]["state"] == "IDLE"
    assert first.request("POST", "/runtime/trigger", {})[0] == 200

    assert first.request("POST", "/api/runtime/stop")[0] == 200
    assert second.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    status, body = first.request("POST", "/api/runtime/start", {"product_id": "p1"})
    assert status == 409 and body["detail"].startswith("product p1 is running in another process"), body


def test_a_product_that_a_server_runs_is_not_replaced_by_another_process(tmp_path, serve):
    """Its result log writes pictures into the folder an import would swap out: each other process's import or
    teaching is refused while the run lasts, and goes through once it has stopped."""
    site = write_site(tmp_path, SOFTWARE_IO)
    server = serve(site)
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    status, package = server.request("GET", "/api/products/p1/export")
    assert status == 200
    (tmp_path / "p1.zip").write_bytes(package)
    other = serve(site)  # a second server on the same site, as a restart beside a hung one would be
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200

    refused = oxbel_run("product", "import", str(tmp_path / "p1.zip"), "--force", OXBEL_CONFIG=str(site))
    assert refused.returncode == 1 and "product p1 is running in another process" in refused.stderr
    goods = [png_b64(part(seed)) for seed in range(3)]
    status, body = other.request("POST", "/api/products/p1/teach", {"images": goods})
    assert status == 409 and "product p1 is running in another process" in body["detail"]
    status, body = other.request("POST", "/api/products/import?force=true", raw=package,
                                 headers={"Content-Type": "application/zip"})
    assert status == 409 and "product p1 is running in another process" in body["detail"]

    assert server.request("POST", "/api/runtime/stop")[0] == 200
    done = oxbel_run("product", "import", str(tmp_path / "p1.zip"), "--force", OXBEL_CONFIG=str(site))
    assert done.returncode == 0, done.stderr
    assert other.request("POST", "/api/products/p1/teach", {"images": goods})[0] == 200
