"""A line's weekly faults through a real `oxbel serve`: a PLC that restarts or never answers, a camera folder
that empties, a burst of triggers, a run restarted, a server killed, reads while a teach runs. The PLC is
pyModbusTCP's server, a Modbus stack other than the one the server writes with."""

import json
import shutil
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from pyModbusTCP.server import DataHandler, ModbusServer

from ..conftest import held_port
from .conftest import part, png_b64, pulse_until, wait_for, write_site


class Plc:
    """A Modbus TCP server on one loopback port that can be switched off and on again, losing its registers,
    as a PLC does when it restarts. `write_s` holds every register write that long."""

    def __init__(self, write_s: float = 0.0, on_write=None):
        self.write_s, self.on_write, self.server = write_s, on_write, None
        # Held (bound, never listening: connections are refused) until the PLC first starts, so that no other
        # process takes the port meanwhile.
        self._held = held_port()
        self.port = self._held.getsockname()[1]

    def start(self) -> "Plc":
        self._held.close()
        plc = self

        class SlowWrites(DataHandler):
            def write_h_regs(self, address, words_l, srv_info):
                time.sleep(plc.write_s)
                if plc.on_write is not None:
                    plc.on_write(address, words_l)
                return super().write_h_regs(address, words_l, srv_info)

        self.server = ModbusServer("127.0.0.1", self.port, no_block=True, data_hdl=SlowWrites())
        self.server.start()
        return self

    def stop(self) -> None:
        self.server.stop()

    def register(self, address: int) -> int:
        return self.server.data_bank.get_holding_registers(address, 1)[0]

    def set_coil(self, address: int, on: bool) -> None:
        self.server.data_bank.set_coils(address, [on])


@pytest.fixture
def plc():
    made = []

    def make(**settings):
        made.append(Plc(**settings).start())
        return made[-1]

    yield make
    for one in made:
        one.stop()


def plcwire(plc, **params):
    return {"type": "plcwire", "params": {"host": "127.0.0.1", "port": plc.port, "timeout_s": 0.3, **params}}


def taught_and_running(server, modules=("anomaly",)):
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": list(modules)})[0] == 201
    goods = [png_b64(part(seed)) for seed in range(10, 16)]
    assert server.request("POST", "/api/products/p1/teach", {"images": goods})[0] == 200
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200


def status(server) -> dict:
    answer, body = server.request("GET", "/api/runtime/status")
    assert answer == 200
    return body


def records(tmp_path) -> list:
    """The complete records of the result log: a line the server is still writing is left for the next look."""
    log = tmp_path / "art" / "products" / "p1" / "logs" / "results.jsonl"
    text = log.read_text(encoding="utf-8")
    return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines()]


def test_a_plc_restart_on_an_idle_line_shows_and_the_watchdog_comes_back_by_itself(tmp_path, serve, plc):
    line_plc = plc()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"}, "sinks": [plcwire(line_plc, heartbeat_register=110)]}
    server = serve(write_site(tmp_path, io, runtime={"heartbeat_s": 0.2}))
    taught_and_running(server)
    wait_for(lambda: line_plc.register(110) > 0, "the watchdog beating")
    target = f"127.0.0.1:{line_plc.port}"
    assert status(server)["links"] == [
        {"kind": "sink", "name": "plcwire", "target": target, "up": True, "error": None, "sink": "0:PlcwireSink"},
        {"kind": "heartbeat", "name": "plcwire", "target": target, "up": True, "error": None,
         "sink": "0:PlcwireSink"}]

    line_plc.stop()
    down = wait_for(lambda: (body := status(server))["last_error"] and body, "the outage in status")
    assert down["state"] == "RUNNING" and [link["up"] for link in down["links"]] == [False, False]
    assert down["last_error"].startswith(f"plcwire {target}: ")

    line_plc.start()  # registers are 0 again; no part comes
    wait_for(lambda: line_plc.register(110) > 0, "the watchdog beating again without a part")
    back = wait_for(lambda: (body := status(server))["last_error"] is None and body, "the recovery in status")
    assert [link["up"] for link in back["links"]] == [True, True] and back["counts"]["ERROR"] == 0
    _, _, console = server.stop(signal.SIGINT)
    assert f"plcwire {target}: heartbeat down: " in console
    assert f"plcwire {target}: heartbeat is back" in console


