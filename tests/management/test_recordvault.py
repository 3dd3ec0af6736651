"""The result log: history lines, kept pictures, reading newest first, upkeep."""

import base64
import json
import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import cv2
import numpy as np
import pytest

from oxbel.io.sink.textdrain import Textdrain
from oxbel.management.recordvault import Recordvault, _crop, _reversed_lines
from oxbel.schemas.common import InspectionResult, Verdict

from ..syscalls import first, needs_strace, synced_between, traced

H, W = 48, 64


def result(verdict=Verdict.NG, **fields):
    fields.setdefault("inspected_at", 1_700_000_000.25)
    fields.setdefault("frame_id", 7)
    return InspectionResult(score=fields.pop("score", 0.9), verdict=verdict, threshold=0.5, module="patchcore",
                            **fields)


def png_b64(image):
    return base64.b64encode(cv2.imencode(".png", image)[1].tobytes()).decode()


@pytest.fixture
def frame():
    rows, cols = np.mgrid[0:H, 0:W]
    return np.dstack([rows * 5, cols * 4, (rows + cols) * 2]).astype(np.uint8)


@pytest.fixture
def vault(tmp_path):
    return Recordvault(tmp_path)


def logs(tmp_path, product="p"):
    return tmp_path / "products" / product / "logs"


def lines(tmp_path, product="p"):
    return (logs(tmp_path, product) / "results.jsonl").read_text(encoding="utf-8").splitlines()


def records(tmp_path, product="p"):
    return [json.loads(line) for line in lines(tmp_path, product)]


# ---------------------------------------------------------------- records

def test_constructor_touches_nothing(tmp_path):
    vault = Recordvault(str(tmp_path / "nowhere"))
    assert vault._root == tmp_path / "nowhere" and isinstance(vault._root, Path)
    assert type(vault._lock) is type(threading.Lock())
    assert not (tmp_path / "nowhere").exists()


def test_line_text(vault, tmp_path):
    r = result(Verdict.NG, score=float("nan"), elapsed_ms=12.3456, frame_id="f-1", inspected_at=1.5,
               details={"z": 1, "overlay": "dropped", "이름": "검사", "inf": float("-inf")})
    vault.append("p", r)
    assert lines(tmp_path) == [
        '{"ts": 1.5, "frame_id": "f-1", "verdict": "NG", "score": NaN, "threshold": 0.5, "module": "patchcore", '
        '"elapsed_ms": 12.35, "details": {"z": 1, "이름": "검사", "inf": -Infinity}}'
    ]
    assert r.details["overlay"] == "dropped"  # the result itself is left alone


@pytest.mark.parametrize("details, error", [
    ({"when": object()}, TypeError),
    ({"raw": b"bytes"}, TypeError),
    ("not a dict", AttributeError),
])
def test_unserialisable_record_leaves_nothing(vault, tmp_path, frame, details, error):
    with pytest.raises(error):
        vault.append("p", result(Verdict.NG, details=details, overlay=png_b64(frame)), frame)
    assert list(logs(tmp_path).iterdir()) == []


@pytest.mark.parametrize("bad", ["1.0", None])
def test_kept_result_needs_a_numeric_time(vault, tmp_path, frame, bad):
    with pytest.raises(TypeError, match="inspected_at"):
        vault.append("p", result(Verdict.NG, inspected_at=bad), frame)
    assert list(logs(tmp_path).iterdir()) == []
    vault.append("p", result(Verdict.OK, inspected_at=bad), frame)  # nothing kept: no stem needed
    assert len(lines(tmp_path)) == 1


def test_invalid_product_id_writes_nothing(vault, tmp_path):
    with pytest.raises(ValueError, match=r"invalid product id: '\.\.'"):
        vault.append("..", result())
    assert not (tmp_path / "products").exists()


def test_first_append_creates_folder_and_history(vault, tmp_path):
    vault.append("a/b/제품", result(Verdict.OK))
    assert lines(tmp_path, "제품") and not (tmp_path / "products" / "a").exists()


