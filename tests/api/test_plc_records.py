"""Every record the PLC holds is its own part's, through a real `oxbel serve`: a PLC frozen, slow, down at the
server's start, holding two blocks, scanning every millisecond through a burst, or outrun by the line for half a
minute. The PLC is pyModbusTCP's server in a process of its own, which writes down every record it gets; each
record is matched to its line of results.jsonl by its sequence number, and every number the PLC never got to the
failures the server counted."""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor
from math import inf
from pathlib import Path

import cv2
import pytest

from .. import slowdisk
from ..conftest import fill, held_port, small_file_system
from .conftest import part, png_b64, write_site
from .test_line import records_of, status, taught_and_running, wait_for

PLC_SCRIPT = Path(__file__).with_name("plc_process.py")
VERDICT_CODE = {"OK": 1, "NG": 2, "ERROR": 3}


class PlcProcess:
    """The PLC as a process: frozen and thawed by signals, stopped and started again on its port. A `cyclic`
    one serves its connections in turn, the newest first, and can be stalled and run again; `said` holds what
    it printed after it was ready (the writes it holds while stalled)."""

    def __init__(self, folder: Path, write_s: float = 0.0, blocks=(102,), hold=None, cyclic: bool = False,
                 scan_ms: float | None = None):
        self.file = folder / "plc-records.jsonl"
        self.writes_file = folder / "plc-writes.jsonl"
        self.write_s, self.blocks, self.hold, self.cyclic = write_s, blocks, dict(hold or {}), cyclic
        self.scan_ms = scan_ms
        self.said: list[str] = []
        # The port is held bound, never listening (connections are refused, no other process takes it),
        # until the PLC first starts on it.
        self.reserved = held_port()
        self.port, self.process = self.reserved.getsockname()[1], None

    def start(self) -> "PlcProcess":
        if self.reserved is not None:
            self.reserved.close()
            self.reserved = None
        args = [sys.executable, str(PLC_SCRIPT), str(self.file), str(self.port), "--write-s", str(self.write_s)]
        args += [f"--seq={block}" for block in self.blocks]
        args += [f"--hold={register}={value}" for register, value in self.hold.items()]
        args += ["--cyclic"] if self.cyclic else []
        args += ["--writes", str(self.writes_file)]
        args += [f"--scan-ms={self.scan_ms}"] if self.scan_ms else []
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline().split()
        assert ready[:1] == ["ready"], f"the PLC process did not start: {ready}"
        self.port = int(ready[1])
        threading.Thread(target=self._listen, args=(self.process.stdout,), daemon=True).start()
        return self

    def _listen(self, stdout) -> None:
        for line in stdout:
            self.said.append(line.strip())

    def stall(self) -> None:
        self._tell("stall")

    def hold_connections(self) -> None:
        """The connections there are now are no longer served; later ones are."""
        self._tell("hold")

    def run(self) -> None:
        self._tell("run")

    def _tell(self, line: str) -> None:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def freeze(self) -> None:
        os.kill(self.process.pid, signal.SIGSTOP)

    def thaw(self) -> None:
        os.kill(self.process.pid, signal.SIGCONT)

    def stop(self) -> None:
        if self.reserved is not None:
            self.reserved.close()
            self.reserved = None
        if self.process is not None and self.process.poll() is None:
            self.thaw()
            self.process.kill()
            self.process.wait()
        self.process = None

    def writes(self) -> list[dict]:
        """Every register write the PLC handled, in order: register, value, and when (`t`: time.monotonic(),
        `wall`: time.time())."""
        return _lines(self.writes_file)

    def scanned(self) -> list[dict]:
        """What the PLC's own scan read each time it saw the sequence register change, and when."""
        return _lines(Path(f"{self.file}.scanned"))

    def torn(self, logged: dict) -> list[int]:
        """The sequence numbers the scan read with registers of another part than the result log's line
        (`logged`, by frame id) gives, while their record stood: a read that answered after the next record's
        first write began came too late to tell (the machine's load held the scan's thread back)."""
        records = written_records(self)
        ends = {record[-1]["value"]: following[0]["t"] for record, following in zip(records, records[1:])}
        return [read["seq"] for read in self.scanned()
                if read["seq"] and read["read"] <= ends.get(read["seq"], inf) and
                {key: read[key] for key in ("verdict", "score", "product")} != record_of(logged[read["seq"]])]

    def records(self, block: int = 102) -> dict:
        """The last record written under each sequence number of `block` (a record written again after a
        reconnect holds the same values)."""
        if not self.file.exists():
            return {}
        lines = [json.loads(line) for line in self.file.read_text(encoding="utf-8").splitlines()]
        return {record["seq"]: record for record in lines if record["block"] == block}


def _lines(path: Path) -> list[dict]:
    """The complete JSON lines of a file another process appends to."""
    text = path.read_text(encoding="utf-8") if path.exists() else ""
    return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines()]


@pytest.fixture
def plc_process(tmp_path):
    made = []

    def make(folder: Path | None = None, **settings):
        """A PLC writing its records down in `folder` (the test's own folder unless given)."""
        if folder is not None:
            folder.mkdir(parents=True, exist_ok=True)
        made.append(PlcProcess(folder or tmp_path, **settings))
        return made[-1]

    yield make
    for one in made:
        one.stop()


def plcwire(plc, **params):
    return {"type": "plcwire", "params": {"host": "127.0.0.1", "port": plc.port, **params}}


def record_of(line: dict) -> dict:
    """The registers a line of the result log gives its record at the PLC, but the sequence."""
    return {"verdict": VERDICT_CODE[line["verdict"]], "score": min(65535, max(0, int(line["score"] * 1000))),
            "product": zlib.crc32(b"p1") & 0xFFFF}


