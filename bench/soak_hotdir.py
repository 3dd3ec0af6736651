"""Reliability soak of the watch-folder camera (not a test).

Several writers drop images into a watch folder - most at once, some slowly in
chunks as an FTP upload does, some followed by a sentinel file, some under a
name that the processed folder already holds - while the camera consumes them
with after="move" and a consumer that now and then falls behind.

Afterwards it checks that every image was emitted at most once and never as a
partial picture, that every file reached the processed folder with its own
content (none lost, none overwritten), and that the queue's drop count
explains every image the consumer did not see.

A drain case measures the pace of a run's path through the camera: pictures
waiting in the folder are taken, answered (frame_done) and moved, as fast as
the camera goes. With --against it measures another build of oxbel (its
site-packages folder) in the same run, turn about, and prints the ratio.

A second case measures what unrelated files (a sender's logs, result tables)
cost an idle camera: its CPU while it waits, and the latency of a picture
renamed into the folder, with 10,000 .csv files beside it against an empty
folder (goal: at most 1.5 times the empty folder's CPU).

A third measures the put-away to a processed folder on another file system
(the watch folder on the tmpfs at /dev/shm, the processed one on the disk):
the time of one move with the copy synced before the source goes, and the
same moves without the syncs.

    python bench/soak_hotdir.py            # 2,000 images; 10,000 unrelated files
    python bench/soak_hotdir.py --quick    # 200 images, 2,000 unrelated files, a few seconds
    python bench/soak_hotdir.py --against /path/to/other/site-packages   # drain pace, this build / that one
"""

from __future__ import annotations

import argparse
import collections
import hashlib
import json
import logging
import random
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import cv2
import numpy as np

from pairs import builds_turn_about

from oxbel.io.camera import hotdir
from oxbel.io.camera.hotdir import HotdirCamera

SHAPE = (24, 32, 3)
REUSED_NAMES = 4


def kind_of(ident: int) -> str:
    slot = ident % 20
    if slot < 10:
        return "fast"
    if slot < 15:
        return "slow"
    if slot < 19:
        return "sentinel"
    return "reused"


def picture(ident: int) -> np.ndarray:
    """A unique picture whose first pixel row holds its identifier."""
    rng = np.random.default_rng(ident)
    image = rng.integers(0, 256, SHAPE, dtype=np.uint8)
    image[0, 0] = (ident & 0xFF, (ident >> 8) & 0xFF, (ident >> 16) & 0xFF)
    return image


def ident_of(image: np.ndarray) -> int:
    b0, b1, b2 = (int(v) for v in image[0, 0])
    return b0 | (b1 << 8) | (b2 << 16)