# ---------------------------------------------------------- kept pictures

def test_which_pictures_are_kept(vault, tmp_path, frame):
    heat = png_b64(frame)
    vault.append("p", result(Verdict.OK, frame_id=1, overlay=heat), frame)
    vault.append("p", result(Verdict.NG, frame_id=2), frame)
    vault.append("p", result(Verdict.ERROR, frame_id=3, overlay=heat), frame)
    vault.append("p", result(Verdict.NG, frame_id=4, overlay=heat), None)
    vault.append("p", result(Verdict.NG, frame_id=5, overlay="%%% not base64"), frame)
    vault.append("p", result(Verdict.NG, frame_id=6, overlay=base64.b64encode(b"no image").decode()), frame)
    got = records(tmp_path)
    assert [list(r)[8:] for r in got] == [[], ["image"], ["image", "heatmap"], [], ["image"], ["image"]]
    assert len(got[0]) == 8
    assert got[1]["image"] == "1700000000250_2_NG.jpg"
    assert (got[2]["image"], got[2]["heatmap"]) == ("1700000000250_3_ERROR.jpg", "1700000000250_3_ERROR_heat.jpg")
    assert sorted(p.name for p in logs(tmp_path).iterdir()) == sorted(
        [r[k] for r in got for k in ("image", "heatmap") if k in r] + ["results.jsonl"])


def test_picture_content(vault, tmp_path, frame):
    grey = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    vault.append("p", result(Verdict.NG, frame_id="grey", overlay=png_b64(grey), roi={"x": 10, "y": 5, "w": 20, "h": 8}),
                 grey)
    rec = records(tmp_path)[0]
    kept = (logs(tmp_path) / rec["image"]).read_bytes()
    assert kept == cv2.imencode(".jpg", grey[5:13, 10:30])[1].tobytes()  # what imwrite writes: quality 95
    assert cv2.imdecode(np.frombuffer(kept, np.uint8), cv2.IMREAD_UNCHANGED).shape == (8, 20)
    heat = cv2.imread(str(logs(tmp_path) / rec["heatmap"]), cv2.IMREAD_UNCHANGED)
    assert heat.shape == (H, W, 3)  # the heat map is always colour


@pytest.mark.parametrize("inspected_at, frame_id, stem", [
    (0.4569, None, "456_None_NG"),                   # truncated, not rounded
    (-0.0019, 3, "-1_3_NG"),                         # toward zero
    (12.0, "../../x", "12000_.__.__x_NG"),
    (12.0, "a/b\\c", "12000_a_b_c_NG"),
    (12.0, "..", "12000_.__NG"),
    (12.0, "...", "12000_._._NG"),
    (12.0, "nul\0tab\tdel\x7f", "12000_nul_tab_del__NG"),
    (12.0, "검사-01", "12000_검사-01_NG"),
    (12.0, "\udcff", "12000___NG"),                  # a lone surrogate encodes nowhere
])
def test_picture_names(vault, tmp_path, frame, inspected_at, frame_id, stem):
    vault.append("p", result(Verdict.NG, inspected_at=inspected_at, frame_id=frame_id), frame)
    rec = records(tmp_path)[0]
    assert rec["image"] == stem + ".jpg" and rec["frame_id"] == frame_id
    assert (logs(tmp_path) / rec["image"]).is_file()


@pytest.mark.parametrize("frame_id", ["x" * 1000, "검" * 1000])
def test_long_frame_id_is_cut_to_one_file_name(vault, tmp_path, frame, frame_id):
    for _ in range(3):
        vault.append("p", result(Verdict.NG, frame_id=frame_id, overlay=png_b64(frame)), frame)
    got = records(tmp_path)
    names = [r[k] for r in got for k in ("image", "heatmap")]
    assert len(set(names)) == 6 and all(len(n.encode()) <= 255 for n in names)
    assert got[2]["heatmap"].endswith("-2_heat.jpg") and got[0]["frame_id"] == frame_id