def check_records(tmp_path, plc, failures: int, first_seq: int = 1, block: int = 102, not_inspected=(),
                  counted=(), handled_late: int = 0) -> dict:
    """Each PLC record of `block` against the result log's line it numbers (the log's first line has
    `first_seq`), and the parts without a record against `failures`; the records. Every trigger uses up a
    number: a run's triggers that the stop counted as not inspected (`not_inspected`, one count a run, in
    order) come after its last result. With `counted` (the results counted in each run's status), a line past
    them is one whose write the stop gave up waiting for: a trigger not inspected, which no PLC may get. Up to
    `handled_late` failures may still have their record: a sequence write given up on that the PLC handled when
    it ran again, which no master can prevent."""
    logged, run = [], 0
    for line in records_of(tmp_path):
        if logged and line["frame_id"] <= logged[-1]["frame_id"]:  # the next run's first part
            run += 1
        if run >= len(counted) or line["frame_id"] <= counted[run]:
            logged.append(line)
    # A record whose sequence register was on its way when the stop answered counts as sent: a slow PLC may
    # write it down a moment later.
    deadline = time.monotonic() + 10
    while len(logged) - len(held := plc.records(block)) > failures and time.monotonic() < deadline:
        time.sleep(0.05)
    by_seq, base, run = {}, first_seq - 1, 0
    for position, line in enumerate(logged):
        if position and line["frame_id"] <= logged[position - 1]["frame_id"]:  # the next run's first part
            base += logged[position - 1]["frame_id"] + (not_inspected[run] if run < len(not_inspected) else 0)
            run += 1
        by_seq[(base + line["frame_id"]) % 65536] = line
    for seq, record in held.items():
        line = by_seq.get(seq)
        assert line is not None, f"record {seq} at the PLC numbers no part in the result log"
        expected = record_of(line)
        assert {key: record[key] for key in expected} == expected, \
            f"record {seq} at the PLC is not part {line['frame_id']} of the log ({line['verdict']})"
    missing = len(logged) - len(held)
    assert missing <= failures, "a part without a record at the PLC is not a counted failure"
    assert failures - missing <= handled_late, "a part counted as failed has its record at the PLC"
    return held


def run_settings(**runtime):
    return {"retries": 1, "backoff_s": 0.05, "recovery_pause_s": 0.2, **runtime}


def parts(server, count: int) -> None:
    for number in range(count):
        assert server.request("POST", "/runtime/trigger", {"n": number})[0] == 200


def stopped(server, timeout_s: float = 60) -> dict:
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    return wait_for(lambda: (body := status(server))["state"] == "IDLE" and body, "the run stopped", timeout_s)


def test_a_frozen_plc_loses_records_under_their_own_numbers(tmp_path, serve, plc_process):
    # 45 parts a second while the PLC's process is frozen: each write waits out its 2 s time-out, far more
    # results wait for the PLC than its sink holds, and the oldest are dropped. Every later record still
    # carries its own part. The write under way as the PLC froze waits in its socket: when that was a
    # record's sequence, the thawed PLC takes the record the server had to count as failed.
    plc = plc_process().start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "interval", "params": {"interval_ms": 22}},
          "sinks": [plcwire(plc, timeout_s=2), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime=run_settings(join_timeout_s=3.0)))
    taught_and_running(server)
    wait_for(lambda: len(plc.records()) >= 20, "records at the PLC")
    plc.freeze()
    try:
        wait_for(lambda: status(server)["sink_failures"]["0:PlcwireSink"] >= 40, "results dropped for the PLC",
                 timeout=60)
    finally:
        plc.thaw()
    before = len(plc.records())
    wait_for(lambda: len(plc.records()) >= before + 40, "the PLC taking records again", timeout=60)
    body = stopped(server)
    assert body["sink_failures"]["0:PlcwireSink"] > 0
    check_records(tmp_path, plc, body["sink_failures"]["0:PlcwireSink"], counted=[sum(body["counts"].values())],
                  handled_late=1)


def test_a_write_the_plc_got_late_never_lands_in_a_later_record(tmp_path, serve, plc_process):
    # The PLC's cycle stalls while its stack still takes connections and requests: the third part's first write
    # gets no answer, and the PLC keeps it. Were the fourth part written on a new connection meanwhile, the PLC,
    # serving its newest connection first once it runs again, would put that old verdict between the fourth
    # record's verdict and its sequence number (the file camera alternates a good and a bad part).
    plc = plc_process(cyclic=True).start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"},
          "sinks": [plcwire(plc, timeout_s=2, reconnect_s=0), {"type": "textdrain"}]}
    # No heartbeat meanwhile: only the parts talk to the PLC.
    server = serve(write_site(tmp_path, io, runtime=run_settings(heartbeat_s=600)))
    # Taught on enough good parts that the line's good one is judged OK: the verdicts alternate.
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    goods = [png_b64(part(seed)) for seed in range(10, 22)]
    assert server.request("POST", "/api/products/p1/teach", {"images": goods})[0] == 200
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200

    def failures() -> int:
        return status(server)["sink_failures"]["0:PlcwireSink"]

    parts(server, 2)
    wait_for(lambda: len(plc.records()) == 2, "two records")
    plc.stall()
    parts(server, 1)
    wait_for(lambda: failures() == 1, "the third part's record given up")
    parts(server, 1)
    fourth = wait_for(lambda: len(logged := records_of(tmp_path)) == 4 and logged[3], "the fourth result")
    held = f"waiting 100={VERDICT_CODE[fourth['verdict']]}"
    wait_for(lambda: held in plc.said or failures() == 2, "the fourth record at the stalled PLC, or its failure")
    plc.run()

    def next_part_recorded() -> bool:
        logged = len(records_of(tmp_path)) + 1
        parts(server, 1)
        wait_for(lambda: len(plc.records()) + failures() == logged, "the part's record, or its failure")
        return len(plc.records()) > 2

    wait_for(next_part_recorded, "a record at the PLC after its stall", timeout=60)
    check_records(tmp_path, plc, stopped(server)["sink_failures"]["0:PlcwireSink"])