def test_a_pulse_while_the_camera_folder_is_empty_ends_as_an_error_in_the_log_and_the_plc(tmp_path, serve, plc):
    line_plc = plc()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "coilwatch", "params": {"host": "127.0.0.1", "port": line_plc.port, "coil": 0,
                                                         "poll_ms": 20}},
          "sinks": [plcwire(line_plc), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime={"retries": 1, "backoff_s": 0.05, "recovery_pause_s": 0.2}))
    taught_and_running(server)
    pulse_until(line_plc, lambda: line_plc.register(102) == 1, "the first result")

    line, away = tmp_path / "line", tmp_path / "away"
    shutil.move(line, away)  # the camera's folder is gone
    pulse_until(line_plc, lambda: line_plc.register(102) == 2, "a result for the part without a picture")
    assert line_plc.register(100) == 3
    shutil.move(away, line)  # back again: the run recovers by itself
    wait_for(lambda: status(server)["state"] == "RUNNING", "the camera back")
    pulse_until(line_plc, lambda: line_plc.register(102) == 3, "the next part's verdict")
    assert line_plc.register(100) in (1, 2)

    logged = records(tmp_path)
    assert [r["verdict"] == "ERROR" for r in logged] == [False, True, False]
    assert logged[1]["details"]["error"].startswith("no frame from the camera: ")
    assert status(server)["error_counts"] == {"no_frame": 1, "dropped": 0, "inspection": 0, "not_taught": 0}


def replayed(tmp_path, serve, loop, parts: int, runtime=None) -> tuple:
    """A run of the line folder (the folder camera with `loop`, a part every 100 ms), stopped once the result log
    holds `parts` results: (server, its status just before the stop, the records)."""
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": loop}},
          "trigger": {"source": "interval", "params": {"interval_ms": 100}}, "sinks": [{"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime))
    taught_and_running(server)
    log = tmp_path / "art" / "products" / "p1" / "logs" / "results.jsonl"
    wait_for(lambda: log.is_file() and len(records(tmp_path)) >= parts, f"{parts} parts")
    running = status(server)
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    return server, running, records(tmp_path)


def judged_once(logged) -> None:
    """The line folder's two pictures, each judged once; then every part is an error."""
    assert [r["verdict"] == "ERROR" for r in logged] == [False, False] + [True] * (len(logged) - 2)
    assert {r["details"]["error"] for r in logged[2:]} == {"no frame from the camera: ran out of images (loop=False)"}


def test_a_folder_replayed_once_judges_each_picture_once_and_every_later_part_is_an_error(tmp_path, serve):
    server, running, logged = replayed(tmp_path, serve, False, 8, {"retries": 1, "backoff_s": 0.05,
                                                                   "recovery_pause_s": 0.1})
    judged_once(logged)
    # Said once, naming the camera as the settings do.
    assert (running["state"], running["last_error"]) == ("RUNNING", "camera file: ran out of images (loop=False)")
    assert not [line for line in server.console() if "reconnecting" in line or "is back" in line]


@pytest.mark.parametrize("loop", [1, 0])
def test_a_folder_cameras_loop_written_as_1_or_0_runs_as_true_or_false(tmp_path, serve, loop):
    # As YAML gives it: a site stored with the number runs as it always did, and its start says the word once.
    server, _, logged = replayed(tmp_path, serve, loop, 5)
    assert f"loop: {loop}\n" in (tmp_path / "site.yaml").read_text()
    if loop:  # the folder's two pictures in turn, for as long as the run goes
        assert not [r for r in logged if r["verdict"] == "ERROR"]
        assert [r["score"] for r in logged[:5]] == [logged[0]["score"], logged[1]["score"]] * 2 + [logged[0]["score"]]
        assert logged[0]["score"] != logged[1]["score"]
    else:
        judged_once(logged)
    word = "true" if loop else "false"
    said = [line for line in server.console() if "io.camera.params.loop" in line]
    assert len(said) == 1 and said[0].rstrip().endswith(f"Diskshot: io.camera.params.loop {loop} is read as {word}; "
                                                         f"write loop: {word}"), said


def test_a_sinks_truth_value_stored_as_a_word_runs_as_its_driver_reads_it(tmp_path, serve, plc):
    # A site stored with words in quotes there ran with them, each counting as true: it goes on running so, and
    # its start says once for each how it is read.
    line_plc = plc()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "interval", "params": {"interval_ms": 100}},
          "sinks": [{"type": "textdrain", "params": {"ng_image_save": "no"}}, plcwire(line_plc, strict_open="false")]}
    server = serve(write_site(tmp_path, io))
    taught_and_running(server)
    log = tmp_path / "art" / "products" / "p1" / "logs" / "results.jsonl"
    wait_for(lambda: log.is_file() and len(records(tmp_path)) >= 2 and line_plc.register(102) >= 2,
             "the line's two parts in the result log and the PLC")
    assert server.request("POST", "/api/runtime/stop")[0] == 200

    bad = records(tmp_path)[1]  # the line's bad part, whose picture is kept
    assert bad["verdict"] == "NG" and (log.parent / bad["image"]).is_file(), bad
    for said in ("Textdrain: io.sinks[0].params.ng_image_save 'no' is read as true; write ng_image_save: false or "
                 "true", "PlcwireSink: io.sinks[1].params.strict_open 'false' is read as true; write strict_open: "
                         "false or true"):
        assert len([line for line in server.console() if said in line]) == 1, (said, server.console())