def test_same_stem_never_overwrites(vault, tmp_path, frame):
    heat = png_b64(frame)
    (logs(tmp_path)).mkdir(parents=True)
    (logs(tmp_path) / "1700000000250_7_NG-1_heat.jpg").write_bytes(b"earlier")  # only the heat name is taken
    vault.append("p", result(Verdict.NG, overlay=heat), frame)
    vault.append("p", result(Verdict.NG, overlay=heat), frame)
    vault.append("p", result(Verdict.NG), frame)
    got = records(tmp_path)
    assert [r["image"] for r in got] == ["1700000000250_7_NG.jpg", "1700000000250_7_NG-2.jpg",
                                         "1700000000250_7_NG-3.jpg"]
    assert got[1]["heatmap"] == "1700000000250_7_NG-2_heat.jpg"
    assert (logs(tmp_path) / "1700000000250_7_NG-1_heat.jpg").read_bytes() == b"earlier"


def test_concurrent_appends_and_reads(vault, tmp_path, frame):
    small = frame[:8, :8]
    heat = png_b64(small)
    per_thread, errors, seen = 25, [], []
    stop = threading.Event()

    def writer():
        try:
            for _ in range(per_thread):  # one clock and one frame id: every stem clashes
                vault.append("p", result(Verdict.NG, overlay=heat), small)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    def reader():
        while not stop.is_set():
            seen.append(len(vault.tail("p", limit=1000)))

    threads = [threading.Thread(target=writer) for _ in range(8)]
    watcher = threading.Thread(target=reader)
    watcher.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    watcher.join()
    assert errors == []
    got = records(tmp_path)
    assert len(got) == 8 * per_thread
    names = [r[k] for r in got for k in ("image", "heatmap")]
    assert len(set(names)) == len(names) == 2 * 8 * per_thread
    assert all((logs(tmp_path) / n).is_file() for n in names)
    assert seen == sorted(seen)


def test_textdrain_appends_through_keywords(vault, tmp_path, frame):
    sink = Textdrain({})
    sink.bind_store(vault)
    sink.send(result(Verdict.NG), {"product_id": "line-1", "image": frame})
    assert records(tmp_path, "line-1")[0]["image"] == "1700000000250_7_NG.jpg"


_CHILD = textwrap.dedent("""
    import os, resource, signal, sys
    import numpy as np
    from oxbel.io.sink.base import SinkError
    from oxbel.io.sink.textdrain import Textdrain
    from oxbel.management.recordvault import Recordvault
    from oxbel.schemas.common import InspectionResult, Verdict
    root, mode = sys.argv[1], sys.argv[2]
    vault = Recordvault(root)
    history = vault._log_dir("p") / "results.jsonl"
    noise = np.random.default_rng(0).integers(0, 256, (300, 300, 3), dtype=np.uint8)
    r = InspectionResult(score=1.0, verdict=Verdict.NG, threshold=0.5, module="m", inspected_at=1.0)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    if mode.endswith("line"):
        history.write_bytes(b'{"ts": 0.5}\\n' + b" " * 3977 + b"\\n")
    resource.setrlimit(resource.RLIMIT_FSIZE, (4000, 4000))
    try:
        if mode.startswith("sink"):
            sink = Textdrain({})
            sink.bind_store(vault)
            sink.send(r, {"product_id": "p", "image": None if mode == "sink line" else noise})
        else:
            vault.append("p", r, None if mode == "line" else noise)
    except SinkError as error:
        print(type(error).__name__, type(error.__cause__).__name__, error.__cause__.errno)
        print(error)
    except OSError as error:
        print(type(error).__name__, error.errno)
        print(error)
    else:
        print("written")
""")