# 0.4 s a write, 1.6 s a record: each request well inside timeout_s, and the whole record too, or longer than
# timeout_s (a record is four requests, and the time-out is one request's). Each request has a margin of over
# a second, as a PLC on a busy line PC may be kept from the CPU that long.
@pytest.mark.parametrize("timeout_s", [3.0, 1.5])
def test_a_plc_that_answers_slowly_gets_a_record_of_every_part_while_the_run_lasts(tmp_path, serve, plc_process,
                                                                                  timeout_s):
    # The line waits for the PLC, and frames the queue cannot hold are dropped as ERROR records; once the line
    # outruns the PLC, their numbers are skipped so that the parts inspected get its records.
    plc = plc_process(write_s=0.4).start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "interval", "params": {"interval_ms": 50}},
          "sinks": [plcwire(plc, timeout_s=timeout_s), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime=run_settings(join_timeout_s=2.0)))
    taught_and_running(server)
    # More results than the sink holds wait for it: the line is held back by the PLC from here on.
    wait_for(lambda: status(server)["dropped"] >= 20, "frames dropped while the PLC lags", timeout=60)
    wait_for(lambda: len(plc.records()) >= 8, "records at the PLC", timeout=60)
    running = status(server)
    assert running["sink_failures"] == running["sink_overflow"] and running["links"][0]["up"] is True
    body = stopped(server)
    check_records(tmp_path, plc, body["sink_failures"]["0:PlcwireSink"], counted=[sum(body["counts"].values())])


def test_a_stop_with_a_slow_plc_ends_in_time_and_the_next_run_never_mixes_with_it(tmp_path, serve, plc_process):
    # A PLC slow enough that records wait for it when the stop comes: the stop answers within its
    # join_timeout_s, counts every result it could not send, and the record it cut short never takes a
    # register of the next run's first record.
    plc = plc_process(write_s=0.2).start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"}, "sinks": [plcwire(plc, timeout_s=3), {"type": "textdrain"}]}
    join_timeout_s = 2.0
    server = serve(write_site(tmp_path, io, runtime=run_settings(join_timeout_s=join_timeout_s,
                                                                 queue_policy="block")))
    taught_and_running(server)
    failures, not_inspected = 0, []
    for run in range(2):
        # More parts than the sink holds and the queue takes: accepted triggers wait for the acquisition.
        parts(server, 80)
        # Stopped just after a record ended: the next one is in its first registers.
        count = len(plc.records())
        wait_for(lambda: len(plc.records()) > count, "a record at the PLC")
        started = time.monotonic()
        body = stopped(server)
        assert time.monotonic() - started < join_timeout_s + 1.0
        assert body["not_inspected"] + sum(body["counts"].values()) == 80
        not_inspected.append(body["not_inspected"])
        failures += body["sink_failures"]["0:PlcwireSink"]
        assert failures > 0 and len(records_of(tmp_path)) - len(plc.records()) == failures
        if run == 0:
            assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    check_records(tmp_path, plc, failures, not_inspected=not_inspected)
    # A slow PLC answers every write: the writes the stops cut short are no fault of the link.
    code, _, err = server.stop(signal.SIGTERM)
    assert code == 0 and "link down" not in err, err


# Runs started and stopped between: each stop gives up on its lane while that lane still waits for the held
# write, and whichever run writes next must wait for that write all the same.
@pytest.mark.parametrize("runs_between", [0, 1, 2])
def test_the_next_runs_first_record_waits_for_the_write_the_stop_gave_up_on(tmp_path, serve, plc_process,
                                                                           runs_between):
    # The PLC's communication task is stuck on the connection of the first run: the bad part's verdict waits
    # there unanswered, and the stop gives up on that write long before its own time-out. The PLC serves the
    # later runs' connections meanwhile, 0.4 s a write. Freed while a later run's good part is written, the old
    # verdict would land inside that record: no run writes anything before the old write has ended.
    plc = plc_process(cyclic=True, write_s=0.4).start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"},
          "sinks": [plcwire(plc, timeout_s=10, reconnect_s=0), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime=run_settings(heartbeat_s=600, join_timeout_s=0.5)))
    # Taught on enough good parts that the line's good one is judged OK: the verdicts alternate.
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    goods = [png_b64(part(seed)) for seed in range(10, 22)]
    assert server.request("POST", "/api/products/p1/teach", {"images": goods})[0] == 200
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    parts(server, 1)
    wait_for(lambda: len(plc.records()) == 1, "the good part's record")
    plc.hold_connections()
    parts(server, 1)
    wait_for(lambda: "waiting 100=2" in plc.said, "the bad part's verdict held at the PLC")
    failures = stopped(server)["sink_failures"]["0:PlcwireSink"]
    for run in range(runs_between):
        # One part each, whose record waits behind the held write until the stop gives up on it.
        assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
        parts(server, 1)
        wait_for(lambda: len(records_of(tmp_path)) == 3 + run, "a part of a run between in the log")
        failures += stopped(server)["sink_failures"]["0:PlcwireSink"]
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    parts(server, 1)
    last = 3 + runs_between
    wait_for(lambda: len(records_of(tmp_path)) == last, "the last run's good part in the log")
    time.sleep(0.9)  # inside the last run's record, were it written at once (1.6 s)
    plc.run()
    wait_for(lambda: last in plc.records(), "the last run's record at the PLC", timeout=30)
    assert records_of(tmp_path)[last - 1]["verdict"] == "OK"
    check_records(tmp_path, plc, failures + stopped(server)["sink_failures"]["0:PlcwireSink"])
    # The PLC answered every write in the end: the stop's own cancel of the held one is no fault of the link.
    code, _, err = server.stop(signal.SIGTERM)
    assert code == 0 and "link down" not in err, err


