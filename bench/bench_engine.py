"""The run loop end to end: software trigger -> folder camera (640 x 480) -> an
always-OK inspector -> the Modbus sink -> a fake PLC in a child process.

    python bench/bench_engine.py            500 single fires, a burst of 1000
    python bench/bench_engine.py --quick    a few seconds
    python bench/bench_engine.py --against /path/to/other/src   single fires, this build and that one

Every result goes to the result log first, as on a line. One fire at a time,
each after the last record has stood the Modbus sink's hold (so each record
comes alone, as a part after a quiet spell does):
p50 and p99 from fire() to the PLC's acknowledgement of
the last register write (the sink's send returning in its lane thread; the
sequence number in register 102 is checked over a raw Modbus socket at the
end), and the time per stage (trigger to grab, grab to queue, queue to
worker, inspection, handing the result to the result log's writer, the
writer and the lane to the PLC's acknowledgement); the same fires again with the result log's syncs off give
what putting each record on the disk before the PLC is told costs. A burst of fires with
a blocking queue: frames per second, nothing dropped. A burst into a queue
of 4 that drops the oldest frame: every fire still reaches the PLC, the
dropped ones as ERROR records. The bursts run without the sink's hold, so
that they measure the engine's own pace (with it, a burst reaches the PLC at
one record per hold). Reference in the same run: the four register writes
alone (send on a sink of the same kind to the same PLC, without a hold); the
ratio is trigger-to-register over send.

A line faster than its PLC, for two minutes (four seconds with --quick):
fires every 2 ms, first with the result log alone (the chain's own pace),
then with the PLC behind the sink's default hold: parts inspected a second
beside the lower of the chain's own pace and the records the PLC took a
second, how far the result log fell behind the line and how many records
waited for the PLC at the most.

A line faster than its chain on a slow disk, through the folder camera over small pictures (one good part,
one bad) and the colour chain, the PLC without a hold, in a child on a disk whose every sync a preloaded
library makes 0, 4 and 20 ms longer (half a minute a phase after ten seconds' warm-up; a few seconds with
--quick): parts inspected a second with triggers every 2 ms (faster than the chain), beside the same on the
undelayed disk (the chain's own pace; the goal is 0.9 of it with 4-ms syncs and 0.7 with 20-ms ones), and the
share of triggers every 25 ms (slower than the chain) that were inspected (the goal is 0.9).

With --against, the single fires of this build and of the build whose src
folder is given (built in place, as scripts/devbuild.sh builds), turn about,
each in a fresh interpreter: p50 of each and the ratio of the turns.

Reads during long work, through `oxbel serve` in a child process: p50 and p99
of GET /api/runtime/status while a teach of 50 images runs, and idle for
reference.
"""

import argparse
import base64
import contextlib
import importlib.util
import json
import logging
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types
import urllib.request
from pathlib import Path

import cv2
import numpy as np

from bench_imaging import camera_frame
from pairs import builds_turn_about

ROOT = Path(__file__).resolve().parents[1]
sys.path.append(str(ROOT / "tests"))
import slowdisk  # noqa: E402  (the preloaded library of the tests' slow disk)

from oxbel.config import SiteConfig
from oxbel.inspection import registry
from oxbel.inspection.base import BaseInspector, ModelState
from oxbel.inspection.service import InspectionService
from oxbel.io import factory
from oxbel.io.sink.plcwire import PlcwireSink
from oxbel.management import recordvault
from oxbel.management.product import ProductStore
from oxbel.management.recordvault import Recordvault
from oxbel.runtime.engine import RuntimeEngine
from oxbel.schemas.common import InspectionResult, Verdict

PLC_SCRIPT = """
import sys
from oxbel.io.sink.modbus_sim import ModbusServerSim
sim = ModbusServerSim(host="127.0.0.1", port=0).start()
print("ready", sim.port, flush=True)
sys.stdin.read()
sim.stop()
"""


class AlwaysOk(BaseInspector):
    name = "always_ok"

    def teach(self, good_images, config):
        return ModelState(module=self.name, threshold=0.5, arrays={"taught": np.ones(1)})

    def inspect(self, image, model_state, *, with_overlay=True):
        return InspectionResult(score=0.1, verdict=Verdict.OK, threshold=0.5, module=self.name)