# A picture that does not fit is reported after its record went in, and the record names it (a full disk must
# show); a line that does not fit is taken back whole. The sink tells the two apart: a record kept without its
# picture is a partial send, a record not kept a failed one.
@pytest.mark.parametrize("mode, said", [
    ("image", "PictureNotKept 27"),
    ("sink", "PartialSend PictureNotKept 27"),
    ("line", "OSError 27"),
    ("sink line", "SinkError OSError 27"),
])
def test_real_write_failures(tmp_path, mode, said):
    import oxbel

    env = dict(os.environ, PYTHONPATH=str(Path(oxbel.__file__).resolve().parents[1]))
    done = subprocess.run([sys.executable, "-c", _CHILD, str(tmp_path), mode], env=env, capture_output=True,
                          text=True, timeout=60)
    out = done.stdout.split("\n")
    assert out[0] == said, done.stderr[-2000:]
    folder = logs(tmp_path)
    if mode.endswith("line"):
        assert (folder / "results.jsonl").read_bytes() == b'{"ts": 0.5}\n' + b" " * 3977 + b"\n"
        assert out[1].startswith("Textdrain: result of product p not kept: ") == (mode == "sink line")
    else:  # no partial picture, the line still there naming why it has none, and the picture named in the error
        assert sorted(p.name for p in folder.iterdir()) == ["results.jsonl"]
        record = records(tmp_path)[0]
        assert "image" not in record and record["image_error"] == "not written: [Errno 27] File too large"
        assert "1000_None_NG.jpg" in out[1] and "picture" in out[1]
        assert out[1].startswith("Textdrain: result of product p kept without its picture: ") == (mode == "sink")


# ----------------------------------------------------------------- _crop

ALL = slice(None)


@pytest.mark.parametrize("roi, rows, cols", [
    (None, ALL, ALL),
    ({}, ALL, ALL),
    ({"x": 10, "y": 5, "w": 20, "h": 8}, slice(5, 13), slice(10, 30)),
    ({"x": -50, "w": 100}, ALL, slice(0, 64)),          # starts at 0 and keeps its own width
    ({"x": -50, "w": 30}, ALL, slice(0, 30)),
    ({"x": 500, "y": 500}, slice(47, 48), slice(63, 64)),  # wholly outside: one-pixel strip
    ({"w": 0, "h": -5}, slice(0, 1), slice(0, 1)),
    ({"x": 10.7, "y": -0.5, "w": "3"}, ALL, slice(10, 13)),
    ({"x": 2**80, "w": -2**80}, ALL, slice(63, 64)),
])
def test_crop(frame, roi, rows, cols):
    cut = _crop(frame, roi)
    assert np.array_equal(cut, frame[rows, cols])
    assert cut.size == 0 or np.shares_memory(cut, frame)


def test_crop_of_grey_and_bad_values(frame):
    grey = frame[..., 0]
    assert _crop(grey, {"y": 40, "h": 100}).shape == (8, 64)
    with pytest.raises(ValueError):
        _crop(frame, {"x": "left"})


# ---------------------------------------------------------- reading back

def history(tmp_path, data: bytes, product="p"):
    folder = logs(tmp_path, product)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "results.jsonl").write_bytes(data)
    return folder / "results.jsonl"


@pytest.mark.parametrize("data, expected", [
    (b"", []),
    (b"\n \r\n\t\n", []),
    (b"a\nb\nc", ["c", "b", "a"]),
    (b"a\r\nb\r\n", ["b", "a"]),
    (b"  a \n\n\x0bb\x0c\n", ["b", "a"]),
    (b"x" * 20 + b"\nshort\n", ["short", "x" * 20]),        # longer than a block: whole
    (b"abcdef\nghij\n", ["ghij", "abcdef"]),                   # "abcdef" crosses a block boundary
    (b"ok\n\xff\xfeend\n", ["\ufffd\ufffdend", "ok"]),
    ("검사\n".encode() * 2, ["검사", "검사"]),                  # characters split across blocks
])
def test_reversed_lines(tmp_path, data, expected):
    path = tmp_path / "h"
    path.write_bytes(data)
    assert list(_reversed_lines(path, block=4)) == expected
    assert list(_reversed_lines(str(path))) == expected