def test_each_plc_block_goes_on_from_its_own_sequence(tmp_path, serve, plc_process):
    plc = plc_process(blocks=(102, 202), hold={102: 50, 202: 900}).start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"},
          "sinks": [plcwire(plc), plcwire(plc, verdict_register=200, score_register=201, seq_register=202,
                                          product_register=203), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime=run_settings()))
    taught_and_running(server)
    for run in range(2):
        parts(server, 3)
        wait_for(lambda: len(plc.records(102)) == len(plc.records(202)) == 3 * (run + 1), "both blocks written")
        stopped(server)
        if run == 0:
            assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    assert sorted(plc.records(102)) == list(range(51, 57)) and sorted(plc.records(202)) == list(range(901, 907))
    check_records(tmp_path, plc, 0, first_seq=51, block=102)
    check_records(tmp_path, plc, 0, first_seq=901, block=202)


def test_records_a_plc_down_since_the_server_started_never_got_show_as_skipped_numbers(tmp_path, serve,
                                                                                      plc_process):
    plc = plc_process()  # its port stays closed until the second run
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"}, "sinks": [plcwire(plc, timeout_s=0.3), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime=run_settings()))
    taught_and_running(server)
    parts(server, 10)
    wait_for(lambda: len(records_of(tmp_path)) == 10, "ten results")
    assert stopped(server)["sink_failures"]["0:PlcwireSink"] == 10

    plc.start()
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    parts(server, 5)
    wait_for(lambda: len(plc.records()) == 5, "five records at the PLC")
    assert stopped(server)["sink_failures"]["0:PlcwireSink"] == 0
    assert sorted(plc.records()) == list(range(11, 16))
    check_records(tmp_path, plc, 10)


def test_the_first_part_after_the_plc_came_back_gets_its_record(tmp_path, serve, plc_process):
    plc = plc_process().start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"}, "sinks": [plcwire(plc), {"type": "textdrain"}]}
    # No heartbeat meanwhile: only the part itself may bring the link back.
    server = serve(write_site(tmp_path, io, runtime=run_settings(heartbeat_s=600)))
    taught_and_running(server)
    parts(server, 3)
    wait_for(lambda: len(plc.records()) == 3, "three records")

    plc.stop()  # the PLC's Modbus service is gone: its port refuses
    parts(server, 3)
    wait_for(lambda: status(server)["sink_failures"]["0:PlcwireSink"] == 3, "three parts without a record")
    plc.start()
    parts(server, 1)
    wait_for(lambda: len(records_of(tmp_path)) == 7, "the part after the PLC's return in the log")
    wait_for(lambda: 7 in plc.records(), "the part after the PLC's return at the PLC", timeout=10)
    body = stopped(server)
    assert body["sink_failures"]["0:PlcwireSink"] == 3
    check_records(tmp_path, plc, 3)


def test_an_idle_line_shows_its_plc_going_and_coming_back(tmp_path, serve, plc_process):
    plc = plc_process().start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"}, "sinks": [plcwire(plc, timeout_s=0.3), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime=run_settings(heartbeat_s=0.2)))
    taught_and_running(server)
    target = f"127.0.0.1:{plc.port}"
    assert status(server)["links"][0]["up"] is True
    plc.stop()  # no part comes, and there is no watchdog register
    down = wait_for(lambda: not (body := status(server))["links"][0]["up"] and body, "the PLC shown down")
    assert down["last_error"].startswith(f"plcwire {target}: ")
    plc.start()
    back = wait_for(lambda: (body := status(server))["links"][0]["up"] and body, "the PLC shown back")
    assert back["last_error"] is None and back["sink_failures"]["0:PlcwireSink"] == 0


@pytest.fixture
def small_root(tmp_path):
    """The artefact root on a file system of its own, 8 MB large."""
    with small_file_system(tmp_path / "art", "8m") as folder:
        yield folder


def test_a_full_disk_reports_no_part_to_the_plc_that_the_log_does_not_hold(tmp_path, serve, plc_process,
                                                                             small_root):
    plc = plc_process().start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"}, "sinks": [plcwire(plc), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime=run_settings(heartbeat_s=600)))
    taught_and_running(server)

    def delivered(count: int) -> dict:
        return wait_for(lambda: sum((body := status(server))["counts"].values()) == count and body,
                        f"{count} parts inspected")

    parts(server, 3)
    assert delivered(3)["result_log"] == {"up": True, "error": None}
    filler = fill(small_root)

    count = 3
    while status(server)["sink_failures"]["1:Textdrain"] == 0 and count < 60:
        parts(server, 1)
        count += 1
        delivered(count)
    parts(server, 3)
    failing = delivered(count + 3)
    lost = failing["sink_failures"]["1:Textdrain"]
    assert lost >= 3 and failing["sink_failures"]["0:PlcwireSink"] == lost, failing
    assert failing["result_log"]["up"] is False and "No space left on device" in failing["result_log"]["error"]
    assert "No space left on device" in failing["last_error"]
    filler.unlink()
    parts(server, 3)
    back = delivered(count + 6)
    assert back["result_log"] == {"up": True, "error": None} and back["last_error"] is None, back
    body = stopped(server)
    assert body["sink_failures"] == {"0:PlcwireSink": lost, "1:Textdrain": lost}
    # The PLC got a verdict of exactly the parts the log holds; the numbers of the others were skipped.
    logged = [line["frame_id"] for line in records_of(tmp_path)]
    assert len(logged) == count + 6 - lost and sorted(plc.records()) == logged
    check_records(tmp_path, plc, 0)
    _, out, err = server.stop(signal.SIGINT)
    console = out + err
    # Said once for each kind the fault took (pictures refused first, when a bad part came then; records lost),
    # and its end once.
    kinds = ["pictures" if "kept without its picture" in line else "records"
             for line in console.splitlines() if "the result log is failing" in line]
    assert kinds[-1:] == ["records"] and len(kinds) == len(set(kinds)), kinds
    assert console.count("keeps every record again") == 1