@pytest.mark.parametrize("own, said", [
    ({"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": 2}}},
     "camera file: io.camera.params.loop must be true or false (without quotes), not 2"),
    ({"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": "yes please"}}},
     "camera file: io.camera.params.loop must be true or false (without quotes), not 'yes please'"),
    ({"camera": {"driver": "flie"}}, "unknown camera driver 'flie' - use one of: file, harvester, hotdir, opencv"),
    ({"sinks": [{"type": "textdrain"}, {"type": "plcwire", "params": {"port": 0}}]},
     "io.sinks[1].params.port must be a TCP port number from 1 to 65535, not 0"),
    # Sound alone, and no pair with the site's camera.
    ({"trigger": {"source": "hardware"}}, "HardwareTrigger: the camera Diskshot has no trigger input of its own - "
                                          "use this trigger with a GenICam camera (driver 'harvester') or a watch "
                                          "folder ('hotdir'), or choose another trigger source"),
])
def test_a_products_own_io_block_that_no_run_can_use_is_named_with_its_product_json(tmp_path, serve, own, said):
    # The site's block is sound (the I/O screen shows it); the product's product.json, written by hand, is not.
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"}, "sinks": [{"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    definition = tmp_path / "art" / "products" / "p1" / "product.json"
    stored = json.loads(definition.read_text(encoding="utf-8"))
    own = json.loads(json.dumps(own).replace("@LINE@", str(tmp_path / "line")))
    definition.write_text(json.dumps({**stored, "io": own}), encoding="utf-8")

    answer, body = server.request("POST", "/api/runtime/start", {"product_id": "p1"})
    blocks = ", ".join(own)
    assert (answer, body["detail"]) == (400, f"the run cannot start: product p1: {definition}: {said} (the "
                                             f"product's own io block, which takes the place of the site's {blocks} "
                                             f"in its runs: mend it there)")
    assert status(server)["running"] is False
    # Mended by hand as a stored site may hold it: the number runs as the truth value it stands for.
    definition.write_text(json.dumps({**stored, "io": {"camera": {"driver": "file", "params": {
        "path": str(tmp_path / "line"), "loop": 0}}}}), encoding="utf-8")
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200


def test_a_file_whose_name_begins_with_a_dot_is_not_replayed(tmp_path, serve):
    # A folder copied from a Mac keeps each picture's resource fork as ._<name>: no picture, though it ends
    # in .png.
    (tmp_path / "line").mkdir()
    for name in ("a_ok.png", "b_ng.png"):
        (tmp_path / "line" / f"._{name}").write_bytes(b"\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        ")
    judged_once(replayed(tmp_path, serve, False, 4)[2])