def test_reversed_lines_is_lazy_and_closes(tmp_path):
    path = tmp_path / "h"
    path.write_bytes(b"a\nb\nc\n")
    fds = set(os.listdir("/proc/self/fd"))
    lines_ = _reversed_lines(path, block=2)
    assert set(os.listdir("/proc/self/fd")) == fds  # nothing opened before the first step
    assert next(lines_) == "c"
    assert len(set(os.listdir("/proc/self/fd"))) == len(fds) + 1
    lines_.close()
    assert set(os.listdir("/proc/self/fd")) == fds
    assert list(lines_) == []
    another = _reversed_lines(path)
    next(another)
    del another
    assert set(os.listdir("/proc/self/fd")) == fds
    with pytest.raises(FileNotFoundError):
        next(_reversed_lines(tmp_path / "missing"))
    with pytest.raises(ValueError, match="block"):
        _reversed_lines(path, block=0)


def rec(ts, n=None, **extra):
    return json.dumps({"ts": ts, "n": n, **extra}, ensure_ascii=False).encode() + b"\n"


def test_tail_reads_newest_first(vault, tmp_path):
    assert vault.tail("fresh") == [] and logs(tmp_path, "fresh").is_dir()
    for i in range(250):
        vault.append("p", result(Verdict.OK, frame_id=i, inspected_at=float(i)))
    got = vault.tail("p")
    assert [r["frame_id"] for r in got] == list(range(249, 149, -1))
    assert [r["frame_id"] for r in vault.tail("p", limit=1)] == [249]


def test_damaged_history(vault, tmp_path):
    history(tmp_path, rec(1, "a") + b"[1]\n" + b'"text"\n' + b"{broken\n" + b"\xff" + rec(2, "b")[:-1] + b"\r\n"
            + rec(3, "c").replace(b"\n", b"\r\n") + b"x" * 70000 + b"\n" + b"[" * 5000 + b"\n" + b'{"ts": 4, "n"')
    got = vault.tail("p")
    assert [r["n"] for r in got] == ["c", "a"] and got.skipped == 7


def test_append_after_a_torn_line(vault, tmp_path):
    # A power cut mid-write leaves a last line without its end; the next
    # records must not be glued onto it.
    path = history(tmp_path, rec(1, "a") + b'{"ts": 2, "n": "to')
    for i in range(3, 6):
        vault.append("p", result(Verdict.OK, frame_id=i, inspected_at=float(i)))
    got = vault.tail("p")
    assert [r["frame_id"] for r in got[:3]] == [5, 4, 3] and got[3]["n"] == "a"
    assert got.skipped == 1
    assert path.read_bytes().count(b"\n") == 5


def test_tail_reads_without_the_lock(vault, tmp_path, monkeypatch):
    # Verdicts append under the lock; a long scan must not hold them up.
    history(tmp_path, b"".join(rec(i, str(i)) for i in range(5)) + b"x" * 200_000 + b"\n" + rec(9, "last"))
    held, loads = [], json.loads
    monkeypatch.setattr(json, "loads", lambda text, **kw: held.append(vault._lock.locked()) or loads(text, **kw))
    assert [r["n"] for r in vault.tail("p", limit=3)] == ["last", "4", "3"]
    assert held and not any(held)