# What the PLC's writes make of each record: its writes, the sequence last.
def written_records(plc) -> list[list[dict]]:
    records, record = [], []
    for write in plc.writes():
        record.append(write)
        if write["register"] == 102:
            records.append(record)
            record = []
    return records


# The plcwire sink's own hold, which a PLC that scans every 10 ms meets.
DEFAULT_HOLD_S = 0.02


def test_a_burst_reaches_a_plc_that_scans_every_millisecond_record_by_record(tmp_path, serve, plc_process):
    # Fifty triggers at once into a chain slower than them, its queue of one dropping the frames it cannot hold:
    # ERROR records and verdicts come to the sink back to back. Each record stands the hold before the next
    # begins, so the PLC's scan sees every sequence number and reads each record whole.
    burst = 50
    plc = plc_process(scan_ms=1).start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"}, "sinks": [plcwire(plc), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime=run_settings(queue_size=1, heartbeat_s=600)))
    taught_and_running(server)
    with ThreadPoolExecutor(12) as pool:
        assert set(pool.map(lambda n: server.request("POST", "/runtime/trigger", {"n": n})[0], range(burst))) == {200}
    backlog, deadline = [], time.monotonic() + 120
    while len(plc.records()) < burst:
        assert time.monotonic() < deadline, f"{len(plc.records())} of {burst} records at the PLC"
        body = status(server)
        backlog.append(body.get("sink_backlog", {}).get("0:PlcwireSink"))
        time.sleep(0.02)
    body = stopped(server)
    assert body["dropped"] > 0, "the chain kept up with the burst"
    check_records(tmp_path, plc, 0)

    records = written_records(plc)
    assert [[write["register"] for write in record] for record in records] == [[100, 101, 103, 102]] * burst
    assert [record[-1]["value"] for record in records] == list(range(1, burst + 1))
    stood = [following[0]["t"] - record[-1]["t"] for record, following in zip(records, records[1:])]
    assert min(stood) >= DEFAULT_HOLD_S, f"a record stood {min(stood) * 1000:.2f} ms before the next began"

    logged = {line["frame_id"]: line for line in records_of(tmp_path)}
    wait_for(lambda: plc.scanned() and plc.scanned()[-1]["seq"] == burst, "the scan to see the last record")
    scanned = [read for read in plc.scanned() if read["seq"]]
    # A number the scan never saw is one it did not look for while its record stood: the scan was held back
    # longer than the hold then (a record it looked for every millisecond of stood less).
    for seq in set(range(1, burst + 1)) - {read["seq"] for read in scanned}:
        after = next(read for read in scanned if read["seq"] > seq)
        assert after["began"] - after["polled"] > DEFAULT_HOLD_S, f"the scan looked and never saw {seq}"
    assert plc.torn(logged) == [], "records read with another part's registers"
    # What waited for the PLC showed in status while it waited; nothing was too much to hold.
    assert max(backlog) > 0 and body["sink_overflow"]["0:PlcwireSink"] == body["sink_failures"]["0:PlcwireSink"] == 0


def test_a_record_that_comes_alone_is_written_at_once(tmp_path, serve, plc_process):
    # A hold far longer than the sink's work: a part that comes after the last record has stood it is not made
    # to wait for it. The hold is long beside the result log's sync too, which the record waits for and which
    # a disk busy with other work has made take most of a second.
    hold_s = 1.5
    plc = plc_process().start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"}, "sinks": [plcwire(plc, hold_s=hold_s), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime=run_settings(heartbeat_s=600)))
    taught_and_running(server)
    for number in range(1, 9):
        parts(server, 1)
        wait_for(lambda: len(plc.records()) == number, f"record {number} at the PLC")
        time.sleep(hold_s + 0.05)
    check_records(tmp_path, plc, stopped(server)["sink_failures"]["0:PlcwireSink"])
    records = written_records(plc)
    # From the part's verdict to its record's first write: the result log's write and the hand-over, no hold.
    waited = [record[0]["wall"] - line["ts"] for record, line in zip(records, records_of(tmp_path), strict=True)]
    assert max(waited) < hold_s, [round(one, 3) for one in waited]


def test_a_stop_answers_in_time_with_records_waiting_behind_the_hold(tmp_path, serve, plc_process):
    # A hold far beyond the stop's time-out: the records behind it are given up when the stop's time is up, each
    # counted, and the stop answers.
    plc = plc_process().start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "software"}, "sinks": [plcwire(plc, hold_s=30), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime=run_settings(join_timeout_s=1.0, heartbeat_s=600)))
    taught_and_running(server)
    parts(server, 4)
    wait_for(lambda: sum(status(server)["counts"].values()) == 4, "four parts inspected")
    wait_for(lambda: status(server)["sink_backlog"] == {"0:PlcwireSink": 3}, "three records behind the hold")
    started = time.monotonic()
    body = stopped(server)
    assert time.monotonic() - started < 1.0 + 3  # the margin is the machine's
    assert sorted(plc.records()) == [1] and body["sink_failures"]["0:PlcwireSink"] == 3
    assert body["sink_overflow"]["0:PlcwireSink"] == 0
    check_records(tmp_path, plc, 3)


# What a lane may hold for its PLC, the record under way included.
BACKLOG = 64


def inspected(body: dict) -> int:
    """Parts whose frame was judged: every result but the ERROR records of triggers the line could not take."""
    return sum(body["counts"].values()) - body["error_counts"].get("dropped", 0)


