"""The result log: appends and newest-first reads of oxbel's Recordvault
against a plain-Python log of the same algorithm, in the same run.

Append: OK lines and NG results with a small image and heat map, on one
thread and on eight. Tail: the newest 100 records, a deep `until` window
(most of the history skipped, 100 returned) and a `since` window returning
about 1,000 records, from a history of ~200,000 records; then the newest
records past one line of 50 MB. Results are checked
equal; each case prints both medians and the ratio (reference / oxbel).

    python bench/bench_recordvault.py            # ~200,000 records
    python bench/bench_recordvault.py --quick    # ~20,000 records, a few seconds
"""

from __future__ import annotations

import argparse
import base64
import collections
import fnmatch
import json
import os
import shutil
import statistics
import tempfile
import threading
import time
from pathlib import Path

import cv2
import numpy as np

from pairs import median_time

from oxbel import paths
from oxbel.management.recordvault import Recordvault
from oxbel.schemas.common import InspectionResult, Verdict

START = 1_700_000_000.0
STEP = 0.1


class PyVault:
    """The reference: the same log written with the standard library."""

    def __init__(self, root):
        self._root = Path(root)
        self._lock = threading.Lock()

    def _log_dir(self, product_id):
        folder = paths.product_logs_dir(product_id, self._root)
        folder.mkdir(parents=True, exist_ok=True)
        return folder

    @staticmethod
    def _frame_part(frame_id, budget):
        out, used = [], 0
        for c in str(frame_id):
            o = ord(c)
            if c in "/\\" or o < 0x20 or 0x7F <= o < 0xA0 or 0xD800 <= o <= 0xDFFF:
                c = "_"
            if c == "." and out and out[-1] == ".":
                c = "_"
            size = len(c.encode("utf-8"))
            if used + size > budget:
                break
            used += size
            out.append(c)
        return "".join(out)

    @staticmethod
    def _crop(image, roi):
        if not roi:
            return image
        h, w = image.shape[:2]
        x = max(0, min(int(roi.get("x", 0)), w - 1))
        y = max(0, min(int(roi.get("y", 0)), h - 1))
        cw = max(1, min(int(roi.get("w", w)), w - x))
        ch = max(1, min(int(roi.get("h", h)), h - y))
        return image[y:y + ch, x:x + cw]

    def append(self, product_id, result, image=None):
        folder = self._log_dir(product_id)
        verdict = result.verdict.value
        record = {
            "ts": result.inspected_at, "frame_id": result.frame_id, "verdict": verdict, "score": result.score,
            "threshold": result.threshold, "module": result.module, "elapsed_ms": round(result.elapsed_ms, 2),
            "details": {k: v for k, v in result.details.items() if k != "overlay"},
        }
        line = json.dumps(record, ensure_ascii=False)
        if image is not None and result.verdict in (Verdict.NG, Verdict.ERROR):
            ms = str(int(result.inspected_at * 1000))
            budget = 255 - 6 - 9 - (len(ms) + 2 + len(os.fsencode(verdict)))
            stem = f"{ms}_{self._frame_part(result.frame_id, budget)}_{verdict}"
            pictures = {}
            try:
                ok, buf = cv2.imencode(".jpg", self._crop(image, result.roi))
                if ok:
                    pictures["image"] = buf.tobytes()
            except Exception:
                pass
            try:
                if result.overlay:
                    heat = cv2.imdecode(np.frombuffer(base64.b64decode(result.overlay), np.uint8), cv2.IMREAD_COLOR)
                    if heat is not None:
                        ok, buf = cv2.imencode(".jpg", heat)
                        if ok:
                            pictures["heatmap"] = buf.tobytes()
            except Exception:
                pass
            suffixes = {"image": ".jpg", "heatmap": "_heat.jpg"}
            for n in range(100000):
                candidate = stem if n == 0 else f"{stem}-{n}"
                names = {k: candidate + s for k, s in suffixes.items()}
                opened, clash = {}, False
                for key, name in names.items():
                    if key not in pictures:
                        clash = clash or os.path.lexists(folder / name)
                        continue
                    try:
                        opened[key] = os.open(folder / name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC,
                                              0o666)
                    except FileExistsError:
                        clash = True
                        break
                if not clash:
                    break
                for key, fd in opened.items():
                    os.close(fd)
                    os.unlink(folder / names[key])
            kept = []
            for key, fd in opened.items():
                try:
                    with os.fdopen(fd, "wb") as f:
                        f.write(pictures[key])
                    kept.append((key, names[key]))
                except OSError:
                    os.unlink(folder / names[key])
            if kept:
                line = line[:-1] + "".join(f", {json.dumps(k)}: {json.dumps(v, ensure_ascii=False)}"
                                           for k, v in kept) + "}"
        data = (line + os.linesep).encode("utf-8", "backslashreplace")
        with self._lock:
            fd = os.open(folder / "results.jsonl", os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
            try:
                size = os.fstat(fd).st_size
                try:
                    view = memoryview(data)
                    while view:
                        view = view[os.write(fd, view):]
                except OSError:
                    os.ftruncate(fd, size)
                    raise
            finally:
                os.close(fd)

    @staticmethod
    def _reversed_lines(path, block=65536):
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            pos = f.tell()
            carried = collections.deque()  # blocks of a line that began further back, in file order
            while pos > 0:
                step = min(block, pos)
                pos -= step
                f.seek(pos)
                parts = f.read(step).split(b"\n")
                if len(parts) == 1:
                    carried.appendleft(parts[0])
                    continue
                parts[-1] += b"".join(carried)
                carried = collections.deque([parts[0]])
                for part in reversed(parts[1:]):
                    part = part.strip()
                    if part:
                        yield part.decode("utf-8", "replace")
            carry = b"".join(carried).strip()
            if carry:
                yield carry.decode("utf-8", "replace")

    def tail(self, product_id, limit=100, since=None, until=None):
        history = self._log_dir(product_id) / "results.jsonl"
        if not history.exists():
            return []
        out = []
        with self._lock:
            for line in self._reversed_lines(history):
                try:
                    record = json.loads(line)
                except (ValueError, RecursionError):
                    continue
                if not isinstance(record, dict):
                    continue
                ts = record.get("ts")
                timed = isinstance(ts, (int, float))
                if since is not None and timed and ts < since:
                    break
                if until is not None and timed and ts >= until:
                    continue
                out.append(record)
                if len(out) >= limit:
                    break
        return out

    def clear_logs(self, product_id):
        folder = paths.product_logs_dir(product_id, self._root)
        with self._lock:
            if not folder.exists():
                return 0
            n = 0
            for name in os.listdir(folder):
                if fnmatch.fnmatch(name, "*.jpg"):
                    try:
                        os.unlink(folder / name)
                        n += 1
                    except OSError:
                        pass
            try:
                os.unlink(folder / "results.jsonl")
            except OSError:
                pass
            return n


def line_for(i):
    return json.dumps({
        "ts": START + i * STEP, "frame_id": i, "verdict": "OK" if i % 50 else "NG", "score": 0.1 + (i % 97) / 1000,
        "threshold": 0.5, "module": "patchcore", "elapsed_ms": 12.34,
        "details": {"grid": 16, "max_patch": 0.25, "label": "정상", "ts": START},
    }, ensure_ascii=False)


def report(name, ref, nat):
    print(f"{name:<34} reference {ref * 1e3:9.2f} ms   oxbel {nat * 1e3:9.2f} ms   ratio {ref / nat:6.2f}x")


def bench_append(root, repeats, count):
    rng = np.random.default_rng(1)
    small = rng.integers(0, 256, (48, 64, 3), dtype=np.uint8)
    heat = base64.b64encode(cv2.imencode(".png", small)[1].tobytes()).decode()
    at = [START]

    def results(verdict, n, tag):
        out = []
        for i in range(n):
            at[0] += 0.001
            out.append(InspectionResult(score=0.7, verdict=verdict, threshold=0.5, module="patchcore",
                                        details={"grid": 16, "label": "불량"}, frame_id=f"{tag}{i}",
                                        inspected_at=at[0], elapsed_ms=3.14159,
                                        overlay=heat if verdict == Verdict.NG else None,
                                        roi={"x": 4, "y": 4, "w": 40, "h": 30}))
        return out

    for verdict, image, label in [(Verdict.OK, None, "OK lines"), (Verdict.NG, small, "NG + picture + heat map")]:
        for threads in (1, 8):
            per = count // threads if verdict == Verdict.OK else max(1, count // (10 * threads))
            batches = [results(verdict, per, f"t{t}-") for t in range(threads)]
            timings = {}
            for kind, factory in (("ref", PyVault), ("nat", Recordvault)):
                runs = []
                for r in range(repeats):
                    folder = Path(root) / f"append-{kind}-{label[:2]}-{threads}-{r}"
                    vault = factory(folder)

                    def work(batch):
                        for res in batch:
                            vault.append("p", res, image)

                    start = time.perf_counter()
                    if threads == 1:
                        work(batches[0])
                    else:
                        workers = [threading.Thread(target=work, args=(b,)) for b in batches]
                        for w in workers:
                            w.start()
                        for w in workers:
                            w.join()
                    runs.append(time.perf_counter() - start)
                timings[kind] = statistics.median(runs)
            a = Path(root) / f"append-ref-{label[:2]}-{threads}-0" / "products/p/logs"
            b = Path(root) / f"append-nat-{label[:2]}-{threads}-0" / "products/p/logs"
            la = sorted((a / "results.jsonl").read_text(encoding="utf-8").splitlines())
            lb = sorted((b / "results.jsonl").read_text(encoding="utf-8").splitlines())
            assert la == lb, "append: histories differ"
            pictures = [{p.name: p.read_bytes() for p in d.iterdir() if p.suffix == ".jpg"} for d in (a, b)]
            assert pictures[0] == pictures[1], "append: kept pictures differ"
            report(f"append {label}, {threads} thread{'s' if threads > 1 else ''}", timings["ref"], timings["nat"])


def bench_tail(root, repeats, records, huge):
    history = Path(root) / "tail/products/p/logs/results.jsonl"
    history.parent.mkdir(parents=True)
    with open(history, "w", encoding="utf-8") as f:
        for i in range(records):
            f.write(line_for(i) + "\n")
    native, reference = Recordvault(Path(root) / "tail"), PyVault(Path(root) / "tail")
    deep = records - int(records * 0.75)  # ~75 % of the history skipped
    cases = [
        ("tail newest 100", {}),
        (f"tail until (skips {records - deep})", {"until": START + deep * STEP}),
        ("tail since (~1,000 back)", {"since": START + (records - 1000) * STEP, "limit": 5000}),
    ]
    sums = [0.0, 0.0]
    for name, kwargs in cases:
        expect = reference.tail("p", **kwargs)
        got = native.tail("p", **kwargs)
        assert json.dumps(got) == json.dumps(expect), name
        ref = median_time(lambda: reference.tail("p", **kwargs), repeats)
        nat = median_time(lambda: native.tail("p", **kwargs), repeats)
        sums[0] += ref
        sums[1] += nat
        report(f"{name} [{len(got)}]", ref, nat)
    report("tail, the three summed", *sums)

    # A history whose newest line is huge (a trigger body before bodies were bounded): the scan is linear in it.
    with open(history, "a", encoding="utf-8") as f:
        f.write(json.dumps({"ts": START + records * STEP, "pad": "x" * huge}) + "\n")
    got, expect = native.tail("p", limit=5), reference.tail("p", limit=5)
    assert json.dumps(got) == json.dumps(expect), "tail past a huge line"
    report(f"tail past a {huge >> 20} MB line [5]", median_time(lambda: reference.tail("p", limit=5), repeats),
           median_time(lambda: native.tail("p", limit=5), repeats))


def bench_clear(root, files):
    timings = {}
    for kind, factory in (("ref", PyVault), ("nat", Recordvault)):
        folder = Path(root) / f"clear-{kind}"
        logs = folder / "products/p/logs"
        logs.mkdir(parents=True)
        for i in range(files):
            (logs / f"{i}_x_NG.jpg").write_bytes(b"j")
            (logs / f"{i}.txt").write_bytes(b"t")
        (logs / "results.jsonl").write_bytes(b"{}\n")
        start = time.perf_counter()
        removed = factory(folder).clear_logs("p")
        timings[kind] = time.perf_counter() - start
        assert removed == files
    report(f"clear_logs ({files} pictures)", timings["ref"], timings["nat"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="~20,000 records, few repeats")
    args = parser.parse_args()
    records = 20_000 if args.quick else 200_000
    repeats = 3 if args.quick else 7
    appends = 400 if args.quick else 4000
    root = tempfile.mkdtemp(prefix="bench-recordvault-")
    try:
        bench_append(root, repeats if not args.quick else 2, appends)
        bench_tail(root, repeats, records, (8 if args.quick else 50) << 20)
        bench_clear(root, 500 if args.quick else 5000)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