class TimedPlcwire(PlcwireSink):
    """The Modbus sink that notes when the PLC acknowledged each result's last write."""

    acknowledged: list = []
    # The bench waits on it: a loop that polls would take the GIL from the threads it times.
    sent = threading.Event()

    def send(self, result, context):
        super().send(result, context)
        TimedPlcwire.acknowledged.append(time.perf_counter())
        TimedPlcwire.sent.set()


class Registers:
    """Function-3 reads over one kept TCP connection, as a PLC programmer's tool would poll."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=2)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.transaction = 0

    def read(self, address):
        self.transaction = (self.transaction + 1) & 0xFFFF
        self.sock.sendall(struct.pack(">HHHBBHH", self.transaction, 0, 6, 1, 3, address, 1))
        reply = b""
        while len(reply) < 11:
            reply += self.sock.recv(11 - len(reply))
        return struct.unpack(">HHHBBBH", reply)[-1]


def pct(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100 * (len(ordered) - 1))))]


# Longer than the Modbus sink's default hold (0.02 s): a single fire's record comes alone.
SPACING_S = 0.025


def engine_for(root, frames, port, policy, queue_size=4, held=True, with_plc=True):
    """The engine of a line that inspects product "bench", always OK at once."""
    plc = {"host": "127.0.0.1", "port": port, **({} if held else {"hold_s": 0})}
    io = {"camera": {"driver": "file", "params": {"path": str(frames)}}, "trigger": {"source": "software"},
          "sinks": [{"type": "textdrain"}] + ([{"type": "plcwire", "params": plc}] if with_plc else [])}
    runtime = {"queue_policy": policy, "queue_size": queue_size, "heartbeat_s": 60.0}
    config = SiteConfig(raw={"io": io, "runtime": runtime},
                        path=root / "site.yaml", artifacts_dir=root)
    store = ProductStore(root)
    if not store.exists("bench"):
        store.create("bench", {"modules": ["always_ok"]})
    engine = RuntimeEngine(config, store, InspectionService(store, root), Recordvault(root))
    if store.load_state("bench", "always_ok") is None:
        engine.teach("bench", [np.zeros((4, 4), np.uint8)])
    return engine


def set_up():
    registry.register(AlwaysOk)
    module = types.ModuleType("bench_engine_sinks")
    module.TimedPlcwire = TimedPlcwire
    sys.modules[module.__name__] = module
    factory._SINKS["plcwire"] = (module.__name__, "TimedPlcwire")
    logging.getLogger("oxbel").setLevel(logging.ERROR)  # the dropping burst warns at every frame it drops


def start_plc():
    """The fake PLC in a child process, and its port."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # The library announces its coming API change on stderr at every start.
    plc = subprocess.Popen([sys.executable, "-c", PLC_SCRIPT], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    said, _, port = plc.stdout.readline().strip().partition(" ")
    if said != "ready":
        sys.exit("the fake PLC did not start on 127.0.0.1")
    return plc, int(port)


def write_frames(root):
    frames = root / "frames"
    frames.mkdir()
    for i in range(8):
        cv2.imwrite(str(frames / f"{i:02d}.bmp"), camera_frame(480, 640, seed=i))
    return frames


@contextlib.contextmanager
def plc_and_frames():
    """(a folder of its own, the camera's frames in it, the port of the fake PLC in a child process)."""
    set_up()
    plc, port = start_plc()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            yield root, write_frames(root), port
    finally:
        plc.stdin.close()
        plc.wait(10)


def singles_only(count):
    """The single fires alone, for --against: their latencies as one JSON line."""
    with plc_and_frames() as (root, frames, port):
        latencies, _, _ = single_fires(engine_for(root, frames, port, "drop_oldest"), Registers(port), count)
    print(json.dumps({"latencies": latencies}))


# How much longer every disk sync of the child takes: none, then as on a busy SSD, then as on an SD card.
SLOW_SYNCS_MS = (0, 4, 20)
# Triggers every 2 ms outrun the colour chain; every 25 ms it keeps up with them.
LINE_EVERY_MS = (2, 25)


def small_line(root):
    """(the line folder: a good part and one of another colour, 160 x 120; good parts to teach), as the demo draws
    them."""
    spec = importlib.util.spec_from_file_location("oxbel_demo_script", ROOT / "scripts" / "demo.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    small = lambda image: cv2.resize(image, (160, 120))  # noqa: E731
    line = root / "line"
    line.mkdir()
    cv2.imwrite(str(line / "a_ok.png"), small(demo.part(1, False)))
    cv2.imwrite(str(line / "b_ng.png"), small(cv2.add(demo.part(2, False), (60, 0, 0, 0))))
    return line, [small(demo.part(seed, False)) for seed in range(10, 16)]


def slow_disk_only(seconds):
    """The colour chain on the small line, the PLC without a hold: for triggers every 2 ms and every 25 ms, parts
    inspected a second, triggers a second and the verdicts, as one JSON line (the child of on_a_slow_disk)."""
    set_up()
    plc, port = start_plc()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            line, goods = small_line(root)
            store = ProductStore(root)
            store.create("line", {"modules": ["color"]})
            answer = {}
            for every_ms in LINE_EVERY_MS:
                io = {"camera": {"driver": "file", "params": {"path": str(line), "loop": True}},
                      "trigger": {"source": "interval", "params": {"interval_ms": every_ms}},
                      "sinks": [{"type": "textdrain"},
                                {"type": "plcwire", "params": {"host": "127.0.0.1", "port": port, "hold_s": 0}}]}
                config = SiteConfig(raw={"io": io, "runtime": {"heartbeat_s": 60.0}}, path=root / "site.yaml",
                                    artifacts_dir=root)
                engine = RuntimeEngine(config, store, InspectionService(store, root), Recordvault(root))
                if store.load_state("line", "color") is None:
                    engine.teach("line", goods)
                answer[every_ms] = line_pace(engine, seconds)
    finally:
        plc.stdin.close()
        plc.wait(10)
    print(json.dumps(answer))


def line_pace(engine, seconds):
    """Parts inspected a second and triggers a second over `seconds` of a run, after a warm-up, and its verdicts."""
    inspected = lambda status: sum(status["counts"].values()) - status["error_counts"]["dropped"]  # noqa: E731
    engine.start("line")
    time.sleep(min(10.0, seconds / 3))
    status, started = engine.status(), time.perf_counter()
    time.sleep(seconds)
    later, elapsed = engine.status(), time.perf_counter() - started
    engine.stop()
    return {"inspected": (inspected(later) - inspected(status)) / elapsed,
            "triggers": (later["triggers"] - status["triggers"]) / elapsed, "counts": later["counts"]}


def on_a_slow_disk(seconds):
    """slow_disk_only in a child on each disk of SLOW_SYNCS_MS, by the sync delay; None without gcc."""
    if slowdisk.GCC is None:
        return None
    paces = {}
    with tempfile.TemporaryDirectory() as tmp:
        shim = slowdisk.build_shim(Path(tmp))
        for ms in SLOW_SYNCS_MS:
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
                       **slowdisk.slow_disk_env(shim, ms))
            out = subprocess.run([sys.executable, __file__, "--slow-disk-only", str(seconds)], env=env, check=True,
                                 capture_output=True, text=True).stdout
            paces[ms] = {int(every): pace for every, pace in json.loads(out.strip().splitlines()[-1]).items()}
    return paces


def print_slow_disk(paces, seconds):
    if paces is None:
        print("a line on a slow disk: not measured (gcc is not installed)")
        return
    own = paces[0][2]["inspected"]
    print(f"a line on a slow disk: the colour chain over a good part and a bad one (160 x 120), {seconds:.0f} s "
          f"a phase")
    print("  syncs longer by   triggers every 2 ms: inspected/s (of the undelayed)   every 25 ms: inspected of fired")
    for ms, at in paces.items():
        fast, slow = at[2], at[25]
        print(f"  {ms:3d} ms           {fast['inspected']:7.1f} ({fast['inspected'] / own:5.2f}){'':27s}"
              f"{slow['inspected']:5.1f} of {slow['triggers']:5.1f} ({slow['inspected'] / slow['triggers']:4.2f})")


def against(other, count, rounds):
    """Trigger to register 102 of this build and of the build in `other`, turn about, each in a fresh
    interpreter: the machine's load of the moment weighs on both sides of a turn alike."""
    p50s = builds_turn_about(__file__, ["--singles-only", str(count)], other, rounds,
                             lambda answer: pct(answer["latencies"], 50))
    ours, theirs = (statistics.median(p50s[name]) for name in ("this build", "other build"))
    ratio = statistics.median(a / b for a, b in zip(p50s["this build"], p50s["other build"]))
    print(f"{count} single fires a turn, {rounds} turns, each record alone at the PLC")
    print(f"trigger -> register 102 p50, this build    {ours * 1e3:7.3f} ms (median of the turns)")
    print(f"trigger -> register 102 p50, other build   {theirs * 1e3:7.3f} ms ({other})")
    print(f"ratio this / other                         {ratio:7.3f} (median of the turns' ratios)")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--against", metavar="SRC", help="single fires of this build against the build in SRC")
    parser.add_argument("--rounds", type=int, default=5, help="turns of each build with --against")
    parser.add_argument("--slow-disk", action="store_true", help="only the line on a slow disk")
    parser.add_argument("--singles-only", type=int, metavar="COUNT", help=argparse.SUPPRESS)
    parser.add_argument("--slow-disk-only", type=float, metavar="SECONDS", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    singles, burst = (50, 100) if args.quick else (500, 1000)
    if args.singles_only:
        return singles_only(args.singles_only)
    if args.slow_disk_only:
        return slow_disk_only(args.slow_disk_only)
    if args.slow_disk:
        slow_disk_s = 4 if args.quick else 30
        return print_slow_disk(on_a_slow_disk(slow_disk_s), slow_disk_s)
    if args.against:
        return against(args.against, 40 if args.quick else 200, 2 if args.quick else args.rounds)
    with plc_and_frames() as (root, frames, port):
        regs = Registers(port)

        # ---- one fire at a time, the result log synced as on a line, then without its syncs
        latencies, in_register, timings = single_fires(engine_for(root, frames, port, "drop_oldest"), regs,
                                                       singles)
        recordvault._SYNC = False
        try:
            unsynced, _, _ = single_fires(engine_for(root, frames, port, "drop_oldest"), regs, singles)
        finally:
            recordvault._SYNC = True
        stages = {
            "trigger -> grabbed": [t[1] - t[0] for t in timings],
            "grabbed -> queued": [t[2] - t[1] for t in timings],
            "queued -> dequeued": [t[3] - t[2] for t in timings],
            "inspected": [t[4] - t[3] for t in timings],
            "handed to the writer": [t[5] - t[4] for t in timings],
            "writer, lane -> acked": in_register,
        }

        # ---- reference: the four writes alone
        sink = PlcwireSink({"host": "127.0.0.1", "port": port, "hold_s": 0})
        sink.open()
        result = InspectionResult(score=0.1, verdict=Verdict.OK, threshold=0.5, module="always_ok")
        context = {"product_id": "bench", "image": None}
        sends = []
        for i in range(singles + 10):
            started = time.perf_counter()
            sink.send(result, context)
            if i >= 10:
                sends.append(time.perf_counter() - started)
        sink.close()

        # ---- a burst
        elapsed, status = fired_at_once(engine_for(root, frames, port, "block", held=False), regs, burst, "burst")
        # ---- a burst into a small queue that drops: every fire ends in the PLC all the same
        drop_elapsed, drop_status = fired_at_once(engine_for(root, frames, port, "drop_oldest", held=False), regs,
                                                  burst, "dropping burst")

        # ---- a line faster than its PLC, for minutes: the chain's own pace, then the same line with the PLC
        outrun_s = 4 if args.quick else 120
        own = outrun(engine_for(root, frames, port, "drop_oldest", with_plc=False), outrun_s / 4)
        paced = outrun(engine_for(root, frames, port, "drop_oldest"), outrun_s)

        idle, teaching = status_reads(root, 10 if args.quick else 40)
    slow_disk_s = 4 if args.quick else 30
    slow_disk = on_a_slow_disk(slow_disk_s)

    ms = lambda v: v * 1e3  # noqa: E731
    p50, p99 = pct(latencies, 50), pct(latencies, 99)
    ref50 = pct(sends, 50)
    print(f"640x480 frames, {singles} single fires, Modbus TCP to a fake PLC in a child process")
    print(f"trigger -> register 102   p50 {ms(p50):7.3f} ms   p99 {ms(p99):7.3f} ms")
    for name, values in stages.items():
        print(f"  {name:22s}  p50 {ms(pct(values, 50)):7.3f} ms   p99 {ms(pct(values, 99)):7.3f} ms")
    print(f"the same without the result log's syncs: trigger -> register 102   p50 {ms(pct(unsynced, 50)):7.3f} ms   "
          f"p99 {ms(pct(unsynced, 99)):7.3f} ms")
    print(f"reference: send alone     p50 {ms(ref50):7.3f} ms   p99 {ms(pct(sends, 99)):7.3f} ms")
    print(f"ratio trigger->register / send alone (p50): {p50 / ref50:5.2f}")
    print(f"burst of {burst}: {burst / elapsed:7.1f} frames/s, dropped {status['dropped']}, "
          f"results {status['counts']}")
    if status["dropped"] or status["counts"]["OK"] != burst:
        sys.exit("burst lost frames")
    drop_counts = drop_status["counts"]
    print(f"burst of {burst} into a queue of 4 dropping the oldest: {burst / drop_elapsed:7.1f} fires/s, "
          f"results {drop_counts}, dropped {drop_status['dropped']} (as ERROR {drop_status['error_counts']['dropped']})")
    if sum(drop_counts.values()) != burst or drop_status["error_counts"]["dropped"] != drop_status["dropped"]:
        sys.exit("the dropping burst lost a fire")
    lower = min(own["inspected"], paced["records"])
    print(f"a line faster than its PLC: a fire every {OUTRUN_EVERY_S * 1e3:.0f} ms for {outrun_s} s, the default "
          f"hold ({paced['fired']:.0f} fires/s)")
    print(f"  own pace, the result log alone     {own['inspected']:7.1f} parts inspected/s")
    print(f"  with the PLC                       {paced['inspected']:7.1f} parts inspected/s, the PLC took "
          f"{paced['records']:6.1f} records/s")
    print(f"  ratio inspected / lower of the two  {paced['inspected'] / lower:6.3f}; the result log at most "
          f"{paced['behind']} triggers behind, at most {paced['backlog']} records waiting for the PLC")
    print_slow_disk(slow_disk, slow_disk_s)
    print(f"GET /api/runtime/status idle          p50 {ms(pct(idle, 50)):7.3f} ms   p99 {ms(pct(idle, 99)):7.3f} ms "
          f"({len(idle)} reads)")
    print(f"GET /api/runtime/status during teach  p50 {ms(pct(teaching, 50)):7.3f} ms   "
          f"p99 {ms(pct(teaching, 99)):7.3f} ms ({len(teaching)} reads)")


def fired_at_once(engine, regs, burst, what):
    """Seconds from the first of `burst` fires to the last record in the PLC, and the run's status."""
    target = (regs.read(102) + burst) & 0xFFFF  # on from the PLC's sequence
    engine.start("bench")
    started = time.perf_counter()
    for _ in range(burst):
        engine.fire()
    while regs.read(102) != target:
        time.sleep(0.0005)
        if time.perf_counter() - started > 60:
            sys.exit(f"the {what} did not give every fire a record in the PLC")
    elapsed = time.perf_counter() - started
    engine.stop()
    return elapsed, engine.status()


# Faster than the chain with a result log alone, and than the PLC behind the default hold.
OUTRUN_EVERY_S = 0.002


def outrun(engine, seconds, every_s=OUTRUN_EVERY_S):
    """Fires every `every_s` for `seconds` after three seconds' start: parts inspected (OK, NG, or an ERROR of the
    inspection) a second, records the PLC took a second, fires a second, and the most the result log was behind
    the triggers and the most records that waited for the PLC, read every 0.1 s."""
    engine.start("bench")
    stop, acknowledged = threading.Event(), TimedPlcwire.acknowledged

    def fire():
        due = time.perf_counter()
        while not stop.is_set():
            engine.fire()
            due += every_s
            time.sleep(max(0.0, due - time.perf_counter()))

    def inspected(status):
        return sum(status["counts"].values()) - status["error_counts"].get("dropped", 0)

    firing = threading.Thread(target=fire, daemon=True)
    firing.start()
    time.sleep(3.0)  # the PLC's back-log fills, and what filled it (64 records at 50 a second) reaches the PLC
    first, first_records, first_fires = inspected(engine.status()), len(acknowledged), engine.status()["triggers"]
    started, behind, backlog = time.perf_counter(), 0, 0
    while (elapsed := time.perf_counter() - started) < seconds:
        status = engine.status()
        behind = max(behind, status["triggers"] - sum(status["counts"].values()))
        backlog = max([backlog, *status["sink_backlog"].values()])
        time.sleep(0.1)
    status, records = engine.status(), len(acknowledged)
    stop.set()
    firing.join()
    engine.stop()
    return {"inspected": (inspected(status) - first) / elapsed, "records": (records - first_records) / elapsed,
            "fired": (status["triggers"] - first_fires) / elapsed, "behind": behind, "backlog": backlog}


def single_fires(engine, regs, singles):
    """Latencies (fire to the PLC's acknowledgement, and in the sender), and the stage times, of single fires."""
    engine.start("bench")
    latencies, in_register = [], []
    timings, acknowledged = engine._timings, TimedPlcwire.acknowledged
    # The sequence goes on from what the PLC holds: each fire moves register 102 one on.
    expected = (regs.read(102) + singles + 10) & 0xFFFF
    for i in range(singles + 10):
        done = len(timings)
        TimedPlcwire.sent.clear()
        started = time.perf_counter()
        engine.fire()
        if not TimedPlcwire.sent.wait(10):
            sys.exit("a fire did not reach the PLC within 10 s")
        while len(timings) == done:  # the worker notes its times just after the hand-over
            time.sleep(0.0001)
        if i >= 10:
            latencies.append(acknowledged[-1] - started)
            in_register.append(acknowledged[-1] - timings[-1][5])
        time.sleep(SPACING_S)
    if regs.read(102) != expected:
        sys.exit("the PLC did not receive every result")
    timings = list(engine._timings)[10:]
    engine.stop()
    return latencies, in_register, timings


SERVER_SCRIPT = "import sys; from oxbel.cli import main; sys.exit(main())"
OPEN = "oxbel serve: open "


def listening_at(server):
    """The address the server says it listens on (the port it chose); the rest of its output is drained."""
    for line in server.stdout:
        if line.startswith(OPEN):
            threading.Thread(target=server.stdout.read, daemon=True).start()
            return line[len(OPEN):].split()[0].rstrip("/")
    sys.exit(f"oxbel serve ended with {server.wait()} before it listened")


def status_reads(root, teaches):
    """Status read times through a real server: idle, then while teaches of 50 images run back to back."""
    site = root / "serve" / "site.yaml"
    site.parent.mkdir()
    io = {"camera": {"driver": "file", "params": {"path": str(root / "frames")}}, "trigger": {"source": "software"}}
    site.write_text(json.dumps({"site": {"artifacts_dir": str(site.parent / "art")}, "io": io}), encoding="utf-8")
    home = site.parent / "home"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), OXBEL_CONFIG=str(site),
               HOME=str(home), OXBEL_CONFIG_DIR=str(home / "config"), OXBEL_CACHE_DIR=str(home / "cache"),
               PYTHONUNBUFFERED="1")
    server = subprocess.Popen([sys.executable, "-c", SERVER_SCRIPT, "serve", "--port", "0"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    base = listening_at(server)

    def call(method, path, body=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request(base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as reply:
            return reply.read()

    def timed_status():
        started = time.perf_counter()
        call("GET", "/api/runtime/status")
        return time.perf_counter() - started

    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                call("GET", "/api/health")
                break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    sys.exit("oxbel serve did not answer")
                time.sleep(0.1)
        call("POST", "/api/products", {"product_id": "taught", "modules": ["anomaly"]})
        goods = [base64.b64encode(cv2.imencode(".jpg", camera_frame(480, 640, seed=i))[1].tobytes()).decode()
                 for i in range(50)]
        idle = [timed_status() for _ in range(200)]
        teaching = []
        for _ in range(teaches):
            teach = threading.Thread(target=call, args=("POST", "/api/products/taught/teach", {"images": goods}))
            teach.start()
            while teach.is_alive():
                teaching.append(timed_status())
            teach.join()
        return idle, teaching
    finally:
        server.terminate()
        server.wait(30)


if __name__ == "__main__":
    main()