def log_lines(tmp_path) -> int:
    log = tmp_path / "art" / "products" / "p1" / "logs" / "results.jsonl"
    return log.read_bytes().count(b"\n") if log.exists() else 0


def taught_color(server, product_id: str) -> None:
    assert server.request("POST", "/api/products", {"product_id": product_id, "modules": ["color"]})[0] == 201
    goods = [png_b64(part(seed)) for seed in range(10, 16)]
    assert server.request("POST", f"/api/products/{product_id}/teach", {"images": goods})[0] == 200


OWN_PACE_S = 6.0


def best_pace(counted: list, span: float) -> float:
    """Of (time, parts inspected) samples, the most parts a second over any stretch of `span` seconds or more."""
    best = 0.0
    for at, (start, first) in enumerate(counted):
        end = next(((t, n) for t, n in counted[at + 1:] if t - start >= span), None)
        if end:
            best = max(best, (end[1] - first) / (end[0] - start))
    return best


def own_pace(server, io: dict, keeping_up, seconds: float = OWN_PACE_S) -> float:
    """Parts a second the server inspects on this line with a PLC that takes every record as it comes
    (`keeping_up`, without a hold): the chain's own pace beside the work of a PLC's sink (product `pace`, p1's
    chain)."""
    sinks = [plcwire(keeping_up, hold_s=0), {"type": "textdrain"}]
    assert server.request("PUT", "/api/settings/io", {"io": {**io, "sinks": sinks}})[0] == 200
    assert server.request("POST", "/api/runtime/start", {"product_id": "pace"})[0] == 200
    time.sleep(1.0)
    first, started = inspected(status(server)), time.monotonic()
    time.sleep(seconds)
    pace = (inspected(status(server)) - first) / (time.monotonic() - started)
    stopped(server)
    assert server.request("PUT", "/api/settings/io", {"io": io})[0] == 200
    return pace


# Both PLCs take records at well under half the line's pace, and under the chain's own pace on a loaded machine:
# while the line outruns the PLC, each record it takes must be a part inspected.
@pytest.mark.parametrize("plc_settings, sink", [
    ({"scan_ms": 1}, {"hold_s": 0.05}),  # each record stands 50 ms: at most 20 records a second
    ({"write_s": 0.02}, {"hold_s": 0}),  # every register write answered after 20 ms, no hold
], ids=["the hold", "a PLC slow to answer"])
def test_a_line_faster_than_its_plc_keeps_inspecting_at_the_pace_the_plc_allows(tmp_path, serve, plc_process,
                                                                                 plc_settings, sink):
    # Triggers every 10 ms for half a minute, faster than the chain or the PLC takes them: the frames the line
    # cannot take are dropped, and their ERROR records must not take the PLC's pace from the parts inspected. The
    # hold is that of a PLC scanning every 25 ms; the default's is the same rule at 20 ms.
    plc, keeping_up = plc_process(**plc_settings).start(), plc_process(tmp_path / "keeping-up").start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "interval", "params": {"interval_ms": 10}},
          "sinks": [plcwire(plc, **sink), {"type": "textdrain"}]}
    site = write_site(tmp_path, io, runtime=run_settings(join_timeout_s=10.0, heartbeat_s=600))
    io = json.loads(json.dumps(io).replace("@LINE@", str(tmp_path / "line")))
    server = serve(site)
    taught_color(server, "pace")
    taught_color(server, "p1")
    chain_pace = own_pace(server, io, keeping_up)
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200

    time.sleep(3.0)  # the lane fills: from here on the line outruns its PLC
    first, first_records, started = inspected(status(server)), len(plc.records()), time.monotonic()
    behind, backlog, counted = [], [], []
    while time.monotonic() - started < 30:
        lines = log_lines(tmp_path)
        body = status(server)
        behind.append(body["triggers"] - lines)
        backlog.append(body["sink_backlog"]["0:PlcwireSink"])
        counted.append((time.monotonic(), inspected(body)))
        time.sleep(0.5)
    elapsed = time.monotonic() - started
    body = status(server)
    pace, plc_pace = (inspected(body) - first) / elapsed, (len(plc.records()) - first_records) / elapsed
    assert body["dropped"] > 0, "the line did not outrun the chain"
    # The result log keeps the line's pace: never more behind it than the queue and one back-log.
    assert max(behind) <= 4 + BACKLOG, f"the result log fell {max(behind)} triggers behind the line"
    assert max(backlog) <= BACKLOG, f"{max(backlog)} results waited for the PLC"

    # The stop keeps the back-log's bound and answers in its time.
    backlog, answered = [], threading.Event()

    def watch():
        while not answered.is_set():
            backlog.append(status(server)["sink_backlog"].get("0:PlcwireSink", 0))
            time.sleep(0.02)

    watcher = threading.Thread(target=watch)
    watcher.start()
    started = time.monotonic()
    try:
        assert server.request("POST", "/api/runtime/stop")[0] == 200
    finally:
        answered.set()
        watcher.join()
    assert time.monotonic() - started < 10.0 + 3  # the margin is the machine's
    assert max(backlog) <= BACKLOG, f"{max(backlog)} results waited for the PLC during the stop"
    body = wait_for(lambda: (body := status(server))["state"] == "IDLE" and body, "the run stopped")
    # Every line of the log is one record at the PLC, or one counted failure, and the PLC's own scan read each
    # record it saw whole.
    check_records(tmp_path, plc, body["sink_failures"]["0:PlcwireSink"])
    logged = {line["frame_id"]: line for line in records_of(tmp_path)}
    assert plc.torn(logged) == [], "records read with another part's registers"
    # The chain's pace is taken again after the run, and the lower of the two stands; the run's is taken over its
    # best stretch as long as those: the load of a busy machine changes from one stretch to the next, and a PLC
    # whose time the dropped frames' records took would hold the line back in every one.
    chain_pace = min(chain_pace, own_pace(server, io, keeping_up))
    best = best_pace(counted, OWN_PACE_S)
    assert best >= 0.9 * min(chain_pace, plc_pace), \
        f"{best:.1f} parts a second inspected at best ({pace:.1f} over the run); the chain's own pace " \
        f"{chain_pace:.1f}, the PLC took {plc_pace:.1f}"