# Which picture each part was judged on: the folder's good part (a), none (the damaged one), its bad part (b).
@pytest.mark.parametrize("loop, judged", [
    (False, ["a", None, "b"] + [None] * 5),   # then every part: ran out of images
    (True, ["a", None, "b"] * 3),
])
def test_a_damaged_picture_in_the_folder_costs_its_own_part_and_the_next_goes_on_past_it(tmp_path, serve, loop,
                                                                                       judged):
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": loop}},
          "trigger": {"source": "interval", "params": {"interval_ms": 100}}, "sinks": [{"type": "textdrain"}]}
    site = write_site(tmp_path, io, runtime={"retries": 1, "backoff_s": 0.05, "recovery_pause_s": 0.1})
    damaged = tmp_path / "line" / "ab_damaged.png"  # between the good part and the bad one
    damaged.write_bytes(b"\x89PNG\r\n\x1a\n not a picture")
    server = serve(site)
    taught_and_running(server)
    log = tmp_path / "art" / "products" / "p1" / "logs" / "results.jsonl"
    wait_for(lambda: log.is_file() and len(records(tmp_path)) >= len(judged), "a round of the folder and more")
    assert server.request("POST", "/api/runtime/stop")[0] == 200

    logged = records(tmp_path)[:len(judged)]
    # Reopened after the damaged picture, the folder started over: its first picture was judged again, and
    # with loop the pictures after the damaged one were never judged at all.
    scores = {name: {r["score"] for r, picture in zip(logged, judged) if picture == name} for name in "ab"}
    assert len(scores["a"]) == len(scores["b"]) == 1 and scores["a"] != scores["b"]
    assert [r["verdict"] == "ERROR" for r in logged] == [picture is None for picture in judged]
    assert logged[1]["details"]["error"] == ("no frame from the camera: decode failed (corrupt or unsupported "
                                             f"format?): {damaged}")
    assert not [line for line in server.console() if "reconnecting" in line or "is back" in line]


# More parts than a sink holds waiting, faster than the PLC takes them (20 ms a record): the line waits for
# the PLC, or drops frames as ERROR records. The PLC gets every part's record but those of dropped frames that
# found its back-log full: their numbers are skipped, each counted as an overflow.
@pytest.mark.parametrize("queue_size, policy", [(1, "drop_oldest"), (4, "block")])
def test_a_burst_beyond_the_queue_gives_every_trigger_a_result_with_its_metadata(tmp_path, serve, plc,
                                                                                 queue_size, policy):
    parts = 100
    line_plc = plc(write_s=0.005)
    # The PLC answers in this process, beside the twelve threads that send the triggers: on a loaded machine a
    # reply can take far longer than its 20 ms, and a write timed out would be a record lost for another cause.
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"}, "sinks": [plcwire(line_plc, timeout_s=5), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime={"queue_size": queue_size, "queue_policy": policy}))
    taught_and_running(server)
    with ThreadPoolExecutor(12) as pool:
        answers = list(pool.map(lambda n: server.request("POST", "/runtime/trigger", {"part": f"A-{n}"}),
                                range(parts)))
    assert [code for code, _ in answers] == [200] * parts
    # A hundred inspections: under the sanitizers on a loaded machine they take a minute.
    wait_for(lambda: line_plc.register(102) == parts, "a sequence step in the PLC for every part", timeout=180)
    assert server.request("POST", "/api/runtime/stop")[0] == 200

    body = status(server)
    logged = records(tmp_path)
    dropped = [r for r in logged if r["verdict"] == "ERROR"]
    assert body["sink_failures"] == body["sink_overflow"] and body["sink_failures"]["0:PlcwireSink"] <= len(dropped)
    assert len(dropped) == body["dropped"] == body["error_counts"]["dropped"]
    assert (len(dropped) > 0) == (policy == "drop_oldest")
    assert {r["details"]["error"] for r in dropped} <= {"dropped: the frame queue was full"}
    assert [r["frame_id"] for r in logged] == list(range(1, parts + 1))
    # Status names the last part dropped, as its record says it.
    assert body["last_error"] == (f"queue: frame {dropped[-1]['frame_id']} dropped: the frame queue was full"
                                  if dropped else None)
    # The dropped parts are the ones someone must find again: each record names its part.
    assert sorted(r["details"]["trigger"]["part"] for r in logged) == sorted(f"A-{n}" for n in range(parts))


