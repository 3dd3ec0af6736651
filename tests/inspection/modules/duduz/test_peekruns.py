"""duduz segmentation preview: registry, start and cancel, the reader's protocol, results."""

import base64
import fcntl
import os
import sys
import tempfile
import textwrap
import threading
import time
import types
from pathlib import Path

import numpy as np
import pytest

from oxbel import paths
from oxbel.inspection.modules.duduz import peekruns
from oxbel.inspection.modules.duduz.peekruns import PreviewJob

from ....conftest import wait_for


@pytest.fixture(autouse=True)
def registry(monkeypatch, tmp_path):
    monkeypatch.setattr(peekruns, "_JOBS", {})
    monkeypatch.setattr(peekruns, "_STARTING", {})
    (tmp_path / "tmp").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))


def work_folders():
    return sorted(Path(tempfile.gettempdir()).glob("duduz_pv_*"))


def reader_threads():
    return [t for t in threading.enumerate() if getattr(t, "_target", None) is peekruns._reader]


def said_its_first_lines(job):
    """Waits until the job's child has said its first two lines, or has ended."""
    wait_for(lambda: len(job.log_tail) >= 2 or job.proc.poll() is not None, "the preview's first lines")


def settle(job, timeout=30):
    wait_for(lambda: job.status != "running" and not Path(job.work).exists(), "the preview to settle", timeout)
    for thread in reader_threads():
        thread.join(timeout)


# ------------------------------------------------------------- the record