def stop_request(server) -> dict:
    """The run stopped through the API; status once the stop answered."""
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    return wait_for(lambda: (body := status(server))["state"] == "IDLE" and body, "the run stopped")


def terminated(server) -> None:
    """SIGTERM to the server: it stops the run and ends, so there is no status to ask."""
    code, _, err = server.stop(signal.SIGTERM)
    assert code == 0, err


def dropped_frame(line: dict) -> bool:
    return line["verdict"] == "ERROR" and line["module"] == "queue"


# A stop at a shift's end while the line outruns its PLC: the parts the run inspected still get their records
# while the stop's time lasts, the ones waiting for room in the back-log among them; only the numbers of frames
# the queue dropped are skipped. A grace well beyond what the back-log takes (64 records at some 90 ms each),
# so that a PLC process kept from the CPU still takes them in time.
@pytest.mark.parametrize("end", [stop_request, terminated], ids=["a stop", "SIGTERM"])
def test_a_stop_while_the_line_outruns_its_plc_sends_every_inspected_parts_record(tmp_path, serve, plc_process,
                                                                                   end):
    join_timeout_s = 20.0
    plc = plc_process(write_s=0.02).start()  # every register write answered after 20 ms, the default hold's
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "interval", "params": {"interval_ms": 10}},
          "sinks": [plcwire(plc), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime=run_settings(join_timeout_s=join_timeout_s, heartbeat_s=600)))
    taught_color(server, "p1")
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    # The line outruns its PLC: the back-log is full, the worker waits for room for the next inspected part, and
    # dropped frames' records are skipped meanwhile.
    wait_for(lambda: (body := status(server))["sink_backlog"]["0:PlcwireSink"] >= BACKLOG - 1
             and body["sink_overflow"]["0:PlcwireSink"] > 0, "the line outrunning its PLC", timeout=60)
    started = time.monotonic()
    body = end(server)
    assert time.monotonic() - started < join_timeout_s + 3  # the margin is the machine's

    lines = records_of(tmp_path)
    held = plc.records()
    failures = body["sink_failures"]["0:PlcwireSink"] if body else len(lines) - len(held)
    held = check_records(tmp_path, plc, failures, counted=[sum(body["counts"].values())] if body else ())
    judged = sum(line["verdict"] in ("OK", "NG") for line in lines)
    verdicts = sum(record["verdict"] in (1, 2) for record in held.values())
    assert verdicts == judged, f"{judged} parts judged, {verdicts} verdicts at the PLC"
    skipped = [line for line in lines if line["frame_id"] not in held]
    assert skipped and all(dropped_frame(line) for line in skipped), \
        [(line["frame_id"], line["verdict"], line["module"]) for line in skipped if not dropped_frame(line)]


STRACE = shutil.which("strace")


def slow_syncs(delay_ms: int = 4) -> tuple[str, ...]:
    """The prefix of a server whose every disk sync takes `delay_ms` longer, as on a spinning disk, an SD card or
    a busy SSD. strace stays a grandchild (-D): a signal or a kill reaches the server itself."""
    return (STRACE, "-D", "-f", "-qq", "--seccomp-bpf", "-e", "trace=fsync,fdatasync",
            "-e", f"inject=fsync,fdatasync:delay_exit={delay_ms}ms", "-o", os.devnull)


def line_pace(server, tmp_path, seconds: float, logged_before: int) -> tuple[float, int]:
    """(parts inspected a second, most triggers the result log fell behind the line) over `seconds` of a run whose
    lines follow `logged_before` others in the log."""
    time.sleep(2.0)  # the queue and the lane settle
    first, started, behind = inspected(status(server)), time.monotonic(), []
    while time.monotonic() - started < seconds:
        body = status(server)
        behind.append(body["triggers"] - (log_lines(tmp_path) - logged_before))
        time.sleep(0.25)
    return (inspected(status(server)) - first) / (time.monotonic() - started), max(behind)


@pytest.mark.skipif(STRACE is None, reason="strace is not installed (scripts/bootstrap.sh installs it when run as "
                                           "root): the disk's syncs cannot be slowed")
def test_a_line_that_outruns_its_chain_keeps_its_pace_on_a_disk_whose_syncs_are_slow(tmp_path, serve, plc_process):
    # Every sync of the server takes 4 ms longer. Triggers every 25 ms, about the chain's own pace, then every 2 ms,
    # far faster: the frames the chain cannot take are dropped, and the lines of their ERROR records must not take
    # the worker's time, nor the records the PLC takes theirs.
    plc = plc_process().start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "interval", "params": {"interval_ms": 25}},
          "sinks": [plcwire(plc, hold_s=0), {"type": "textdrain"}]}
    site = write_site(tmp_path, io, runtime=run_settings(join_timeout_s=10.0, heartbeat_s=600))
    io = json.loads(json.dumps(io).replace("@LINE@", str(tmp_path / "line")))
    for picture in (tmp_path / "line").iterdir():  # small frames: the camera keeps up with triggers every 2 ms
        cv2.imwrite(str(picture), cv2.resize(cv2.imread(str(picture)), (160, 120)))
    server = serve(site, prefix=slow_syncs())
    taught_color(server, "p1")

    paces, behind, skipped, failures = {}, {}, [], 0
    for interval_ms in (25, 2):
        io["trigger"]["params"]["interval_ms"] = interval_ms
        assert server.request("PUT", "/api/settings/io", {"io": io})[0] == 200
        logged_before = log_lines(tmp_path)
        assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
        paces[interval_ms], behind[interval_ms] = line_pace(server, tmp_path, 8.0, logged_before)
        body = stopped(server)
        skipped.append(body["not_inspected"])
        failures += body["sink_failures"]["0:PlcwireSink"]
    assert body["dropped"] > 0, "triggers every 2 ms did not outrun the chain"
    # The result log keeps the line's pace: never more behind it than the queue and one back-log.
    assert max(behind.values()) <= 4 + BACKLOG, f"the result log fell {behind} triggers behind the line"
    assert paces[2] >= 0.7 * paces[25], \
        f"{paces[2]:.1f} parts a second inspected with triggers every 2 ms, {paces[25]:.1f} every 25 ms"
    # Every record the PLC holds is the log's, and every line of the log without one is a counted failure.
    check_records(tmp_path, plc, failures, not_inspected=skipped)
    # A PLC the line outruns for good is told so once, not with each wave of drops.
    said = server.console()
    assert sum("the line outruns it" in line for line in said) <= 1 and \
        sum("keeps up again" in line for line in said) <= 1, [line for line in said if "sink 0:" in line]