def test_a_plc_that_never_answers_costs_only_its_own_records(tmp_path, serve, silent_plc):
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "interval", "params": {"interval_ms": 250}},
          "sinks": [{"type": "plcwire", "params": {"host": "127.0.0.1", "port": silent_plc.port}},
                    {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io))
    taught_and_running(server)
    # Each of the PLC's writes waits out a 1 s time-out, and the line goes on: the PLC's lane loses its own
    # records, and whatever the machine's pace, a part without a verdict is a drop of the queue, named so.
    wait_for(lambda: (counts := status(server)["counts"])["OK"] + counts["NG"] >= 20, "twenty verdicts",
             timeout=30)
    running = status(server)
    target = f"127.0.0.1:{silent_plc.port}"
    assert running["state"] == "RUNNING" and running["sink_failures"]["0:PlcwireSink"] > 0
    assert running["links"][0]["up"] is False and running["last_error"].startswith(f"plcwire {target}: ")

    # A stop answers within join_timeout_s (10 s by default), whatever the PLC does; the margin is the
    # machine's, not the PLC's.
    started = time.monotonic()
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    assert time.monotonic() - started < 10 + 5
    body = status(server)
    assert body["state"] == "IDLE"
    assert sum(body["counts"].values()) + body["not_inspected"] == body["triggers"]
    assert body["counts"]["ERROR"] == body["error_counts"]["dropped"] <= body["dropped"]
    assert [r["frame_id"] for r in records(tmp_path)] == list(range(1, sum(body["counts"].values()) + 1))

    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    wait_for(lambda: status(server)["sink_failures"]["0:PlcwireSink"] > 0, "a write that failed")
    started = time.monotonic()
    code, _, _ = server.stop(signal.SIGTERM)
    assert code == 0 and time.monotonic() - started < 10 + 5


def test_a_slow_stop_gives_every_part_one_record_in_order(tmp_path, serve, silent_plc):
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "interval", "params": {"interval_ms": 200}},
          "sinks": [plcwire(silent_plc), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime={"join_timeout_s": 1.0}))
    taught_and_running(server)
    wait_for(lambda: status(server)["triggers"] >= 15, "fifteen triggers")
    stop = server.request("POST", "/api/runtime/stop")
    assert stop[0] == 200
    body = status(server)
    logged = [r["frame_id"] for r in records(tmp_path)]
    assert logged == list(range(1, len(logged) + 1))  # each once, in trigger order
    assert len(logged) + body["not_inspected"] == body["triggers"] == sum(body["counts"].values()) + \
        body["not_inspected"]


def test_the_first_record_of_every_run_changes_the_sequence_register(tmp_path, serve, plc):
    line_plc = plc()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"}, "sinks": [plcwire(line_plc)]}
    site = write_site(tmp_path, io)
    server = serve(site)
    taught_and_running(server)

    def one_part(expected):
        assert server.request("POST", "/runtime/trigger", {})[0] == 200
        wait_for(lambda: line_plc.register(102) == expected, f"sequence {expected} in the PLC")
        assert server.request("POST", "/api/runtime/stop")[0] == 200

    one_part(1)
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    one_part(2)  # the same number again would hide this part from a PLC that waits for a change
    server.close()  # killed: nothing is saved on the way out
    server = serve(site)
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    one_part(3)  # on from what the PLC holds


@pytest.mark.parametrize("kill_at", [1, 6])
def test_a_record_the_plc_got_is_in_the_result_log_when_the_server_dies(tmp_path, serve, plc, kill_at):
    killed = threading.Event()

    def kill_at_the_sequence_write(address, words):
        if address == 102 and words[0] == kill_at and not killed.is_set():
            server.process.kill()  # the PLC has the record's last register; the server is gone
            server.process.wait()
            killed.set()

    line_plc = plc(on_write=kill_at_the_sequence_write)
    # The PLC first among the sinks, as the README's example lists them.
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "interval", "params": {"interval_ms": 30}},
          "sinks": [plcwire(line_plc), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io))
    taught_and_running(server)
    wait_for(killed.is_set, "the kill at the sequence write")
    logged = records(tmp_path)
    assert len(logged) >= kill_at
    told = {1: "OK", 2: "NG", 3: "ERROR"}[line_plc.register(100)]
    assert logged[kill_at - 1]["frame_id"] == kill_at and logged[kill_at - 1]["verdict"] == told


