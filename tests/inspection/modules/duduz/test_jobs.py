"""duduz training jobs: record and registry, progress protocol, launch and supervision, preflight."""

import fcntl
import json
import logging
import os
import subprocess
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
from oxbel.inspection.modules.duduz import jobs
from oxbel.inspection.modules.duduz.jobs import TrainJob

from ....conftest import wait_for

TAG = "[DUDUZ-TRAIN]"
CANCELLED = "사용자에 의해 중단됨"


@pytest.fixture(autouse=True)
def registry(monkeypatch, tmp_path):
    """Every test starts with an empty registry and a temporary folder of its own."""
    monkeypatch.setattr(jobs, "_JOBS", {})
    monkeypatch.setattr(jobs, "_BY_PRODUCT", {})
    (tmp_path / "tmp").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))


@pytest.fixture
def clock(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    return now


def settle(job, timeout=30):
    """Waits until the job's thread has finished its last step."""
    for thread in threading.enumerate():
        if thread.name == f"duduz-train-{job.job_id}":
            thread.join(timeout)
            assert not thread.is_alive()
    assert job.status != "running" and job.ended_at is not None


# ---------------------------------------------------------------- the record

def test_new_record():
    a, b = TrainJob("a1", "p"), TrainJob(job_id="b2", product_id="q")
    assert (a.module, a.status, a.stage, a.progress, a.message, a.last_step) == ("duduz", "running", "BEGIN", 0.0, "", 0)
    assert [a.error, a.ended_at, a.eta_sec, a._proc, a._salad_anchor] == [None] * 5
    assert a.log_tail == [] and a.log_tail is not b.log_tail and a.eval_history is not b.eval_history
    assert abs(a.started_at - time.time()) < 5


@pytest.mark.parametrize("fields, view", [
    ({"progress": 0.125}, {"progress": 0.125, "percent": 12}),
    ({"progress": 0.375}, {"progress": 0.375, "percent": 38}),
    ({"progress": 0.241555}, {"progress": 0.2416, "percent": 24}),
    ({"eta_sec": 59.9}, {"eta_sec": 59}),
    ({"eta_sec": None}, {"eta_sec": None}),
    ({"started_at": 900.0}, {"elapsed_sec": 100}),
    ({"started_at": 900.0, "ended_at": 950.7}, {"elapsed_sec": 50}),
    ({"log_tail": [str(i) for i in range(5)]}, {"log_tail": ["0", "1", "2", "3", "4"]}),
    ({"log_tail": [str(i) for i in range(80)]}, {"log_tail": [str(i) for i in range(68, 80)]}),
])
def test_public_view(clock, fields, view):
    got = TrainJob("j", "p", **fields).public()
    assert list(got) == ["job_id", "product_id", "module", "status", "stage", "progress", "percent", "message",
                         "error", "salad_steps", "seg_epochs", "logic_epochs", "n_good", "n_val", "n_defect", "sigma",
                         "eta_sec", "estimated_minutes", "elapsed_sec", "log_tail", "eval_history", "stages"]
    assert {k: got[k] for k in view} == view


def ledger_path(product):
    return Path(paths.train_cache_dir("duduz")) / "_work" / product / "stages.json"


@pytest.mark.parametrize("content, stages", [
    (None, {}),
    (b"{broken", {}),
    (b'{"x": "\xff"}', {}),
    (b'[1, 2]', [1, 2]),
    ('{"struct": "done", "단계": 1}'.encode(), {"struct": "done", "단계": 1}),
])
def test_ledger_is_read_at_every_call(content, stages):
    job = TrainJob("j", "p")
    if content is not None:
        ledger_path("p").parent.mkdir(parents=True)
        ledger_path("p").write_bytes(content)
    assert job.public()["stages"] == stages
    ledger_path("p").parent.mkdir(parents=True, exist_ok=True)
    ledger_path("p").write_text('{"later": true}')
    assert job.public()["stages"] == {"later": True}


@pytest.mark.parametrize("product", ["../p", "a/p", "..", "", "p/"])
def test_ledger_of_an_unsafe_id_reads_nothing(product):
    ledger_path("p").parent.mkdir(parents=True)
    ledger_path("p").write_text('{"secret": 1}')
    assert jobs._read_ledger(product) == {}


def register(job):
    jobs._JOBS[job.job_id] = job
    jobs._BY_PRODUCT[jobs._key(job.product_id, "duduz")] = job.job_id
    return job


def test_registry_lookups():
    assert jobs._key("A", "duduz") == ("A", "duduz")
    first = register(TrainJob("1", "A"))
    second = register(TrainJob("2", "B"))
    assert jobs.get_latest("A") is first and jobs.get_latest("A", "other") is None
    assert jobs.is_running("A") and not jobs.is_running("A", "other") and not jobs.is_running("C")
    assert jobs.any_running() is first
    first.status = "done"
    assert jobs.any_running() is second and not jobs.is_running("A")
    newer = register(TrainJob("3", "A"))
    assert jobs.get_latest("A") is newer and set(jobs._JOBS) == {"1", "2", "3"}


def test_cancel_without_a_child(clock):
    job = register(TrainJob("1", "A"))
    assert jobs.cancel("A") is True
    assert (job.status, job.error, job.ended_at, job.stage) == ("error", CANCELLED, 1000.0, "BEGIN")
    assert jobs.cancel("A") is False and jobs.cancel("nobody") is False
    done = register(TrainJob("2", "B", status="done"))
    assert jobs.cancel("B") is False and done.error is None


# ------------------------------------------------------- progress protocol

SEQUENCE = [
    # line, time, (stage, message, progress, eta, anchor, last_step, evaluations)
    ("loss=0.31", 0, ("BEGIN", "", 0.0, None, None, 0, 0)),
    ("   \t", 0, ("BEGIN", "", 0.0, None, None, 0, 0)),
    (f"{TAG} BEGIN: start", 0, ("BEGIN", "start", 0.01, None, None, 0, 0)),
    (f"{TAG} struct: step 0/20000", 0, ("struct", "step 0/20000", 0.239, None, None, 0, 0)),
    (f"{TAG} struct: step 100/20000 loss 0.1", 1000.0,
     ("struct", "step 100/20000 loss 0.1", 0.241555, None, (1000.0, 100), 100, 0)),
    (f"{TAG} struct: step 600/20000", 1100.0, ("struct", "step 600/20000", 0.25433, 4480.0, (1000.0, 100), 600, 0)),
    (f"{TAG} struct: Intermediate image auc: 97.53 img 96.10 maha 95.02", 1100.0,
     ("struct", "step 600/20000", 0.25433, 4480.0, (1000.0, 100), 600, 1)),
    (f"{TAG} struct: Intermediate image auc: 97.53", 1100.0,
     ("struct", "step 600/20000", 0.25433, 4480.0, (1000.0, 100), 600, 2)),
    (f"{TAG} logic: all 97.1, img 96.0, maha 95.5", 1100.0,
     ("logic", "step 600/20000", 0.25433, 4480.0, (1000.0, 100), 600, 3)),
    (f"{TAG} logic: start", 1100.0, ("logic", "start", 0.75, 4480.0, (1000.0, 100), 600, 3)),
    (f"{TAG} struct: step 601/20000", 1200.0,
     ("struct", "step 601/20000", 0.75, 19399 / (501 / 200.0) + 600.0, (1000.0, 100), 601, 3)),
    (f"{TAG} extra: start", 1200.0, ("extra", "start", 0.75, 19399 / (501 / 200.0) + 600.0, (1000.0, 100), 601, 3)),
    (f"{TAG} assemble: writing bundle", 1200.0, ("assemble", "writing bundle", 0.93 + 0.4 * (0.98 - 0.93), 60.0,
                                                  (1000.0, 100), 601, 3)),
    (f"12:00:01 {TAG} logic : done", 1200.0, ("logic", "done", 0.93 + 0.4 * (0.98 - 0.93), 60.0, (1000.0, 100), 601, 3)),
    (f"{TAG} DONE: done\r\n", 1200.0, ("DONE", "done", 1.0, 0.0, (1000.0, 100), 601, 3)),
]


def test_progress_protocol(clock):
    job = TrainJob("j", "p")
    for line, at, expected in SEQUENCE:
        clock[0] = at
        jobs._parse_line(job, line + "\n")
        got = (job.stage, job.message, job.progress, job.eta_sec, job._salad_anchor, job.last_step,
               len(job.eval_history))
        assert got == expected, line
    assert job.eval_history[:3] == [
        {"step": 600, "auroc": 0.9753, "structural": 0.961, "mahalanobis": 0.9502},
        {"step": 600, "auroc": 0.9753, "structural": None, "mahalanobis": None},
        {"step": 600, "auroc": 0.971, "structural": 0.96, "mahalanobis": 0.955},
    ]
    assert job.log_tail[0] == "loss=0.31" and len(job.log_tail) == len(SEQUENCE) - 1


@pytest.mark.parametrize("line, stage, progress", [
    (f"{TAG} BEGIN", "BEGIN", 0.014),                       # no colon: the whole body is the stage
    (f"{TAG} struct: warming up", "struct", 0.02 + 0.4 * (0.75 - 0.02)),
    (f"{TAG} struct: skip masks", "struct", 0.75),
    (f"{TAG} logic: starting", "logic", 0.75),
    (f"{TAG} Logic: done", "Logic", 0.0),                    # stage keys are exact
    (f"{TAG} struct: step 5/0", "struct", 0.02 + 0.3 * 0.73),  # a total of 0 counts as no progress
])
def test_progress_bands(line, stage, progress):
    job = TrainJob("j", "p")
    jobs._parse_line(job, line)
    assert (job.stage, job.progress) == (stage, pytest.approx(progress, abs=1e-15))


def test_caps_and_a_malformed_score():
    job = TrainJob("j", "p")
    for i in range(81):
        jobs._parse_line(job, f"line {i}")
    assert len(job.log_tail) == 80 and job.log_tail[0] == "line 1"
    for i in range(21):
        jobs._parse_line(job, f"{TAG} struct: Intermediate image auc: {i}.5")
    assert len(job.eval_history) == 20 and job.eval_history[0]["auroc"] == 0.015
    history = job.eval_history
    with pytest.raises(ValueError):
        jobs._parse_line(job, f"{TAG} logic: Intermediate image auc: 1.2.3")
    assert job.log_tail[-1].endswith("1.2.3") and job.stage == "logic" and job.eval_history == history


# ---------------------------------------------------------------- estimate

@pytest.mark.parametrize("n, steps, minutes", [(0, 20000, 114), (75, 20000, 114), (225, 20000, 116),
                                               (300, 20000, 116), (50, 10000, 64), (100, 5000, 40)])
def test_estimate(n, steps, minutes):
    assert jobs.estimate_minutes(n, salad_steps=steps) == minutes


# --------------------------------------------------------------- preflight

def fake_torch(free=24000 << 20, total=24576 << 20, available=True, broken=None):
    cuda = types.SimpleNamespace(is_available=lambda: available, mem_get_info=lambda: (free, total),
                                 get_device_name=lambda index: f"Fake GPU {index}")
    return types.SimpleNamespace(cuda=cuda)


@pytest.fixture
def packages(tmp_path, monkeypatch):
    """Empty stand-ins for the packages of the training child, found but never imported."""
    folder = tmp_path / "site"
    for name, _ in jobs._TRAIN_IMPORTS:
        (folder / name).mkdir(parents=True)
        (folder / name / "__init__.py").write_text("raise RuntimeError('imported')\n")
    monkeypatch.syspath_prepend(str(folder))
    monkeypatch.setitem(sys.modules, "torch", fake_torch())
    return folder


def context(engine):
    return types.SimpleNamespace(get_context=lambda: types.SimpleNamespace(engine=engine))


def test_preflight_passes(packages, monkeypatch):
    monkeypatch.setitem(sys.modules, "oxbel.deps", context(None))
    result = jobs.preflight("p")
    assert list(result) == ["gpu", "vram_free_mb", "vram_total_mb", "disk_free"]
    assert result["gpu"] == "Fake GPU 0" and (result["vram_free_mb"], result["vram_total_mb"]) == (24000, 24576)
    assert not any(name in sys.modules for name, _ in jobs._TRAIN_IMPORTS)


class Engine:
    def __init__(self, running):
        self.running = running

    def is_running(self):
        if isinstance(self.running, Exception):
            raise self.running
        return self.running


@pytest.mark.parametrize("deps, outcome", [
    (context(Engine(True)), "a run is active - stop it before training. Training needs the GPU and would slow down "
                            "the inspection that is running."),
    (context(Engine(RuntimeError("engine broke"))), "engine broke"),
    (context(Engine(False)), None),
    (context(Engine(KeyError("x"))), None),                 # any other failure: the check passes
    (types.SimpleNamespace(), None),                         # no get_context
    (None, None),                                            # the module cannot be loaded
])
def test_preflight_active_run(packages, monkeypatch, deps, outcome):
    monkeypatch.setitem(sys.modules, "oxbel.deps", deps)
    if outcome is None:
        jobs.preflight("p")
        return
    with pytest.raises(RuntimeError) as caught:
        jobs.preflight("p")
    assert str(caught.value) == outcome


def test_preflight_missing_packages(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    monkeypatch.setattr("importlib.util.find_spec", lambda name: None if name in ("timm", "einops") else object())
    with pytest.raises(RuntimeError) as caught:
        jobs.preflight("p")
    assert str(caught.value) == ('duduz training needs these Python packages: timm, einops\n'
                                 '        pip install "oxbel[train]"')
    monkeypatch.setattr("importlib.util.find_spec", lambda name: None)
    with pytest.raises(RuntimeError) as caught:
        jobs.preflight("p")
    names = ", ".join(name for name, _ in jobs._TRAIN_IMPORTS)
    assert str(caught.value).split("\n") == [f"duduz training needs these Python packages: {names}",
                                             '        pip install "oxbel[train]"']


def test_preflight_without_torch(packages, monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    with pytest.raises(RuntimeError) as caught:
        jobs.preflight("p")
    assert str(caught.value).startswith("PyTorch is not installed. Install a CUDA build from https://")
    assert str(caught.value).endswith(', then: pip install "oxbel[train]"')
    assert isinstance(caught.value.__cause__, ImportError)


@pytest.mark.parametrize("torch, message", [
    (fake_torch(available=False), "no usable GPU. duduz training needs one - on the CPU this would take days instead "
                                  "of about two hours. Inspection still works without a GPU."),
    (fake_torch(free=11800 << 20), None),
    (fake_torch(free=(11800 << 20) - 1, total=24564 << 20),
     "not enough free VRAM: 11799MB free of 24564MB, about 11800MB needed.\n"
     "        Measured on a 24GB card: the logical stage holds ~11.5GB for 14 minutes.\n"
     "        Close whatever else is using the GPU and try again."),
])
def test_preflight_gpu(packages, monkeypatch, torch, message):
    monkeypatch.setitem(sys.modules, "torch", torch)
    if message is None:
        assert jobs.preflight("p")["vram_free_mb"] == 11800
        return
    with pytest.raises(RuntimeError) as caught:
        jobs.preflight("p")
    assert str(caught.value) == message


@pytest.mark.parametrize("free, refused", [(3 << 30, False), ((3 << 30) - 1, True)])
def test_preflight_disk(packages, monkeypatch, home, free, refused):
    seen = []

    def usage(path):
        seen.append(Path(path))
        return types.SimpleNamespace(total=1 << 40, used=0, free=free)

    monkeypatch.setattr("shutil.disk_usage", usage)
    cache = Path(paths.train_cache_dir("duduz"))
    ancestor = cache.parent.parent  # the artefact root's parent exists; nothing below it yet
    ancestor.mkdir(parents=True, exist_ok=True)
    if not refused:
        assert jobs.preflight("p")["disk_free"] == free
    else:
        with pytest.raises(RuntimeError) as caught:
            jobs.preflight("p")
        assert str(caught.value) == (f"not enough disk space at {ancestor}: 3.0GB free, about 3GB needed (training "
                                     "cache ~1.1GB plus the bundle, with room to work).")
    assert seen == [ancestor]


def test_preflight_without_a_disk_answer(packages, monkeypatch):
    def usage(path):
        raise PermissionError(13, "denied", str(path))

    monkeypatch.setattr("shutil.disk_usage", usage)
    assert "disk_free" not in jobs.preflight("p")


# ---------------------------------------------------------------- launch

CHILD = """\
import argparse, json, os, subprocess, sys, time
p = argparse.ArgumentParser()
for name in ("--category", "--good_dir", "--out_dir", "--train_data_dir", "--val_dir"):
    p.add_argument(name, default="")
a, _ = p.parse_known_args()
print("[DUDUZ-TRAIN] BEGIN: start", flush=True)
"""


@pytest.fixture
def launch(tmp_path, monkeypatch):
    """start() with a child script written by the test and everything it needs present."""
    monkeypatch.setattr(jobs, "preflight", lambda product_id: {})
    assets = {}
    for name in ("sam", "teacher.pth", "imagenet"):
        (tmp_path / name).mkdir()
        assets[name] = str(tmp_path / name)
    out = tmp_path / "out"

    def run(body="", product="p", n=16, **options):
        entry = tmp_path / f"entry-{len(list(tmp_path.glob('entry-*')))}.py"
        entry.write_text(CHILD + textwrap.dedent(body))
        monkeypatch.setattr(jobs, "_TRAIN_ENTRY", entry)
        images = [np.full((8, 8, 3), i, np.uint8) for i in range(n)]
        options = {"pretrained_dir": assets["sam"], "teacher_weights": assets["teacher.pth"],
                   "imagenet_path": assets["imagenet"], **options}
        return jobs.start(product, images, str(out), str(tmp_path / "models"), **options)

    run.out = out
    return run


def test_a_training_that_succeeds(launch, tmp_path):
    # The child finishes only once the test has seen the job running: a loaded machine may otherwise let the
    # whole training end before start() has returned to the test.
    go = tmp_path / "go"
    job = launch(f"""
        while not os.path.exists({str(go)!r}):
            time.sleep(0.01)
    """ + """
        work = os.path.join(a.train_data_dir, "_work", a.category)
        os.makedirs(work, exist_ok=True)
        json.dump({"struct": "done"}, open(os.path.join(work, "stages.json"), "w"))
        os.makedirs(a.out_dir, exist_ok=True)
        open(os.path.join(a.out_dir, "duduz_meta.json"), "w").write("{}")
        print("[DUDUZ-TRAIN] struct: step 10/10", flush=True)
        print(sorted(os.listdir(a.good_dir))[:2], len(os.listdir(a.good_dir)), flush=True)
    """)
    assert job.status == "running" and jobs.get_latest("p") is job and len(job.job_id) == 12
    go.touch()
    settle(job)
    assert (job.status, job.stage, job.message, job.progress, job.error) == ("done", "DONE", "완료", 1.0, None)
    assert "['0000.png', '0001.png'] 16" in job.log_tail
    assert (launch.out / "duduz_meta.json").exists()
    assert job.public()["stages"] == {"struct": "done"}
    good_dir = job._proc.args[5]
    assert not os.path.exists(good_dir)


def test_a_training_that_fails(launch, caplog):
    job = launch("""
        for i in range(40):
            print(f"line {i}", flush=True)
        sys.exit(3)
    """)
    with caplog.at_level(logging.ERROR, "oxbel.duduz.jobs"):
        settle(job)
    tail = "\n".join(job.log_tail[-15:])
    assert job.error == "duduz_train_entry 종료코드 3. 마지막 로그:\n" + tail and tail.endswith("line 39")
    assert job.status == "error" and caplog.records[-1].exc_info is not None


def test_an_interpreter_that_cannot_start(launch, monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "executable", str(tmp_path / "no-python"))
    job = launch()
    settle(job)
    assert job.status == "error" and "no-python" in job.error
    assert good_folders() == []


def test_supervision_failure_ends_the_whole_child(launch, tmp_path):
    lock_file = tmp_path / "held"
    lock_file.touch()
    job = launch(f"""
        grandchild = subprocess.Popen([sys.executable, "-c",
            "import fcntl, time; f = open({str(lock_file)!r}); fcntl.flock(f, fcntl.LOCK_EX); print('locked', flush=True); time.sleep(600)"],
            stdout=subprocess.PIPE, text=True)
        print(grandchild.stdout.readline().strip(), flush=True)
        print("[DUDUZ-TRAIN] struct: Intermediate image auc: 1.2.3", flush=True)
        time.sleep(600)
    """)
    settle(job)
    assert job.status == "error" and "1.2.3" in job.error
    # The kill is delivered at once but the grandchild ends, and drops its
    # lock, a moment later: wait for that, within a bound.
    deadline = time.monotonic() + 10
    with open(lock_file) as f:
        while True:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                assert time.monotonic() < deadline, "the grandchild outlived its job"
                time.sleep(0.05)


def test_cancel_mid_run(launch, caplog, clock):
    job = launch("""
        print("[DUDUZ-TRAIN] struct: step 1/10", flush=True)
        time.sleep(600)
    """)
    wait_for(lambda: job._proc is not None and job.log_tail[1:], "the child's first line")
    with caplog.at_level(logging.ERROR, "oxbel.duduz.jobs"):
        clock[0] = 5000.0
        assert jobs.cancel("p") is True
        assert (job.status, job.error, job.ended_at) == ("error", CANCELLED, 5000.0)
        clock[0] = 6000.0
        settle(job)
    assert job.ended_at == 6000.0 and job.error == CANCELLED and caplog.records == []
    assert not os.path.exists(job._proc.args[5])


def test_cancel_racing_the_end(launch):
    for round_ in range(30):
        job = launch("sys.exit(0)\n", product=f"race{round_}")
        time.sleep(0.005 * (round_ % 15))
        cancelled = jobs.cancel(f"race{round_}")
        settle(job)
        if cancelled:
            assert (job.status, job.error) == ("error", CANCELLED)
        else:
            assert (job.status, job.error) == ("done", None)


def test_refusal_order(launch, tmp_path, monkeypatch):
    missing = str(tmp_path / "missing")
    monkeypatch.setattr(jobs, "_TRAIN_ENTRY", tmp_path / "no-entry")
    with pytest.raises(RuntimeError, match="^training entry point not found: .*no-entry$"):
        jobs.start("p", [], "o", "m", pretrained_dir=missing, teacher_weights=missing, imagenet_path=missing)
    with pytest.raises(ValueError, match=r"^SAM directory path does not exist: .*missing$"):
        launch(pretrained_dir=missing, imagenet_path=missing)
    with pytest.raises(ValueError, match=r"^ImageNet penalty set path does not exist: "):
        launch(imagenet_path=missing)

    def busy(product_id):
        raise RuntimeError("a run is active")

    monkeypatch.setattr(jobs, "preflight", busy)
    with pytest.raises(RuntimeError, match="a run is active"):
        launch(n=10)
    monkeypatch.setattr(jobs, "preflight", lambda product_id: {})
    with pytest.raises(ValueError, match=r"^duduz training needs at least 16 good samples \(50\+ recommended\)\.$"):
        launch(n=15)
    for val in ([], [np.zeros((8, 8, 3), np.uint8)] * 2):
        with pytest.raises(ValueError, match=r"^at least 3 validation samples are required \(10\+ recommended\)\.$"):
            launch(val_images=val)
    assert jobs._JOBS == {}
    with pytest.raises(ValueError, match="invalid product id for training: '../p'"):
        launch(product="../p")


def good_folders():
    return sorted(Path(tempfile.gettempdir()).glob("duduz_good_*"))


def test_a_running_product_is_refused(launch):
    before = good_folders()
    job = launch("time.sleep(600)\n")
    with pytest.raises(ValueError, match=r"^training is already running \(product p\)\.$"):
        launch()
    assert len(good_folders()) == len(before) + 1  # the refused start left no images behind
    jobs.cancel("p")
    settle(job)
    again = launch("sys.exit(0)\n")
    assert jobs.get_latest("p") is again and len(jobs._JOBS) == 2
    settle(again)


def test_command_line(launch, tmp_path):
    job = launch("sys.exit(0)\n")
    settle(job)
    args = job._proc.args
    assert len(args) == 33 and args[0] == sys.executable and args[1] == str(jobs._TRAIN_ENTRY)
    assert args[2::2][:15] == ["--category", "--good_dir", "--out_dir", "--models_dir", "--train_data_dir",
                               "--pretrained_dir", "--teacher_weights", "--imagenet_path", "--salad_steps",
                               "--seg_epochs", "--logic_epochs", "--sigma", "--box_threshold", "--max_hyper",
                               "--no_sam"]
    assert args[3] == "p" and args[11] == str(paths.train_cache_dir("duduz"))
    assert args[19:] == ["20000", "--seg_epochs", "10", "--logic_epochs", "40", "--sigma", "1.0", "--box_threshold",
                         "0.25", "--max_hyper", "3.5", "--no_sam", "true", "--amp"]
    assert (job.n_good, job.n_val, job.n_defect, job.estimated_minutes) == (16, 0, 0, 114)

    full = launch("sys.exit(0)\n", product="q", val_images=[np.zeros((8, 8, 3), np.uint8)] * 3,
                  defect_images=[np.zeros((8, 8), np.uint8)], prompt_override="scratch",
                  background_prompt="  ", roi={"x": 1, "이름": "영역"}, skip_existing=True, force_stage="logic",
                  no_sam=False, amp=False, salad_steps=5000, sigma=2)
    settle(full)
    tail = full._proc.args[31:]
    assert tail[0] == "false" and [t for t in tail if t.startswith("--")] == [
        "--val_dir", "--defect_dir", "--prompt_override", "--background_prompt", "--roi_json", "--skip_existing",
        "--force_stage"]
    assert tail[tail.index("--roi_json") + 1] == '{"x": 1, "이름": "영역"}'
    assert tail[tail.index("--background_prompt") + 1] == "  " and tail[-1] == "logic"
    assert (full.n_val, full.n_defect, full.sigma) == (3, 1, 2)
    empty = launch("sys.exit(0)\n", product="r", defect_images=[], roi={})
    settle(empty)
    assert "--defect_dir" not in empty._proc.args and "--roi_json" not in empty._proc.args


def test_child_environment(monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "64")
    monkeypatch.setenv("KEEP_ME", "1")
    env = jobs._subprocess_env()
    assert env["KEEP_ME"] == "1" and env["OMP_NUM_THREADS"] == "8"
    assert {k: env[k] for k in ("PYTHONUTF8", "PYTHONIOENCODING", "TQDM_DISABLE", "LOKY_MAX_CPU_COUNT")} == {
        "PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8", "TQDM_DISABLE": "1", "LOKY_MAX_CPU_COUNT": "8"}
    from oxbel import config
    assert env["OXBEL_DUDUZ_CKPT"] == config.duduz_train_assets()["logic_ckpt_dir"]
    assert os.environ["OMP_NUM_THREADS"] == "64"


def test_images_are_written_or_refused(monkeypatch):
    images = [np.full((8, 8), i, np.uint8) for i in range(12)]
    folder = jobs._write_good_images(images)
    assert sorted(os.listdir(folder)) == [f"{i:04d}.png" for i in range(12)]
    import cv2
    assert np.array_equal(cv2.imread(os.path.join(folder, "0011.png"), cv2.IMREAD_GRAYSCALE), images[11])
    real = cv2.imwrite
    monkeypatch.setattr(cv2, "imwrite", lambda path, image: False if path.endswith("0001.png") else real(path, image))
    before = good_folders()
    with pytest.raises(RuntimeError, match=r"could not write training image 1 to .*duduz_good_"):
        jobs._write_good_images(images)
    assert good_folders() == before


def test_a_start_that_cannot_launch_settles_its_job(launch, monkeypatch):
    def broken(module, root=None):
        raise OSError("configuration unreadable")

    before = good_folders()
    monkeypatch.setattr(paths, "train_cache_dir", broken)
    with pytest.raises(OSError, match="configuration unreadable"):
        launch()
    job = jobs.get_latest("p")
    assert (job.status, job.error) == ("error", "configuration unreadable") and job.ended_at is not None
    assert good_folders() == before and not jobs.is_running("p")


def test_the_shipped_entry_script(launch, monkeypatch, tmp_path):
    entry = Path(jobs.__file__).resolve().parent / "_train" / "duduz_train_entry"
    assert jobs._TRAIN_ENTRY == entry and entry.is_file()
    launch("sys.exit(0)\n")  # only to set up the assets; the shipped script runs next
    monkeypatch.setattr(jobs, "_TRAIN_ENTRY", entry)
    monkeypatch.setitem(sys.modules, "torch", None)
    job = jobs.start("shipped", [np.zeros((8, 8, 3), np.uint8)] * 16, str(tmp_path / "o"), str(tmp_path / "m"),
                     pretrained_dir=str(tmp_path / "sam"), teacher_weights=str(tmp_path / "teacher.pth"),
                     imagenet_path=str(tmp_path / "imagenet"))
    settle(job)
    assert job.status == "error" and job.error.startswith("duduz_train_entry 종료코드 2. 마지막 로그:\n")
    assert any("missing OXBEL_DUDUZ_CKPT" in line for line in job.log_tail)
    done = subprocess.run([sys.executable, str(entry), "--category", "p", "--good_dir", "g", "--out_dir", "o",
                           "--models_dir", "m", "--train_data_dir", "t", "--pretrained_dir", "/no/sam",
                           "--teacher_weights", "/no/teacher", "--imagenet_path", str(tmp_path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert "[DUDUZ-TRAIN] BEGIN: missing --pretrained_dir: /no/sam" in done.stdout.splitlines()
    assert "[DUDUZ-TRAIN] BEGIN: missing --teacher_weights: /no/teacher" in done.stdout.splitlines()
    assert "--imagenet_path" not in done.stdout
    # What is missing is named, and that nothing would train here: no install is advised that could make it.
    assert done.stdout.splitlines()[-1] == "[DUDUZ-TRAIN] BEGIN: this build has no training pipeline; nothing was trained"
    assert "pip install" not in done.stdout


# A job thread that has started its child but not yet recorded it when the server exits (on a loaded machine
# the thread may wait that long for its turn): stood for by a start of the child that returns late.
LATE_RECORD = """
        import subprocess
        class Late(subprocess.Popen):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                time.sleep(1)
        subprocess.Popen = Late
"""


@pytest.mark.parametrize("recorded", ["at once", "late"])
def test_children_end_with_the_server(hanging_child, recorded):
    here = str(hanging_child.folder)
    hanging_child.server_exits((LATE_RECORD if recorded == "late" else "") + f"""
        from oxbel.inspection.modules.duduz import jobs
        jobs._TRAIN_ENTRY = Path({str(hanging_child.script)!r})
        jobs.preflight = lambda product_id: {{}}
        here = {here!r}
        jobs.start("p", [__import__("numpy").zeros((8, 8), "uint8")] * 16, here, here,
                   pretrained_dir=here, teacher_weights=here, imagenet_path=here)
    """, "a training child")