@pytest.mark.skipif(slowdisk.GCC is None, reason="gcc is not installed: the disk's syncs cannot be held")
def test_the_line_inspects_a_queues_worth_beyond_the_batches_its_disk_syncs_and_tells_the_plc_nothing_unsynced(
        tmp_path, serve, plc_process):
    # Every sync of the server waits while the file `hold` exists, as on a disk that takes its time. The worker hands
    # each part's line to the result log and inspects the next frame: while one batch's lines sync, the next batch's
    # pictures and the pictures of the batch after that are written, a queue's worth of parts wait for the writer
    # beside a queue's worth of frames before the queue drops one. A bad part's pictures wait the same way.
    hold = tmp_path / "hold"
    plc = plc_process().start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}}, "trigger": {"source": "software"},
          "sinks": [plcwire(plc, hold_s=0), {"type": "textdrain"}]}
    site = write_site(tmp_path, io, runtime=run_settings(queue_size=4, join_timeout_s=10.0, heartbeat_s=600))
    cv2.imwrite(str(tmp_path / "line" / "c_blue.png"), cv2.add(part(3), (80, 0, 0, 0)))  # NG by its colour
    server = serve(site, **slowdisk.slow_disk_env(slowdisk.build_shim(tmp_path), hold=hold))
    taught_color(server, "p1")
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    parts(server, 1)  # the log's folder and file made and synced
    wait_for(lambda: len(plc.records()) == 1, "the first part's record")
    hold.touch()
    parts(server, 1)
    wait_for(lambda: log_lines(tmp_path) == 2, "the second part's line written, its sync waiting")
    # The third part is taken beside the second (its pictures synced, or waiting to be), the fourth beside them
    # (its pictures written), four more wait for the writer, one is in the worker's hands, four are queued: each
    # frame is in the worker's hands before the next trigger.
    for _ in range(11):
        parts(server, 1)
        time.sleep(0.5)
    body = status(server)
    assert body["dropped"] == 0, "the worker waited for the disk before a queue's worth of parts waited for the writer"
    assert len(plc.records()) == 1 and sum(body["counts"].values()) == 1, "a part was reported before its sync"
    parts(server, 1)
    wait_for(lambda: status(server)["dropped"] == 1, "the queue dropping a frame once a queue's worth waits")

    hold.unlink()
    body = wait_for(lambda: (body := status(server))["counts"]["ERROR"] == 1 and sum(body["counts"].values()) == 14
                    and body, "every trigger's result once the disk synced")
    assert body["counts"]["NG"] > 0 and body["error_counts"]["dropped"] == 1
    assert [line["frame_id"] for line in records_of(tmp_path)] == list(range(1, 15))
    check_records(tmp_path, plc, stopped(server)["sink_failures"]["0:PlcwireSink"])


@pytest.mark.skipif(slowdisk.GCC is None, reason="gcc is not installed: the disk's syncs cannot be slowed")
def test_a_server_killed_while_the_line_outruns_its_chain_has_logged_every_record_the_plc_read(tmp_path, serve,
                                                                                              plc_process):
    # Triggers every 2 ms on a disk 4 ms a sync: parts wait for their syncs together, beside dropped frames' lines,
    # when the server is killed. Every record the PLC got is its part's line in the log, and no line is torn or twice.
    plc = plc_process().start()
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "interval", "params": {"interval_ms": 2}},
          "sinks": [plcwire(plc, hold_s=0), {"type": "textdrain"}]}
    site = write_site(tmp_path, io, runtime=run_settings(heartbeat_s=600))
    cv2.imwrite(str(tmp_path / "line" / "c_blue.png"), cv2.add(part(3), (80, 0, 0, 0)))  # NG by its colour
    server = serve(site, **slowdisk.slow_disk_env(slowdisk.build_shim(tmp_path), ms=4))
    taught_color(server, "p1")
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    wait_for(lambda: len(plc.records()) >= 300 and status(server)["dropped"] > 0, "the line outrunning its chain",
             timeout=60)
    server.process.kill()
    server.process.wait()

    log = tmp_path / "art" / "products" / "p1" / "logs" / "results.jsonl"
    lines = [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]
    assert [line["frame_id"] for line in lines] == list(range(1, len(lines) + 1))
    read = plc.records()
    assert {line["verdict"] for line in lines} == {"OK", "NG", "ERROR"} and max(read) <= len(lines)
    assert [seq for seq, record in read.items() if {key: record[key] for key in ("verdict", "score", "product")}
            != record_of(lines[seq - 1])] == [], "a record the PLC read is not its part's line in the log"