def test_reads_answer_during_long_work_and_a_second_long_operation_is_refused(tmp_path, serve):
    drop = tmp_path / "drop"
    drop.mkdir()
    # A capture from a drop folder that nothing uploads to: it waits out the camera's time-out. It is under way
    # once its camera has opened, which makes the folder for the processed files.
    opened = drop / "_processed"
    io = {"camera": {"driver": "hotdir", "params": {"path": str(drop), "timeout_s": 4.0}},
          "trigger": {"source": "software"}, "sinks": []}
    server = serve(write_site(tmp_path, io))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    capture = threading.Thread(target=lambda: server.request("POST", "/api/io/capture"))
    capture.start()
    wait_for(opened.is_dir, "the capture under way")
    answered = 0
    while capture.is_alive():
        status(server)
        answered += capture.is_alive()
    assert answered >= 5  # status answered while the capture ran, not after it
    goods = [png_b64(part(seed)) for seed in range(10, 12)]
    opened.rmdir()
    capture = threading.Thread(target=lambda: server.request("POST", "/api/io/capture"))
    capture.start()
    wait_for(opened.is_dir, "the second capture under way")
    assert server.request("POST", "/api/products/p1/teach", {"images": goods}) == (
        409, {"detail": "teaching product p1 is refused: a capture is in progress; try again when it has finished"})
    capture.join()