class Writers:
    def __init__(self, folder: Path, count: int, threads: int, seed: int):
        self.folder = folder
        self.count = count
        self.threads = threads
        self.seed = seed
        self.kinds = collections.Counter()
        self.done_at: dict[int, float] = {}
        self.digest: dict[str, int] = {}
        self.lock = threading.Lock()
        self.name_locks = [threading.Lock() for _ in range(REUSED_NAMES)]

    def run(self):
        workers = [threading.Thread(target=self._write_share, args=(k,)) for k in range(self.threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    def _write_share(self, share: int):
        rng = random.Random(self.seed + share)
        for ident in range(share, self.count, self.threads):
            data = cv2.imencode(".png", picture(ident))[1].tobytes()
            with self.lock:
                self.digest[hashlib.sha256(data).hexdigest()] = ident
            kind = kind_of(ident)
            name = f"img{ident:06d}.png"
            if kind == "reused":
                # A few names used again and again: the processed folder holds them
                # already. A sender never overwrites its own file that still waits.
                slot = (ident // 20) % REUSED_NAMES
                with self.name_locks[slot]:
                    target = self.folder / f"part{slot}.png"
                    while target.exists():
                        time.sleep(0.002)
                    self._write(target, data, rng, slow=False)
            else:
                self._write(self.folder / name, data, rng, slow=kind == "slow")
                if kind == "sentinel":
                    (self.folder / (name + ".done")).write_bytes(b"")
            with self.lock:
                self.done_at[ident] = time.monotonic()
                self.kinds[kind] += 1
            if rng.random() < 0.02:
                time.sleep(rng.uniform(0.02, 0.1))  # a pause between bursts
            else:
                time.sleep(rng.uniform(0, 0.003))

    @staticmethod
    def _write(target: Path, data: bytes, rng: random.Random, slow: bool):
        if not slow:
            target.write_bytes(data)
            return
        chunks = 4
        step = -(-len(data) // chunks)
        with open(target, "wb") as out:
            for start in range(0, len(data), step):
                out.write(data[start:start + step])
                out.flush()
                time.sleep(rng.uniform(0.005, 0.02))


def soak(count: int, writer_threads: int, stable_ms: int, seed: int) -> int:
    # Every drop is logged; the soak reports their count instead.
    logging.getLogger("oxbel.camera.push").setLevel(logging.ERROR)
    with tempfile.TemporaryDirectory(prefix="soak-hotdir-") as tmp:
        folder = Path(tmp) / "in"
        folder.mkdir()
        processed = folder / "_processed"
        camera = HotdirCamera({"path": str(folder), "ready_policy": "stable", "stable_ms": stable_ms,
                               "poll_ms": 5, "after": "move", "max_queue": 4})
        writers = Writers(folder, count, writer_threads, seed)
        received: list[int] = []
        received_at: dict[int, float] = {}
        partial: list[str] = []
        stop_consumer = threading.Event()

        def consume():
            rng = random.Random(seed)
            while not stop_consumer.is_set():
                frame = camera._receive(0.05)
                if frame is None:
                    continue
                image, meta = frame
                ident = ident_of(image)
                received.append(ident)
                received_at.setdefault(ident, time.monotonic())
                if image.shape != SHAPE or not np.array_equal(image, picture(ident)):
                    partial.append(meta["source_file"])
                if rng.random() < 0.01:
                    time.sleep(0.15)  # inspection falls behind now and then

        started = time.monotonic()
        camera.open()
        consumer = threading.Thread(target=consume)
        consumer.start()
        writers.run()
        written = time.monotonic()

        def pending():
            return [p for p in folder.iterdir() if p.is_file() and p.suffix == ".png"]

        deadline = time.monotonic() + 30 + stable_ms / 1000
        while pending() and time.monotonic() < deadline:
            time.sleep(0.01)
        drained = time.monotonic()
        # Let the consumer take what still waits in the queue before closing.
        while camera._queue._dq and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.1)
        stop_consumer.set()
        consumer.join()
        camera.close()

        left = sorted(p.name for p in folder.iterdir() if p.is_file())
        files = sorted(processed.iterdir())
        contents = collections.Counter()
        unknown = 0
        for path in files:
            ident = writers.digest.get(hashlib.sha256(path.read_bytes()).hexdigest())
            if ident is None:
                unknown += 1
            else:
                contents[ident] += 1
        lost = sorted(set(range(count)) - set(contents))
        doubled_files = sorted(i for i, n in contents.items() if n > 1)
        seen = collections.Counter(received)
        doubled_frames = sorted(i for i, n in seen.items() if n > 1)
        missing_frames = count - len(seen)
        renamed = sum(1 for p in files if p.name.startswith("part") and "_" in p.name)
        latencies = sorted(received_at[i] - writers.done_at[i] for i in received_at if i in writers.done_at)

        print(f"images written           {count} by {writer_threads} writers "
              f"({', '.join(f'{k} {v}' for k, v in sorted(writers.kinds.items()))})")
        print(f"writing took             {written - started:.2f} s; folder empty after {drained - started:.2f} s")
        print(f"files in processed       {len(files)} ({renamed} moved under a clash name, {unknown} unknown)")
        print(f"left in watch folder     {len(left)} {left[:5] if left else ''}")
        print(f"frames emitted to caller {len(received)} ({len(seen)} distinct)")
        print(f"queue drops              {camera.dropped}")
        print(f"frames missing           {missing_frames}  (drop count explains them: "
              f"{'yes' if missing_frames == camera.dropped else 'NO'})")
        if latencies:
            p95 = latencies[int(0.95 * (len(latencies) - 1))]
            print(f"latency write->frame     median {statistics.median(latencies) * 1000:.0f} ms, "
                  f"p95 {p95 * 1000:.0f} ms, max {latencies[-1] * 1000:.0f} ms (stable_ms {stable_ms})")
        print(f"partial images           {len(partial)}")
        print(f"emitted twice            {len(doubled_frames)}")
        print(f"lost files               {len(lost)} {lost[:5] if lost else ''}")
        print(f"overwritten / doubled    {len(doubled_files) + unknown}")

        failures = []
        if lost or left:
            failures.append("files lost or never consumed")
        if doubled_files or unknown or len(files) != count:
            failures.append("processed folder does not hold each file exactly once")
        if doubled_frames:
            failures.append("a file was emitted twice")
        if partial:
            failures.append("a partial image was emitted")
        if missing_frames != camera.dropped:
            failures.append("drops do not explain the missing frames")
        print("RESULT                   " + ("PASS" if not failures else "FAIL: " + "; ".join(failures)))
        return 0 if not failures else 1


def idle_cost(unrelated: int, idle_s: float, pictures: int) -> tuple[float, float]:
    """(CPU share of one core while idle, median latency in ms of a renamed picture) with `unrelated` .csv
    files in the watch folder; the camera runs with its defaults (poll 100 ms) and ready_policy none."""
    with tempfile.TemporaryDirectory(prefix="soak-hotdir-idle-") as tmp:
        folder = Path(tmp) / "in"
        folder.mkdir()
        for n in range(unrelated):
            (folder / f"result{n:05d}.csv").write_text("part;score\n")
        camera = HotdirCamera({"path": str(folder), "ready_policy": "none", "after": "delete"})
        camera.open()
        try:
            time.sleep(2.5)  # the files were written long before: a folder at rest
            cpu, wall = time.process_time(), time.monotonic()
            time.sleep(idle_s)
            share = (time.process_time() - cpu) / (time.monotonic() - wall)
            data = cv2.imencode(".png", picture(1))[1].tobytes()
            latencies = []
            for n in range(pictures):
                temporary = folder / f"p{n}.png.tmp"
                temporary.write_bytes(data)
                began = time.monotonic()
                temporary.rename(folder / f"p{n}.png")
                assert camera._receive(5.0) is not None
                latencies.append(time.monotonic() - began)
                time.sleep(0.037)  # arrivals at no fixed phase of the poll
        finally:
            camera.close()
    return share, statistics.median(latencies) * 1000


def unrelated_files(count: int, idle_s: float, pictures: int) -> int:
    empty_cpu, empty_ms = idle_cost(0, idle_s, pictures)
    full_cpu, full_ms = idle_cost(count, idle_s, pictures)
    ratio = full_cpu / empty_cpu if empty_cpu > 0 else float("inf")
    print(f"idle, empty folder       CPU {empty_cpu * 100:.2f} % of a core, latency p50 {empty_ms:.0f} ms")
    print(f"idle, {count:,} .csv files  CPU {full_cpu * 100:.2f} % of a core, latency p50 {full_ms:.0f} ms")
    print(f"CPU ratio                {ratio:.2f} (goal <= 1.5)")
    return 0


def put_away_times(pictures: int) -> list[float] | None:
    """Seconds per move of a picture from a watch folder on /dev/shm to a processed folder on the disk."""
    shared = Path("/dev/shm")
    with tempfile.TemporaryDirectory(prefix="soak-hotdir-disk-") as disk:
        if not shared.is_dir() or shared.stat().st_dev == Path(disk).stat().st_dev:
            return None
        with tempfile.TemporaryDirectory(prefix="soak-hotdir-", dir=shared) as watch:
            camera = HotdirCamera({"path": watch, "after": "move", "processed_dir": disk, "ready_policy": "none"})
            camera._prepare()
            data = cv2.imencode(".png", picture(1))[1].tobytes()
            times = []
            for n in range(pictures):
                source = Path(watch) / f"p{n}.png"
                source.write_bytes(data)
                began = time.perf_counter()
                camera._dispose(source)
                times.append(time.perf_counter() - began)
            return times


def across_file_systems(pictures: int) -> None:
    synced = put_away_times(pictures)
    if synced is None:
        print("put-away across file systems: no tmpfs at /dev/shm beside the disk, not measured")
        return
    hotdir._SYNC = False
    try:
        unsynced = put_away_times(pictures)
    finally:
        hotdir._SYNC = True
    for name, times in (("synced", synced), ("without syncs", unsynced)):
        times = sorted(times)
        print(f"put-away across file systems, {name:13s} p50 {statistics.median(times) * 1000:.2f} ms, "
              f"p99 {times[int(0.99 * (len(times) - 1))] * 1000:.2f} ms ({pictures} pictures)")


def drain_rate(count: int) -> float:
    """Pictures per second through a run's path: `count` pictures waiting in the folder, each taken, answered
    at once (frame_done) and moved to the processed folder."""
    with tempfile.TemporaryDirectory(prefix="soak-hotdir-drain-") as tmp:
        folder = Path(tmp) / "in"
        folder.mkdir()
        for n in range(count):
            (folder / f"img{n:06d}.png").write_bytes(cv2.imencode(".png", picture(n))[1].tobytes())
        camera = HotdirCamera({"path": str(folder), "ready_policy": "none", "poll_ms": 5, "after": "move"})
        camera.keep_originals()
        began = time.perf_counter()
        camera.open()
        try:
            for _ in range(count):
                frame = camera._receive(10.0)
                assert frame is not None, "the camera stopped giving frames"
                camera.frame_done(frame[1])
            return count / (time.perf_counter() - began)
        finally:
            camera.close()


def drain_against(other: str, count: int, rounds: int) -> int:
    """The drain pace of this build and of the build in `other`, turn about, each in a fresh interpreter."""
    rates = builds_turn_about(__file__, ["--drain-only", str(count)], other, rounds, lambda answer: answer["rate"])
    ours, theirs = (statistics.median(rates[name]) for name in ("this build", "other build"))
    # Each turn's two runs share the machine's load of the moment: the ratio is taken turn by turn.
    ratio = statistics.median(a / b for a, b in zip(rates["this build"], rates["other build"]))
    print(f"drain, this build        {ours:.0f} pictures/s (median of {rounds})")
    print(f"drain, other build       {theirs:.0f} pictures/s ({other})")
    print(f"ratio                    {ratio:.3f} (median of the turns' ratios)")
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="200 images instead of 2,000")
    parser.add_argument("--count", type=int, help="number of images (overrides --quick)")
    parser.add_argument("--writers", type=int, default=4)
    parser.add_argument("--stable-ms", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--against", metavar="SITE_PACKAGES", help="drain pace of this build against another")
    parser.add_argument("--rounds", type=int, default=5, help="turns of each build with --against")
    parser.add_argument("--drain-only", type=int, metavar="COUNT", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.drain_only:
        drain_rate(50)  # warm-up: what the first open of a process loads is no part of the pace
        print(json.dumps({"rate": drain_rate(args.drain_only)}))
        return 0
    if args.against:
        return drain_against(args.against, args.count or 1000, args.rounds)
    count = args.count or (200 if args.quick else 2000)
    failed = soak(count, args.writers, args.stable_ms, args.seed)
    print(f"drain                    {drain_rate(count):.0f} pictures/s")
    if args.quick:
        unrelated_files(2000, 1.0, 5)
    else:
        unrelated_files(10_000, 5.0, 20)
    across_file_systems(50 if args.quick else 500)
    return failed


if __name__ == "__main__":
    sys.exit(main())