@pytest.mark.parametrize("kwargs, expected", [
    ({"since": 3}, ["t5", "t4", "x", "t3"]),                   # inclusive; "x" has no time
    ({"since": 3.5}, ["t5", "t4", "x"]),                       # t3 ends the scan, t9 behind it unseen
    ({"until": 5}, ["t4", "x", "t3", "t1", "t2"]),              # exclusive, and the scan goes on
    ({"until": 4.5, "since": 2}, ["t4", "x", "t3"]),
    ({"since": 5, "until": 4}, []),                            # the since test comes first: t5 skipped, t4 stops
    ({"until": 9}, ["t5", "t4", "x", "t3", "t1", "t2"]),
    ({"limit": 2, "until": 5}, ["t4", "x"]),
    ({"limit": 0}, ["t5"]),
    ({"since": 0, "until": 100, "limit": 100}, ["t5", "t4", "x", "t3", "t1", "t9", "t2"]),
])
def test_tail_windows(vault, tmp_path, kwargs, expected):
    history(tmp_path, rec(2, "t2") + rec(9, "t9") + rec(1, "t1") + rec(3, "t3") + rec("late", "x") + rec(4, "t4")
            + rec(5, "t5"))
    assert [r["n"] for r in vault.tail("p", **kwargs)] == expected


# Lines that may or may not be passed over unparsed in an `until` window; the
# answer must be the host's, whatever the shape of the line.
@pytest.mark.parametrize("line, until, since, kept", [
    (b'{"ts": 10}', 10, None, False),
    (b'{"ts": 9.999}', 10, None, True),
    (b'{"ts": 10, "details": {"ts": 1}}', 10, None, False),        # only the top-level time counts
    (b'{"details": {"ts": 99}, "n": 1}', 10, None, True),
    (b'{"ts": 99, "ts": 1}', 10, None, True),                      # the last one wins
    (b'{"ts": 1, "ts": 99}', 10, None, False),
    (b'{"t\\u0073": 99}', 10, None, False),                        # an escaped key is still "ts"
    (b'{"ts": "99"}', 10, None, True),
    (b'{"ts": true}', 0, None, False),                             # True is 1 to the host
    (b'{"ts": NaN}', 10, None, True),
    (b'{"ts": Infinity}', 10, None, False),
    (b'{"ts": -Infinity}', 10, None, True),
    (b'{"ts": 1e400}', 10, None, False),
    (b'{"ts": 9007199254740993}', 9007199254740992.0, None, False),
    (b'{"ts": 9007199254740992}', 9007199254740993, None, True),
    (b'{"ts": 9007199254740992.0}', 9007199254740993, None, True),  # compared exactly, as the host does
    (b'{"ts": 99999999999999999999999}', 10, None, False),
    (b'{"ts": 99, "n": "\xff"}', 10, None, False),                 # invalid UTF-8 inside a string
    (b'{"ts": 99}', 10, 100, True),                                # below since: the scan ends here
])
def test_tail_until_window_agrees_with_the_host(vault, tmp_path, line, until, since, kept):
    history(tmp_path, rec(None, "first") + line + b"\n" + rec(None, "last"))
    got = [r.get("n") for r in vault.tail("p", until=until, since=since)]
    if since is not None:
        assert got == ["last"]
        return
    assert got == (["last", got[1], "first"] if kept else ["last", "first"])


def test_tail_waits_for_the_lock(vault, tmp_path):
    history(tmp_path, rec(1, "a"))
    got = []
    with vault._lock:
        t = threading.Thread(target=lambda: got.append(vault.tail("p")))
        t.start()
        t.join(0.2)
        assert t.is_alive()
    t.join()
    assert got == [[{"ts": 1, "n": "a"}]]


# ---------------------------------------------------------------- upkeep

@pytest.mark.parametrize("filename, found", [
    ("kept.jpg", True),
    ("../../../logs/kept.jpg", True),          # only the last component is looked at
    ("/etc/kept.jpg", True),
    ("nothing.jpg", False),
    ("x/", False),
    ("", False),
    (".", False),
    ("..", False),
    ("sub", False),                            # a folder is no kept picture
    ("link.jpg", False),                       # nor a link to a file elsewhere
    ("kept.jpg\0", False),
])
def test_image_path(vault, tmp_path, filename, found):
    folder = logs(tmp_path)
    folder.mkdir(parents=True)
    (folder / "kept.jpg").write_bytes(b"jpeg")
    (folder / "sub").mkdir()
    (tmp_path / "secret").write_text("x")
    (folder / "link.jpg").symlink_to(tmp_path / "secret")
    assert vault.image_path("p", filename) == (folder / "kept.jpg" if found else None)