def test_a_coil_trigger_without_its_plc_shows_as_a_link_down_until_the_plc_answers(tmp_path, serve):
    line_plc = Plc()  # its port stays closed until the PLC starts below
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "coilwatch", "params": {"host": "127.0.0.1", "port": line_plc.port, "coil": 0,
                                                         "poll_ms": 20, "timeout_s": 0.3}},
          "sinks": [{"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io))
    taught_and_running(server)
    target = f"127.0.0.1:{line_plc.port}"
    down = status(server)
    assert down["state"] == "RUNNING" and down["links"] == [
        {"kind": "trigger", "name": "coilwatch", "target": target, "up": False,
         "error": "no answer from the PLC; reconnecting while polling", "sink": None}]
    assert down["last_error"] == f"coilwatch {target}: no answer from the PLC; reconnecting while polling"

    line_plc.start()
    try:
        back = wait_for(lambda: (body := status(server))["links"][0]["up"] and body, "the trigger's link back")
        assert back["last_error"] is None and back["links"][0]["error"] is None
        pulse_until(line_plc, lambda: len(records_of(tmp_path)) == 1, "the first part's result")
        line_plc.stop()
        again = wait_for(lambda: not (body := status(server))["links"][0]["up"] and body, "the link lost again")
        assert again["last_error"].startswith(f"coilwatch {target}: ")
    finally:
        line_plc.stop()
    _, _, console = server.stop(signal.SIGINT)
    # The loss and the return said once each, however many reconnections the outage took.
    said = [line for line in console.splitlines() if "CoilwatchTrigger" in line]
    assert [("cannot connect" in line, "is back" in line, "lost the PLC link" in line) for line in said] == [
        (True, False, False), (False, True, False), (False, False, True)]


def records_of(tmp_path) -> list:
    log = tmp_path / "art" / "products" / "p1" / "logs" / "results.jsonl"
    return records(tmp_path) if log.is_file() else []


def test_a_product_that_cannot_give_a_verdict_is_refused_or_said(tmp_path, serve):
    server = serve(write_site(tmp_path, {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
                                         "trigger": {"source": "software"}, "sinks": [{"type": "textdrain"}]}))
    for body in ({"product_id": "r3"}, {"product_id": "r3", "modules": []}):
        code, answer = server.request("POST", "/api/products", body)
        assert code == 400 and answer["detail"].startswith("product r3 names no inspection module: add one to "
                                                           "'modules' (known modules: anomaly, barcode, color, count, "
                                                           "detect, object_detect, ocr, patchcore)")
    assert server.request("GET", "/api/products")[1]["products"] == []

    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    assert server.request("GET", "/api/products/p1")[1]["modules_taught"] == [
        {"module": "anomaly", "region": None, "entry": "modules[0]", "taught": False}]
    code, started = server.request("POST", "/api/runtime/start", {"product_id": "p1"})
    assert code == 200 and started["warning"] == ("product p1: not taught: anomaly; every part is ERROR "
                                                  "(not_taught) until it is: stop the run and teach the product")
    for number in (1, 2):
        assert server.request("POST", "/runtime/trigger", {"n": number})[0] == 200
    body = wait_for(lambda: (body := status(server))["counts"]["ERROR"] == 2 and body, "two results")
    assert body["error_counts"] == {"no_frame": 0, "dropped": 0, "inspection": 0, "not_taught": 2}
    assert body["last_error"] == "not_taught: product p1, module anomaly: product is not taught yet (run teach first)"
    assert server.request("POST", "/api/runtime/stop")[0] == 200

    goods = [png_b64(part(seed)) for seed in range(10, 16)]
    assert server.request("POST", "/api/products/p1/teach", {"images": goods})[0] == 200
    # A region added to the chain after the teaching: only that module is untaught.
    definition = tmp_path / "art" / "products" / "p1" / "product.json"
    chain = json.loads(definition.read_text())
    chain["regions"] = [{"name": "left", "roi": {"x": 0, "y": 0, "w": 64, "h": 64}, "modules": ["anomaly"]}]
    definition.write_text(json.dumps(chain))
    assert server.request("GET", "/api/products/p1")[1]["modules_taught"] == [
        {"module": "anomaly", "region": None, "entry": "modules[0]", "taught": True},
        {"module": "anomaly", "region": "left", "entry": "regions[0].modules[0]", "taught": False}]
    code, started = server.request("POST", "/api/runtime/start", {"product_id": "p1"})
    assert code == 200 and started["warning"].startswith("product p1: not taught: anomaly (region left); ")
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    definition.write_text(json.dumps({**chain, "regions": []}))
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"}) == (
        200, {"status": "started", "product_id": "p1", "warning": None})


def chain_of(server, product_id: str) -> list:
    return server.request("GET", f"/api/products/{product_id}")[1]["modules_taught"]


def edit_modules(tmp_path, product_id: str, modules: list) -> None:
    definition = tmp_path / "art" / "products" / product_id / "product.json"
    definition.write_text(json.dumps({**json.loads(definition.read_text()), "modules": modules}))


# Each entry of a chain is judged with its own teaching alone: an entry whose stored teaching was made with other
# settings reads not taught (after a hand edit took out the entry before it), and an import keeps no teaching that
# no entry names (a package's stray one would be taken up by the next entry added).
def test_an_entry_is_never_judged_with_another_entrys_teaching(tmp_path, serve):
    server = serve(write_site(tmp_path, {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
                                         "trigger": {"source": "software"}, "sinks": [{"type": "textdrain"}]}))
    chain = [{"type": "anomaly", "sigma": 3}, {"type": "anomaly", "sigma": 200}]
    goods = [png_b64(part(seed)) for seed in range(10, 16)]
    for product_id in ("p1", "p2"):
        assert server.request("POST", "/api/products", {"product_id": product_id, "modules": chain})[0] == 201
        assert server.request("POST", f"/api/products/{product_id}/teach", {"images": goods})[0] == 200

    edit_modules(tmp_path, "p1", chain[1:])
    why = "modules[0] was taught with sigma 3.0, not the 200 it gives now"
    assert chain_of(server, "p1") == [
        {"module": "anomaly", "region": None, "entry": "modules[0]", "taught": False, "why": why}]
    code, started = server.request("POST", "/api/runtime/start", {"product_id": "p1"})
    assert code == 200 and started["warning"] == (f"product p1: not taught: anomaly ({why}); every part is ERROR "
                                                  f"(not_taught) until it is: stop the run and teach the product")
    assert server.request("POST", "/runtime/trigger", {})[0] == 200
    body = wait_for(lambda: (body := status(server))["counts"]["ERROR"] == 1 and body, "the part's result")
    assert body["error_counts"]["not_taught"] == 1
    assert server.request("POST", "/api/runtime/stop")[0] == 200

    # p2 keeps its first entry only: its second entry's teaching stays behind when it travels.
    edit_modules(tmp_path, "p2", chain[:1])
    code, package = server.request("GET", "/api/products/p2/export")
    assert code == 200
    assert server.request("POST", "/api/products/import?product_id=p3", raw=package)[0] == 201
    models = tmp_path / "art" / "products" / "p3" / "models"
    assert sorted(path.name for path in models.iterdir()) == ["anomaly.json", "anomaly.npz"]
    edit_modules(tmp_path, "p3", chain)
    assert [entry["taught"] for entry in chain_of(server, "p3")] == [True, False]