def test_new_record_and_view(monkeypatch):
    now = [500.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    job = PreviewJob("pv_1", "p")
    assert (job.status, job.stage, job.current, job.total, job.work, job._stage_key, job._stage_t0) == (
        "running", "모델 로드", 0, 0, "", "", 0.0)
    assert job.samples is not PreviewJob("pv_2", "q").samples
    job.eta_sec, job.log_tail = 12.9, [str(i) for i in range(50)]
    now[0] = 4100.7
    view = job.to_dict()
    assert list(view) == ["job_id", "product_id", "status", "stage", "current", "total", "eta_sec", "num_classes",
                          "samples", "error", "elapsed_sec", "log_tail"]
    assert (view["eta_sec"], view["elapsed_sec"], view["log_tail"]) == (12, 3600, [str(i) for i in range(42, 50)])
    assert view["samples"] is job.samples
    job.eta_sec, job.log_tail = None, ["a", "b", "c"]
    assert (job.to_dict()["eta_sec"], job.to_dict()["log_tail"]) == (None, ["a", "b", "c"])


def test_lookups_without_a_preview():
    assert peekruns.get("nobody") is None and peekruns.cancel("nobody") is False
    for status in ("done", "error", "cancelled"):
        peekruns._JOBS["p"] = PreviewJob("pv", "p", status=status, proc=object(), work="/nonexistent")
        assert peekruns.cancel("p") is False and peekruns.get("p").status == status


# --------------------------------------------------------- reader protocol

class Lines:
    """The output of a child, each line read at its own time; the job's state is noted before each read."""

    def __init__(self, job, clock, items):
        self.job, self.clock, self.items, self.seen = job, clock, list(items), []

    def readline(self):
        j = self.job
        self.seen.append((j.stage, j.current, j.total, j.eta_sec, j._stage_key, j._stage_t0, j.num_classes))
        if not self.items:
            return ""
        self.clock[0], line = self.items.pop(0)
        return line + "\n"

    def close(self):
        pass


def run_reader(job, clock, items, tmp_path, code=0):
    lines = Lines(job, clock, items)
    job.proc = types.SimpleNamespace(stdout=lines, wait=lambda: code, poll=lambda: code)
    job.work = str(tmp_path / "work")
    (tmp_path / "work" / "out").mkdir(parents=True, exist_ok=True)
    peekruns._reader(job, str(tmp_path / "work" / "out"))
    return lines.seen[1:]


PROTOCOL = [
    # (time, line), then (stage, current, total, eta, key, t0, num_classes) after it
    ((100.0, "[PL-PROG] grounding 0/20"), ("검출(GDINO)", 0, 20, None, "grounding", 100.0, None)),
    ((120.0, "[PL-PROG] grounding 5/20"), ("검출(GDINO)", 5, 20, 60.0, "grounding", 100.0, None)),
    ((121.0, "12:00:01 INFO [PL-PROG] segmentation 1/20"), ("분할(SAM)", 1, 20, None, "segmentation", 121.0, None)),
    ((121.4, "[PL-PROG] segmentation 2/20"), ("분할(SAM)", 2, 20, None, "segmentation", 121.0, None)),
    ((123.0, "[PL-PROG] segmentation 25/20"), ("분할(SAM)", 25, 20, 0.0, "segmentation", 121.0, None)),
    ((124.0, "[PREVIEW] STAGE full"), ("준비", 25, 20, 0.0, "full", 124.0, None)),
    ((125.0, "[PREVIEW] STAGE recluster"), ("재클러스터(max_hyper)", 25, 20, 8.0, "recluster", 125.0, None)),
    ((130.0, "[PREVIEW] STAGE recluster"), ("재클러스터(max_hyper)", 25, 20, 8.0, "recluster", 125.0, None)),
    ((131.0, "[PREVIEW] sample 3/12"), ("결과 수집", 3, 12, None, "assemble", 131.0, None)),
    ((133.0, "[PL-PROG] mystery 0/2"), ("mystery", 0, 2, None, "mystery", 133.0, None)),
    ((133.0, "[PL-PROG] grounding 3"), ("mystery", 0, 2, None, "mystery", 133.0, None)),
    ((133.0, '[PREVIEW-RESULT] {"num_classes": 4, "n": 3}'), ("mystery", 0, 2, None, "mystery", 133.0, 4)),
    ((133.0, '[PREVIEW-RESULT]{"num_classes": 9}'), ("mystery", 0, 2, None, "mystery", 133.0, 4)),
    ((133.0, '[PREVIEW-RESULT] {"num_classes": "5"}'), ("mystery", 0, 2, None, "mystery", 133.0, 5)),
    ((133.0, '[PREVIEW-RESULT] {"num_classes": 6.9}'), ("mystery", 0, 2, None, "mystery", 133.0, 6)),
    ((133.0, "[PREVIEW-RESULT] {broken}"), ("mystery", 0, 2, None, "mystery", 133.0, 6)),
    ((133.0, '[PREVIEW-RESULT] {"n": 3}'), ("mystery", 0, 2, None, "mystery", 133.0, 6)),
    ((133.0, '[PREVIEW-RESULT] {"num_classes": Infinity}'), ("mystery", 0, 2, None, "mystery", 133.0, 6)),
    ((133.0, '[PREVIEW-RESULT] {"num_classes": NaN}'), ("mystery", 0, 2, None, "mystery", 133.0, 6)),
    ((133.0, '[PREVIEW-RESULT] {"num_classes": [4]}'), ("mystery", 0, 2, None, "mystery", 133.0, 6)),
    ((133.0, '[PREVIEW-RESULT] {"num_classes": "four"}'), ("mystery", 0, 2, None, "mystery", 133.0, 6)),
    ((133.0, "   "), ("mystery", 0, 2, None, "mystery", 133.0, 6)),
    ((133.0, "bytes \ufffd replaced"), ("mystery", 0, 2, None, "mystery", 133.0, 6)),
]


def test_reader_protocol(monkeypatch, tmp_path):
    clock = [0.0]
    monkeypatch.setattr(time, "time", lambda: clock[0])
    job = PreviewJob("pv", "p")
    seen = run_reader(job, clock, [item for item, _ in PROTOCOL], tmp_path)
    for (item, expected), got in zip(PROTOCOL, seen):
        assert got == expected, item
    assert "   " not in job.log_tail and len(job.log_tail) == len(PROTOCOL) - 1
    assert (job.status, job.stage, job.current, job.total, job.eta_sec, job.samples) == ("done", "완료", 0, 0, 0.0, [])
    assert job.num_classes == 6 and not (tmp_path / "work").exists()


def test_reader_tail_and_failure(monkeypatch, tmp_path):
    clock = [0.0]
    job = PreviewJob("pv", "p")
    run_reader(job, clock, [(0.0, f"line {i}") for i in range(1, 51)], tmp_path, code=1)
    assert job.log_tail == [f"line {i}" for i in range(11, 51)]
    assert job.status == "error"
    assert job.error == "미리보기 실패:\n" + "\n".join(f"line {i}" for i in range(39, 51))
    assert job.stage == "모델 로드" and not (tmp_path / "work").exists()


def test_reader_requires_a_child(tmp_path):
    job = PreviewJob("pv", "p")
    with pytest.raises(AssertionError):
        peekruns._reader(job, str(tmp_path))
    job.proc = types.SimpleNamespace(stdout=None)
    with pytest.raises(AssertionError):
        peekruns._reader(job, str(tmp_path))
    assert job.status == "running" and job.log_tail == []


def test_reader_that_breaks_settles_the_job(monkeypatch, tmp_path):
    def broken(job, key, cur, total):
        raise KeyError("broken")

    monkeypatch.setattr(peekruns, "_update_progress", broken)
    job = PreviewJob("pv", "p")
    run_reader(job, [0.0], [(0.0, "[PL-PROG] grounding 1/2")], tmp_path)
    assert (job.status, job.error) == ("error", "'broken'") and not (tmp_path / "work").exists()


def png(data):
    return "data:image/png;base64," + base64.b64encode(data).decode()


def test_collect_samples(tmp_path):
    files = {"0_orig.png": b"o0", "0_sam.png": b"s0", "1_orig.png": b"o1", "1_cluster.png": b"c1" * 50,
             "3_orig.png": b"o3", "02_orig.png": b"lead"}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    assert peekruns._collect_samples(str(tmp_path)) == [
        {"orig": png(b"o0"), "sam": png(b"s0")}, {"orig": png(b"o1"), "cluster": png(b"c1" * 50)}]
    assert list(peekruns._collect_samples(str(tmp_path))[0]) == ["orig", "sam"]
    assert peekruns._collect_samples(str(tmp_path / "missing")) == []
    assert peekruns._b64(str(tmp_path / "1_cluster.png")) == png(b"c1" * 50)


def test_unreadable_results(tmp_path):
    job = PreviewJob("pv", "p")
    (tmp_path / "work" / "out" / "0_orig.png").mkdir(parents=True)
    run_reader(job, [0.0], [], tmp_path)
    assert job.status == "error" and job.error.startswith("결과 수집 실패: ") and job.samples == []
    assert not (tmp_path / "work").exists()


# ------------------------------------------------------ children for real

CHILD = """\
import argparse, fcntl, os, subprocess, sys, time
p = argparse.ArgumentParser()
for name in ("--good_dir", "--out_dir", "--prompt", "--n"):
    p.add_argument(name)
a, _ = p.parse_known_args()
cache = os.environ["OXBEL_DUDUZ_TRAIN_DATA"]
os.makedirs(cache, exist_ok=True)
lock = open(os.path.join(cache, "preview.lock"), "a")
try:
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError:
    print("LOCK TAKEN", flush=True)
    sys.exit(1)
helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"], pass_fds=(lock.fileno(),))
print("cwd", os.getcwd(), len(os.listdir(a.good_dir)), flush=True)
mode = os.environ.get("PV_MODE", "ok")
"""

MODES = {
    "ok": """
        for i, keys in ((0, ("orig", "sam")), (1, ("orig", "cluster")), (3, ("orig",))):
            for key in keys:
                open(os.path.join(a.out_dir, f"{i}_{key}.png"), "wb").write(f"{i}-{key}".encode())
        print("[PREVIEW] sample 2/2", flush=True)
        print('[PREVIEW-RESULT] {"num_classes": 3}', flush=True)
        helper.kill()
    """,
    "empty": "helper.kill()\n",
    "fail": """
        for i in range(4):
            print(f"step {i}", flush=True)
        helper.kill()
        sys.exit(1)
    """,
    "hang": """
        print("[PL-PROG] grounding 1/20", flush=True)
        time.sleep(600)
    """,
    # no progress of its own, so the total stays what the start made of the images
    "silent": "time.sleep(600)\n",
}


@pytest.fixture
def preview(tmp_path, monkeypatch):
    script = tmp_path / "preview.py"
    source = CHILD + "".join(f"if mode == {mode!r}:\n" + textwrap.indent(textwrap.dedent(body), "    ")
                             for mode, body in MODES.items())
    script.write_text(source)
    monkeypatch.setattr(peekruns, "_SCRIPT", script)

    def start(mode="ok", product="p", images=3, **options):
        monkeypatch.setenv("PV_MODE", mode)
        return peekruns.start(product, [np.full((4, 4, 3), i, np.uint8) for i in range(images)], "screw", **options)

    return start


def lock_is_free():
    lock = Path(paths.train_cache_dir("duduz")) / "preview.lock"
    with open(lock, "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except OSError:
            return False


def test_a_preview_that_succeeds(preview):
    job = preview()
    assert peekruns.get("p") is job and job.job_id.startswith("pv_")
    settle(job)
    assert job.status == "done" and job.num_classes == 3 and job.error is None
    assert job.samples == [{"orig": png(b"0-orig"), "sam": png(b"0-sam")},
                           {"orig": png(b"1-orig"), "cluster": png(b"1-cluster")}]
    assert job.log_tail[0] == f"cwd {peekruns._LOGIC_DIR} 3"  # the work folder held the images while it ran
    assert work_folders() == []


@pytest.mark.parametrize("mode, status, error", [
    ("empty", "done", None),
    ("fail", "error", "미리보기 실패:\ncwd {logic} 3\nstep 0\nstep 1\nstep 2\nstep 3"),
])
def test_previews_that_end_otherwise(preview, mode, status, error):
    job = preview(mode)
    settle(job)
    assert (job.status, job.samples) == (status, [])
    assert job.error == (error.format(logic=peekruns._LOGIC_DIR) if error else None)
    assert work_folders() == []


def test_cancel_while_running(preview):
    job = preview("hang")
    said_its_first_lines(job)
    assert peekruns.cancel("p") is True
    assert peekruns.cancel("p") is False
    settle(job)
    assert (job.status, job.error, job.stage, job.current) == ("cancelled", None, "검출(GDINO)", 1)
    assert lock_is_free() and work_folders() == []


def test_a_new_preview_replaces_the_running_one(preview, monkeypatch, tmp_path):
    first = preview("hang")
    said_its_first_lines(first)
    second = preview("hang")
    assert first.status == "cancelled" and first.proc.poll() is not None and not Path(first.work).exists()
    said_its_first_lines(second)
    assert "LOCK TAKEN" not in second.log_tail and peekruns.get("p") is second
    peekruns.cancel("p")
    settle(second)
    assert lock_is_free()


def test_overlapping_starts_of_one_product(preview):
    started = []
    threads = [threading.Thread(target=lambda: started.append(preview("hang"))) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    live = [job for job in started if job.proc.poll() is None]
    assert live == [peekruns.get("p")]
    assert all(job.status == "cancelled" for job in started if job is not live[0])
    # The children and all they started are gone before the next begins: none still holds the product's cache.
    said_its_first_lines(live[0])
    assert "LOCK TAKEN" not in live[0].log_tail
    peekruns.cancel("p")
    settle(live[0])


def test_command_line(preview):
    job = preview("empty", images=30, n=20, background_prompt="  \t ")
    settle(job)
    args = job.proc.args
    assert args[0] == sys.executable and args[1] == str(peekruns._SCRIPT)
    assert args[2::2][:7] == ["--good_dir", "--prompt", "--out_dir", "--n", "--box_threshold", "--max_hyper",
                              "--no_sam"]
    assert args[5] == "screw" and args[9:] == ["20", "--box_threshold", "0.25", "--max_hyper", "3.5", "--no_sam",
                                               "true"]
    assert job.total == 0  # a finished job shows 0 of 0
    assert job.log_tail[0].endswith(" 30")
    other = preview("silent", product="q", images=5, background_prompt=" rust ", no_sam=False, reuse_features=True)
    assert other.total == 5
    peekruns.cancel("q")
    settle(other)
    assert other.proc.args[-5:] == ["--no_sam", "false", "--background_prompt", "rust", "--reuse_features"]


def test_images_bound_the_total(preview):
    job = preview("silent", images=0)
    assert job.total == 0 and os.listdir(Path(job.work) / "good") == []
    peekruns.cancel("p")
    settle(job)
    job = preview("silent", images=30)
    assert job.total == 20 and sorted(os.listdir(Path(job.work) / "good")) == [f"{i:03d}.png" for i in range(30)]
    peekruns.cancel("p")
    settle(job)


def test_a_launch_that_fails_leaves_nothing(preview, monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "executable", str(tmp_path / "no-python"))
    with pytest.raises(FileNotFoundError):
        preview()
    assert peekruns.get("p") is None and work_folders() == []


def test_child_environment(monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "64")
    env = peekruns._env()
    assert {k: env[k] for k in ("PYTHONUTF8", "PYTHONIOENCODING", "TQDM_DISABLE", "OMP_NUM_THREADS",
                                "MKL_NUM_THREADS")} == {"PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8",
                                                        "TQDM_DISABLE": "1", "OMP_NUM_THREADS": "8",
                                                        "MKL_NUM_THREADS": "8"}
    assert env["OXBEL_DUDUZ_TRAIN_DATA"] == str(paths.train_cache_dir("duduz"))


def test_the_shipped_preview_script():
    script = Path(peekruns.__file__).resolve().parent / "_train" / "logic" / "preview_segmentation"
    assert peekruns._SCRIPT == script and script.is_file() and peekruns._LOGIC_DIR.is_dir()
    job = peekruns.start("shipped", [np.zeros((4, 4, 3), np.uint8)], "screw")
    settle(job)
    assert job.status == "error" and job.error.startswith("미리보기 실패:\n")
    assert any("segment_anything" in line for line in job.log_tail)
    # No install is advised that could make a preview here (the detector is in no extra of this build).
    assert job.log_tail[-1] == "[PREVIEW] this build has no segmentation pipeline; nothing was previewed"
    assert not any("pip install" in line for line in job.log_tail)


def test_children_end_with_the_server(hanging_child):
    hanging_child.server_exits(f"""
        from oxbel.inspection.modules.duduz import peekruns
        peekruns._SCRIPT = Path({str(hanging_child.script)!r})
        peekruns.start("p", [], "screw")
    """, "a preview child")