def test_image_path_creates_the_folder_and_checks_the_id(vault, tmp_path):
    assert vault.image_path("new", "a.jpg") is None and logs(tmp_path, "new").is_dir()
    with pytest.raises(ValueError, match="invalid product id"):
        vault.image_path("", "a.jpg")


def test_clear_logs(vault, tmp_path):
    folder = logs(tmp_path)
    folder.mkdir(parents=True)
    for name in ["1.jpg", "2.jpg", "3.jpg", "1_heat.jpg", "2_heat.jpg", "results.jsonl", "notes.txt", "UP.JPG"]:
        (folder / name).write_bytes(b"x")
    (folder / "dir.jpg").mkdir()
    assert vault.clear_logs("p") == 5
    assert sorted(p.name for p in folder.iterdir()) == ["UP.JPG", "dir.jpg", "notes.txt"]
    vault.append("p", result(Verdict.OK))
    assert len(lines(tmp_path)) == 1


def test_delete_and_clear_without_folder(vault, tmp_path):
    assert vault.clear_logs("none") == 0 and vault.delete("none") is False
    assert not (tmp_path / "products").exists()
    with pytest.raises(ValueError, match="invalid product id"):
        vault.clear_logs("..")
    assert vault.delete("..") is False and vault.delete("") is False


def test_delete_keeps_the_product(vault, tmp_path, frame):
    (tmp_path / "products" / "p").mkdir(parents=True)
    (tmp_path / "products" / "p" / "product.json").write_text("{}")
    vault.append("p", result(Verdict.NG), frame)
    assert vault.delete("p") is True
    assert not logs(tmp_path).exists() and (tmp_path / "products" / "p" / "product.json").exists()
    vault.append("p", result(Verdict.OK))
    assert len(lines(tmp_path)) == 1


# ------------------------------------------------------------------ power cut

@needs_strace
@pytest.mark.parametrize("verdict, pictures", [("NG", 2), ("OK", 0)])
def test_a_record_and_its_picture_are_on_the_disk_when_append_returns(tmp_path, verdict, pictures):
    """The PLC is told, and a picture leaves its watch folder, once append returned: after a power cut the log
    must still hold the record and the picture it names. The first record makes the history file too."""
    folder = logs(tmp_path)
    history = folder / "results.jsonl"
    calls = traced(f"""
        import numpy as np
        from oxbel.management.recordvault import Recordvault
        from oxbel.schemas.common import InspectionResult, Verdict
        vault = Recordvault({str(tmp_path)!r})
        vault._log_dir("p")
        image = np.full((48, 64, 3), 90, np.uint8)
        for frame_id in (7, 8):
            if frame_id == 7:
                mark("start")
            result = InspectionResult(score=0.9, verdict=Verdict.{verdict}, threshold=0.5, module="m",
                                      inspected_at=1.0, frame_id=frame_id)
            vault.append("p", result, image)
            mark("appended")
        mark("end")
    """, tmp_path)
    appended = [i for i, call in enumerate(calls) if '"MARK-appended"' in call.args]
    for start, end in zip([-1] + appended, appended):
        record = first(calls, "write of the record", lambda c: c.name == "write" and c.on(history), start)
        assert record < end and synced_between(calls, history, record, end), \
            f"the record was not synced before append returned: {calls[start + 1:end]}"
    created = appended[0]
    assert synced_between(calls, folder, first(calls, "write", lambda c: c.on(history)), created), \
        "the new history file's name was not synced"
    names = sorted(path.name for path in folder.glob("*.jpg"))
    assert len(names) == pictures
    for name in names:
        written = first(calls, f"write of {name}", lambda c: c.name == "write" and c.on(folder / name))
        record = first(calls, "write of the record", lambda c: c.name == "write" and c.on(history), written)
        assert synced_between(calls, folder / name, written, record) and synced_between(calls, folder, written, record), \
            f"{name} (data and name) was not on the disk before the record naming it"
    assert (folder / "results.jsonl").read_text(encoding="utf-8").count("\n") == 2


@needs_strace
@pytest.mark.parametrize("later, steps", [
    (False, ()),
    (True, ("sync_pictures", "sync_lines")),
    (True, ("sync_lines",)),
], ids=["at its end", "pictures then lines, each on a thread", "lines alone"])
def test_lines_appended_together_are_synced_once_after_the_pictures_they_name(tmp_path, later, steps):
    """A line faster than its chain logs many dropped frames at once: their lines cost one write and one sync
    together, and each is on the disk, with the name of a new history file, before the PLC is told. The bad parts'
    pictures in the batch are on the disk before the lines naming them are written. A later batch's end syncs
    nothing, so that the result log's writer gathers the next batch meanwhile: its pictures wait for sync_pictures
    and its lines for sync_lines, each called on a thread of its own, and lines synced without the pictures'
    own call still come after them."""
    folder = logs(tmp_path)
    history = folder / "results.jsonl"
    calls = traced(f"""
        import threading
        import numpy as np
        from oxbel.management.recordvault import Recordvault, synced_together
        from oxbel.schemas.common import InspectionResult, Verdict
        vault = Recordvault({str(tmp_path)!r})
        vault._log_dir("p")
        mark("start")
        together = synced_together(later={later!r})
        with together:
            for frame_id in range(1, 11):
                verdict = Verdict.NG if frame_id >= 9 else Verdict.ERROR
                result = InspectionResult(score=0.9, verdict=verdict, threshold=0.5, module="m",
                                          inspected_at=1.0, frame_id=frame_id)
                vault.append("p", result, np.full((48, 64, 3), 90, np.uint8) if frame_id >= 9 else None)
            mark("gathered")
        mark("ended")
        for step in {steps!r}:
            thread = threading.Thread(target=getattr(together, step))
            thread.start()
            thread.join()
            mark(step)
        mark("end")
    """, tmp_path)
    marked = lambda name: first(calls, name, lambda c: f'"MARK-{name}"' in c.args)  # noqa: E731
    gathered, ended = marked("gathered"), marked("ended")
    records = [i for i, call in enumerate(calls) if call.name == "write" and call.on(history)]
    assert len(records) == 1 and records[0] > gathered, f"the lines were written {records}"
    assert (records[0] > ended) == later, f"the lines were written {records}, the batch ended at {ended}"
    if later:
        assert not [call for call in calls[:ended] if call.syncs], "a later batch's end synced"
    if "sync_pictures" in steps:
        assert records[0] > marked("sync_pictures"), "sync_pictures wrote the lines"
    history_syncs = [i for i, call in enumerate(calls) if call.syncs and call.on(history)]
    assert len(history_syncs) == 1 and history_syncs[0] > records[0], f"the lines were synced {history_syncs}"
    assert synced_between(calls, folder, records[0], len(calls)), "the new history file's name was not synced"
    pictures = sorted(folder.glob("*.jpg"))
    assert len(pictures) == 2
    synced_by = marked(steps[0]) if later else ended
    for picture in pictures:
        written = first(calls, f"write of {picture.name}", lambda c: c.name == "write" and c.on(picture))
        assert written < gathered and synced_between(calls, picture, written, min(records[0], synced_by)) and \
            synced_between(calls, folder, written, min(records[0], synced_by)), \
            f"{picture.name} was not on the disk before its line, nor when its sync ended"
    assert history.read_text(encoding="utf-8").count("\n") == 10
