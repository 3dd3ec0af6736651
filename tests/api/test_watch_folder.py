"""A line fed by a watch folder, through a real `oxbel serve`: the line's vision PC writes one picture per part
under a temporary name and renames it into the folder. Every picture must end as exactly one result that names
it: none lost in a burst, a stop or a kill, none inspected twice, none paired with another part's trigger."""

import collections
import contextlib
import os
import shutil
import signal
import subprocess
import textwrap
import threading
import time
from pathlib import Path

import cv2
import numpy as np
import pytest

from ..conftest import SRC, coarse_file_system, fill, small_file_system
from .conftest import part, png_b64, wait_for, write_site
from .test_line import records, status


def drop(folder, name: str, data: bytes) -> None:
    """As a plant writes: the whole picture under a temporary name, then one rename."""
    temporary = folder / f"{name}.tmp"
    temporary.write_bytes(data)
    temporary.rename(folder / name)


TAUGHT = range(10, 16)


def picture(n: int, defect: bool = False) -> bytes:
    """A taught good part, or the same part with a gouge: the verdict tells which picture was inspected."""
    return cv2.imencode(".png", part(TAUGHT[n % len(TAUGHT)], defect))[1].tobytes()


def hotdir_site(tmp_path, trigger="hardware", runtime=None, site=None, **camera):
    inbox = tmp_path / "inbox"
    inbox.mkdir(exist_ok=True)
    params = {"path": str(inbox), "ready_policy": "none", "poll_ms": 20, "max_decode_retries": 2, **camera}
    io = {"camera": {"driver": "hotdir", "params": params}, "trigger": {"source": trigger},
          "sinks": [{"type": "textdrain"}]}
    return write_site(tmp_path, io, runtime, **(site or {})), inbox


def watched(tmp_path, hook: str, **env) -> dict:
    """The environment of a server that runs `hook` (Python that adds an audit hook) as it starts: the test's
    window on a moment inside the server, such as a picture being read or put away."""
    folder = tmp_path / "hook"
    folder.mkdir(exist_ok=True)
    (folder / "sitecustomize.py").write_text(textwrap.dedent(hook), encoding="utf-8")
    return {"PYTHONPATH": os.pathsep.join([str(folder), SRC]), **env}


# Leaves a mark in OXBEL_TEST_READS each time the server opens a picture of the watch folder: <name>.<n>.
READS = """
    import os, sys

    _marks, _busy = os.environ["OXBEL_TEST_READS"], [False]

    def _mark(event, args):
        if event != "open" or _busy[0] or not isinstance(args[0], str) or not args[0].endswith(".png"):
            return
        if os.path.basename(os.path.dirname(args[0])) != "inbox":
            return
        _busy[0] = True
        try:
            name, n = os.path.basename(args[0]), 1
            while os.path.exists(os.path.join(_marks, f"{name}.{n}")):
                n += 1
            open(os.path.join(_marks, f"{name}.{n}"), "w").close()
        finally:
            _busy[0] = False

    sys.addaudithook(_mark)
"""


def reading(tmp_path) -> tuple:
    """(server environment, marks folder) for a server whose reads of pictures the test can wait for."""
    marks = tmp_path / "reads"
    marks.mkdir()
    return watched(tmp_path, READS, OXBEL_TEST_READS=str(marks)), marks


def teach(server) -> None:
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    goods = [png_b64(part(seed)) for seed in TAUGHT]
    assert server.request("POST", "/api/products/p1/teach", {"images": goods})[0] == 200


def start(server) -> dict:
    answer, body = server.request("POST", "/api/runtime/start", {"product_id": "p1"})
    assert answer == 200, body
    return body


def logged(tmp_path) -> list:
    try:
        return records(tmp_path)
    except FileNotFoundError:
        return []


def sources(tmp_path) -> list:
    return [r["details"]["frame"]["source_file"] for r in logged(tmp_path)]


def pictures_in(folder) -> list:
    return sorted(p.name for p in folder.iterdir() if p.suffix == ".png")


def all_put_away(inbox, names: list, what: str) -> None:
    """Waits for exactly `names` in the processed folder; the watch folder then holds none of them. A picture is
    renamed in place before it moves, so an empty watch folder alone does not say its pictures arrived."""
    wait_for(lambda: pictures_in(inbox / "_processed") == names, what)
    assert pictures_in(inbox) == []


def burst(inbox, count: int, defect=lambda n: False) -> list:
    """`count` pictures renamed into the folder one after the other, as fast as the plant can; their names."""
    names = [f"{n:04d}.png" for n in range(count)]
    for n, name in enumerate(names):
        drop(inbox, name, picture(n, defect(n)))
    return names


def test_each_picture_of_a_burst_is_one_part_and_an_empty_folder_gives_none(tmp_path, serve):
    site, inbox = hotdir_site(tmp_path)
    server = serve(site)
    teach(server)
    start(server)
    names = burst(inbox, 120, defect=lambda n: n % 10 == 3)
    wait_for(lambda: len(logged(tmp_path)) >= len(names), "a result for every picture", timeout=60)
    time.sleep(0.5)  # nothing more comes from an empty folder
    results = logged(tmp_path)
    assert sorted(sources(tmp_path)) == names
    assert [r["frame_id"] for r in results] == list(range(1, len(names) + 1))
    ng = {r["details"]["frame"]["source_file"] for r in results if r["verdict"] == "NG"}
    assert ng == {name for n, name in enumerate(names) if n % 10 == 3}
    all_put_away(inbox, names, "every picture put away")
    assert status(server)["dropped"] == 0

    began = time.monotonic()
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    assert time.monotonic() - began < 5


@pytest.mark.parametrize("how", ["stop", "kill"])
def test_pictures_pending_at_a_stop_or_a_kill_are_inspected_once_by_the_next_run(tmp_path, serve, how):
    site, inbox = hotdir_site(tmp_path)
    server = serve(site)
    teach(server)
    names = burst(inbox, 100)  # waiting when the run starts: most are still there at the stop
    start(server)
    wait_for(lambda: len(logged(tmp_path)) >= 10, "the first results")
    if how == "stop":
        assert server.request("POST", "/api/runtime/stop")[0] == 200
        answered = sources(tmp_path)
        assert pictures_in(inbox)  # some were pending
        # What was not answered is still in the folder, and only that.
        assert len(set(answered)) == len(answered) and sorted(answered + pictures_in(inbox)) == names
        assert pictures_in(inbox / "_processed") == sorted(answered)
    else:
        server.process.send_signal(signal.SIGKILL)
        server.process.wait(timeout=10)
        server = serve(site)
    start(server)
    wait_for(lambda: set(sources(tmp_path)) == set(names), "every picture answered", timeout=60)
    time.sleep(0.5)
    counted = collections.Counter(sources(tmp_path))
    assert [name for name, n in counted.items() if n > 1] == []
    assert pictures_in(inbox) == []


def test_a_cut_short_picture_answers_its_own_trigger_and_leftovers_are_announced(tmp_path, serve):
    site, inbox = hotdir_site(tmp_path, trigger="software", runtime={"queue_size": 32})  # no trigger dropped
    server = serve(site)
    teach(server)
    for n in range(3):
        drop(inbox, f"old{n}.png", picture(300 + n))  # left by an earlier shift
    note = start(server).get("note", "")
    assert note.startswith("3 pictures already in the watch folder take the first triggers and are judged by "
                           "product p1: old0.png")
    names = [f"{n:04d}.png" for n in range(20)]
    for n, name in enumerate(names):
        data = picture(400 + n, defect=n in (7, 12))
        drop(inbox, name, data[: len(data) // 2] if n == 5 else data)
    for name in ["old0.png", "old1.png", "old2.png"] + names:
        assert server.request("POST", "/runtime/trigger", {"source_file": name})[0] == 200
    # And one trigger that names a picture that is not the next one.
    drop(inbox, "0020.png", picture(420))
    assert server.request("POST", "/runtime/trigger", {"source_file": "0099.png"})[0] == 200
    wait_for(lambda: len(logged(tmp_path)) == 24, "a result for every trigger", timeout=60)

    results = logged(tmp_path)
    assert sources(tmp_path) == ["old0.png", "old1.png", "old2.png"] + names + ["0020.png"]
    verdicts = [r["verdict"] for r in results[3:23]]
    assert verdicts == ["ERROR" if n == 5 else "NG" if n in (7, 12) else "OK" for n in range(20)]
    cut = results[8]["details"]["error"]
    assert cut.startswith("cannot use the picture 0005.png: cannot decode the image"), cut
    assert results[23]["verdict"] == "ERROR"
    assert results[23]["details"]["error"] == "trigger named 0099.png, picture was 0020.png"
    all_put_away(inbox, sorted(["old0.png", "old1.png", "old2.png", *names, "0020.png"]), "every picture put away")


@pytest.mark.parametrize("trigger, judged", [
    ("hardware", "are judged at once"),
    ("software", "take the first triggers and are judged"),
])
def test_a_start_warns_of_the_pictures_waiting_in_the_folder_whatever_the_trigger(tmp_path, serve, trigger, judged):
    # A changeover: pictures the last product's run left in the folder are this product's first parts.
    site, inbox = hotdir_site(tmp_path, trigger=trigger)
    server = serve(site)
    teach(server)
    for n in range(3):
        drop(inbox, f"old{n}.png", picture(n))
    answer = start(server)
    said = (f"3 pictures already in the watch folder {judged} by product p1: old0.png, old1.png, old2.png; move "
            f"another product's pictures out of the folder before a start")
    assert (answer["warning"], answer["note"]) == (said, said)


def test_a_failed_move_shows_and_never_inspects_the_picture_twice(tmp_path, serve):
    done = tmp_path / "done"  # a share's folder
    done.mkdir()
    site, inbox = hotdir_site(tmp_path, processed_dir=str(done))
    server = serve(site)
    teach(server)
    start(server)
    drop(inbox, "0000.png", picture(500))
    wait_for(lambda: (done / "0000.png").exists(), "the first picture moved")

    shutil.rmtree(done)  # the share goes away
    for n in (1, 2):
        drop(inbox, f"{n:04d}.png", picture(500 + n))
    # Status keeps the newest error, so the second picture's is the one to wait for.
    shown = wait_for(lambda: "0002.png" in ((body := status(server))["last_error"] or "") and body,
                     "the failed move in status")
    assert shown["last_error"] == (f"camera hotdir: cannot move the inspected picture 0002.png to {done}: No such "
                                   f"file or directory - it waits in the watch folder as 0002.png.inspected and is put "
                                   f"away as soon as the folder takes it, never inspected again")
    wait_for(lambda: len(logged(tmp_path)) == 3, "three results")
    assert server.request("POST", "/api/runtime/stop")[0] == 200

    # Not made anew where the share should be: the start is refused, naming the folder.
    answer, body = server.request("POST", "/api/runtime/start", {"product_id": "p1"})
    assert answer == 503 and f"processed folder not found: {done}" in body["detail"]
    assert not done.exists()
    done.mkdir()  # the share is back
    start(server)
    wait_for(lambda: pictures_in(done) == ["0001.png", "0002.png"], "the waiting pictures moved")
    time.sleep(0.5)
    assert sorted(sources(tmp_path)) == ["0000.png", "0001.png", "0002.png"]
    assert [p.name for p in inbox.iterdir() if p.is_file()] == []
    _, _, console = server.stop(signal.SIGINT)
    assert f"cannot move the inspected picture 0001.png to {done}: " in console


@pytest.fixture
def small_disk(tmp_path):
    """A processed folder on a file system of its own, 4 MB large (a small partition or a share)."""
    with small_file_system(tmp_path / "done", "4m") as folder:
        yield folder


def remount(folder, how: str) -> None:
    subprocess.run(["mount", "-o", f"remount,{how}", str(folder)], check=True)


# Puts off the camera's next try of a put-away that failed for ten minutes: only a put-away that succeeds
# can bring it on.
LONG_BACK_OFF = """
    import oxbel.io.camera.hotdir as hotdir

    hotdir._RETRY_FIRST_S = hotdir._RETRY_MAX_S = 600.0
"""


@pytest.mark.parametrize("fault, mend, trigger", [
    ("full", "room is made", "hardware"),
    ("full", "room is made while pictures wait for their triggers", "software"),
    ("read-only", "a new picture is put away", "hardware"),
])
def test_pictures_that_could_not_be_put_away_are_put_away_while_the_run_goes_on(tmp_path, small_disk, serve,
                                                                                 fault, mend, trigger):
    site, inbox = hotdir_site(tmp_path, trigger=trigger, processed_dir=str(small_disk), max_queue=1)
    server = serve(site, **(watched(tmp_path, LONG_BACK_OFF) if mend == "a new picture is put away" else {}))
    teach(server)
    start(server)
    if fault == "full":
        fill(small_disk)
    else:
        remount(small_disk, "ro")
    names = burst(inbox, 3)
    if trigger == "software":
        for _ in names:
            fire(server)
    marked = [f"{name}.inspected" for name in names]
    wait_for(lambda: sorted(p.name for p in inbox.iterdir() if p.is_file()) == marked, "the pictures waiting")
    shown = wait_for(lambda: (body := status(server))["put_aways_waiting"] == 3 and body, "three waiting in status")
    reason = "No space left on device" if fault == "full" else "Read-only file system"
    assert shown["last_error"] == (f"camera hotdir: cannot move the inspected picture 0002.png to {small_disk}: "
                                   f"{reason} - it waits in the watch folder as 0002.png.inspected and is put away "
                                   f"as soon as the folder takes it, never inspected again")

    unanswered = []
    if trigger == "software":
        # One is read and waits for its trigger, the other waits in the folder for room.
        unanswered = ["0003.png", "0004.png"]
        for n, name in enumerate(unanswered, 3):
            drop(inbox, name, picture(n))
    if fault == "full":
        (small_disk / "filler").unlink()
    else:
        remount(small_disk, "rw")
    if mend == "a new picture is put away":
        drop(inbox, "0003.png", picture(3))
        names.append("0003.png")
    wait_for(lambda: pictures_in(small_disk) == names, "every picture put away", timeout=30)
    shown = status(server)
    assert shown["put_aways_waiting"] == 0 and shown["last_error"] is None, shown  # the fault is over
    assert sorted(p.name for p in inbox.iterdir() if p.is_file()) == unanswered
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    assert sources(tmp_path) == names


def test_a_picture_whose_result_the_log_could_not_write_stays_in_the_folder(tmp_path, serve):
    site, inbox = hotdir_site(tmp_path, after="delete")
    server = serve(site)
    teach(server)
    start(server)
    drop(inbox, "0000.png", picture(0))
    wait_for(lambda: len(logged(tmp_path)) == 1 and not pictures_in(inbox), "the first picture answered")

    log = tmp_path / "art" / "products" / "p1" / "logs" / "results.jsonl"
    log.rename(log.with_name("kept.jsonl"))
    log.mkdir()  # the log cannot be written, as on a full disk
    drop(inbox, "0001.png", picture(1))
    wait_for(lambda: sum(status(server)["sink_failures"].values()) == 1, "the failed write counted")
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    assert pictures_in(inbox) == ["0001.png"]  # not deleted: it has no record anywhere

    log.rmdir()
    log.with_name("kept.jsonl").rename(log)
    start(server)
    wait_for(lambda: sources(tmp_path) == ["0000.png", "0001.png"], "the picture answered by the next run")
    wait_for(lambda: not pictures_in(inbox), "the picture put away once its result is written")


def test_a_file_whose_name_begins_with_a_dot_is_no_part(tmp_path, serve):
    # ready_policy none: a sender writes each picture under a hidden temporary name, and renames it once whole;
    # an upload under way keeps its dot until it is complete.
    site, inbox = hotdir_site(tmp_path)
    server = serve(site)
    teach(server)
    start(server)
    upload = picture(1200)
    (inbox / ".upload.png").write_bytes(upload[: len(upload) // 2])
    names = [f"p{n}.png" for n in range(3)]
    for n, name in enumerate(names):
        temporary = inbox / ".tmp.png"
        temporary.write_bytes(picture(1200 + n))
        time.sleep(0.3)  # the folder is listed several times meanwhile
        temporary.rename(inbox / name)
        wait_for(lambda: len(logged(tmp_path)) == n + 1, f"the result of {name}")
    wait_for(lambda: pictures_in(inbox / "_processed") == names, "every picture put away")
    time.sleep(0.5)
    assert sources(tmp_path) == names
    assert [p.name for p in inbox.iterdir() if p.is_file()] == [".upload.png"]


def test_a_trigger_the_camera_cannot_serve_is_refused_when_saved(tmp_path, serve):
    site, inbox = hotdir_site(tmp_path)
    server = serve(site)
    io = {"camera": {"driver": "file", "params": {"path": str(inbox)}}, "trigger": {"source": "hardware"},
          "sinks": [{"type": "textdrain"}]}
    answer, body = server.request("PUT", "/api/settings/io", {"io": io})
    assert answer == 400
    assert "HardwareTrigger: the camera Diskshot has no trigger input of its own" in body["detail"]


def fire(server, body=None) -> None:
    assert server.request("POST", "/runtime/trigger", body or {})[0] == 200


def test_a_picture_over_the_sites_pixel_bound_is_an_error_naming_it_and_the_line_goes_on(tmp_path, serve):
    site, inbox = hotdir_site(tmp_path, site={"max_image_megapixels": 1})
    server = serve(site)
    teach(server)
    start(server)
    big = np.full((1000, 1500, 3), 90, np.uint8)  # 1.5 megapixels
    drop(inbox, "0000.png", cv2.imencode(".png", big)[1].tobytes())
    for n in range(1, 4):
        drop(inbox, f"{n:04d}.png", picture(n, defect=n == 2))
    wait_for(lambda: len(logged(tmp_path)) == 4, "a result for every picture", timeout=60)
    results = logged(tmp_path)
    assert sources(tmp_path) == ["0000.png", "0001.png", "0002.png", "0003.png"]
    assert [r["verdict"] for r in results] == ["ERROR", "OK", "NG", "OK"]
    assert results[0]["details"]["error"] == ("cannot use the picture 0000.png: image of 1500 x 1000 pixels is larger "
                                              "than this site takes (1 megapixels; site.yaml: "
                                              "site.max_image_megapixels)")
    # The part's own reason, named in status too, by the word of the camera.
    shown = status(server)
    assert shown["error_counts"]["no_frame"] == 1
    assert shown["last_error"] == f"camera hotdir: {results[0]['details']['error']}"
    wait_for(lambda: pictures_in(inbox / "_processed") == ["0000.png", "0001.png", "0002.png", "0003.png"],
             "every picture put away, the refused one too")


def as_soon_as_free(target, timeout=20.0) -> None:
    """Returns within a millisecond of `target` leaving its folder, as a vision PC that always writes one name
    writes its next picture once the name is free."""
    deadline = time.monotonic() + timeout
    while target.exists():
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {target.name} to be put away")
        time.sleep(0.001)


@pytest.mark.parametrize("how", ["renamed in", "written in place"])
def test_a_name_the_sender_uses_again_is_a_new_picture_each_time(tmp_path, serve, how):
    in_place = how == "written in place"
    site, inbox = hotdir_site(tmp_path, **({"ready_policy": "stable", "stable_ms": 100} if in_place else {}))
    server = serve(site)
    teach(server)
    start(server)
    target = inbox / "cam.png"
    count = 20
    pictures = [picture(600 + n, defect=n % 3 == 0) for n in range(count)]  # ready before the line runs
    for data in pictures:
        if in_place:
            target.write_bytes(data)
        else:
            drop(inbox, "cam.png", data)
        as_soon_as_free(target)
    wait_for(lambda: len(logged(tmp_path)) == count, "a result for every picture")
    results = logged(tmp_path)
    assert sources(tmp_path) == ["cam.png"] * count
    assert [r["verdict"] for r in results] == ["NG" if n % 3 == 0 else "OK" for n in range(count)]


def test_a_picture_written_under_the_name_of_one_being_inspected_gets_its_own_result(tmp_path, serve):
    site, inbox = hotdir_site(tmp_path, trigger="software", timeout_s=10)
    env, marks = reading(tmp_path)
    server = serve(site, **env)
    teach(server)
    start(server)
    first, second = picture(700), picture(701, defect=True)
    drop(inbox, "cam.png", first)
    wait_for(lambda: (marks / "cam.png.1").exists(), "the first picture read")
    drop(inbox, "cam.png", second)  # the sender re-uses the name while the first waits for its trigger
    fire(server)
    wait_for(lambda: len(logged(tmp_path)) == 1, "the first result")
    fire(server)
    wait_for(lambda: len(logged(tmp_path)) == 2, "the second result")
    assert [r["verdict"] for r in logged(tmp_path)] == ["OK", "NG"]
    all_put_away(inbox, ["cam.png"], "the second picture put away")
    # The first was replaced by its sender; what was put away is the second, which was inspected.
    assert (inbox / "_processed" / "cam.png").read_bytes() == second


# Holds the put-away of each inspected cam.png until the test says go: <marks>/away.<n> as it begins, then a wait
# for <marks>/go.<n>.
HELD_PUT_AWAY = """
    import os, sys, time

    _marks, _count = os.environ["OXBEL_TEST_MARKS"], [0]

    def _hold(event, args):
        if event != "os.rename" or not str(args[1]).endswith("cam.png.inspected"):
            return
        _count[0] += 1
        open(os.path.join(_marks, f"away.{_count[0]}"), "w").close()
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(_marks, f"go.{_count[0]}")) and time.monotonic() < deadline:
            time.sleep(0.005)

    sys.addaudithook(_hold)
"""


def test_a_picture_its_sender_writes_over_before_its_put_away_is_said_once_and_named_in_status(tmp_path, serve):
    # The sender writes every picture as cam.png, a temporary name then a rename, at its own pace: each new
    # picture lands while the one before it waits for its put-away.
    site, inbox = hotdir_site(tmp_path)
    marks = tmp_path / "marks"
    marks.mkdir()
    server = serve(site, **watched(tmp_path, HELD_PUT_AWAY, OXBEL_TEST_MARKS=str(marks)))
    teach(server)
    start(server)
    count = 5
    pictures = [picture(1100 + n, defect=n % 2 == 1) for n in range(count)]
    drop(inbox, "cam.png", pictures[0])
    for n in range(1, count + 1):
        wait_for(lambda: (marks / f"away.{n}").exists(), f"the put-away of picture {n}")
        if n < count:
            drop(inbox, "cam.png", pictures[n])  # over the inspected one
        (marks / f"go.{n}").touch()
    all_put_away(inbox, ["cam.png"], "the last picture put away")
    assert [r["verdict"] for r in logged(tmp_path)] == ["NG" if n % 2 else "OK" for n in range(count)]
    assert (inbox / "_processed" / "cam.png").read_bytes() == pictures[-1]

    gone = ("camera hotdir: the inspected picture cam.png was written over by a new picture under its name before "
            "it could be put away (the new one is a part of its own); to keep every picture, have its sender wait "
            "until the name is free, or give each picture a name of its own")
    assert status(server)["last_error"] == gone
    # Said on the console once, however many pictures go so.
    said = [line for line in server.console() if "before it could be put away" in line]
    assert len(said) == 1 and gone in said[0], said


@pytest.mark.parametrize("named", [False, True], ids=["unnamed triggers", "named triggers"])
def test_a_late_picture_is_its_own_triggers_and_never_the_next_parts(tmp_path, serve, named):
    site, inbox = hotdir_site(tmp_path, trigger="software", runtime={"queue_size": 32}, timeout_s=1)
    env, marks = reading(tmp_path)
    server = serve(site, **env)
    teach(server)
    start(server)

    def trigger(name):
        fire(server, {"source_file": name} if named else {})

    trigger("p1.png")
    wait_for(lambda: len(logged(tmp_path)) == 1, "the first trigger's result without a picture")
    drop(inbox, "p1.png", picture(800, defect=True))  # 1.5 s after its trigger
    wait_for(lambda: (marks / "p1.png.1").exists(), "the late picture read")
    for n, defect in ((2, False), (3, True), (4, False)):
        drop(inbox, f"p{n}.png", picture(800 + n, defect))
        trigger(f"p{n}.png")
        wait_for(lambda: sum(r["frame_id"] == n for r in logged(tmp_path)) == 1, f"the result of trigger {n}")
    results = logged(tmp_path)
    by_part = {r["frame_id"]: r for r in results if r["frame_id"] != 1}
    assert [(n, by_part[n]["details"]["frame"]["source_file"], by_part[n]["verdict"]) for n in (2, 3, 4)] == [
        (2, "p2.png", "OK"), (3, "p3.png", "NG"), (4, "p4.png", "OK")]
    first = [r for r in results if r["frame_id"] == 1]
    assert [r["verdict"] for r in first] == ["ERROR", "ERROR"]
    assert first[0]["details"]["error"].startswith("no frame from the camera")
    assert first[1]["details"]["error"] == "picture p1.png came after the time-out of its trigger (frame 1): " \
                                           "not inspected"
    all_put_away(inbox, ["p1.png", "p2.png", "p3.png", "p4.png"], "every picture put away, the late one too")


def answered_in(tmp_path, n: int) -> None:
    """Waits for a result of trigger `n` in the result log."""
    wait_for(lambda: any(r["frame_id"] == n for r in logged(tmp_path)), f"the result of trigger {n}")


def late_line(tmp_path, serve, named=False, **camera):
    """A line with a software trigger and a grab that waits 1 s. Part 1 is answered; trigger 2 gets no picture
    within that time; its picture (NG) is written 1.5 s after it, trigger 3 right after that, and the picture
    of part 3 (OK) 0.2 s later. (trigger(n), answered(n))."""
    site, inbox = hotdir_site(tmp_path, trigger="software", runtime={"queue_size": 32}, timeout_s=1, **camera)
    server = serve(site)
    teach(server)
    start(server)

    def trigger(n):
        fire(server, {"source_file": f"p{n}.png"} if named else {})

    def answered(n):
        answered_in(tmp_path, n)

    drop(inbox, "p1.png", picture(1001))
    if camera.get("ready_policy") == "sentinel":
        drop(inbox, "p1.png.done", b"")
    trigger(1)
    answered(1)
    trigger(2)
    fired = time.monotonic()
    answered(2)
    time.sleep(max(0.0, fired + 1.5 - time.monotonic()))
    drop(inbox, "p2.png", picture(1002, defect=True))
    trigger(3)
    time.sleep(0.2)
    drop(inbox, "p3.png", picture(1003))
    return inbox, trigger, answered


def parts_and_late(tmp_path) -> tuple:
    """(frame, picture, verdict) of each part's own result; the errors of the late pictures' records."""
    results = logged(tmp_path)
    late = [r for r in results if "came after the time-out" in (r["details"].get("error") or "")]
    parts = [(r["frame_id"], r["details"].get("frame", {}).get("source_file"), r["verdict"]) for r in results
             if r not in late]
    return parts, [r["details"]["error"] for r in late]


def late_error(n: int) -> str:
    return f"picture p{n}.png came after the time-out of its trigger (frame {n}): not inspected"


@pytest.mark.parametrize("named", [False, True], ids=["unnamed triggers", "named triggers"])
def test_a_late_picture_written_just_before_the_next_trigger_is_still_late(tmp_path, serve, named):
    # The camera reads a picture only once its size has stayed the same for 0.3 s: the late picture is read
    # while trigger 3 already waits for its own.
    inbox, trigger, answered = late_line(tmp_path, serve, named, ready_policy="stable", stable_ms=300)
    answered(3)
    for n, defect in ((4, True), (5, False)):
        drop(inbox, f"p{n}.png", picture(1000 + n, defect))
        trigger(n)
        answered(n)
    parts, late = parts_and_late(tmp_path)
    assert parts == [(1, "p1.png", "OK"), (2, None, "ERROR"), (3, "p3.png", "OK"), (4, "p4.png", "NG"),
                     (5, "p5.png", "OK")]
    assert late == [late_error(2)]


def test_late_pictures_ready_only_after_the_next_trigger_timed_out_are_each_their_own_triggers(tmp_path, serve):
    # Their sender writes the sentinels late: trigger 3 gets no picture either, and both pictures are read
    # only after its time-out.
    inbox, trigger, answered = late_line(tmp_path, serve, ready_policy="sentinel")
    answered(3)
    for n in (2, 3):
        drop(inbox, f"p{n}.png.done", b"")
    drop(inbox, "p4.png", picture(1004, defect=True))
    drop(inbox, "p4.png.done", b"")
    trigger(4)
    answered(4)
    parts, late = parts_and_late(tmp_path)
    assert parts == [(1, "p1.png", "OK"), (2, None, "ERROR"), (3, None, "ERROR"), (4, "p4.png", "NG")]
    assert late == [late_error(2), late_error(3)]


@pytest.fixture
def coarse_inbox(request, tmp_path):
    """A watch folder on a file system of its own whose file times are coarse (the kind in `request.param`),
    as a share or a FAT stick keeps them."""
    with coarse_file_system(tmp_path / "stick", request.param) as stick:
        inbox = stick / "inbox"
        inbox.mkdir()
        assert inbox.stat().st_ctime_ns % 1_000_000_000 == 0, "the file system keeps finer times than seconds"
        yield inbox


# Leaves a mark in OXBEL_TEST_GRABS each time a grab of the watch folder camera has made its listing and begins to
# wait for a picture: grab.<n>.
GRABS = """
    import os
    from oxbel.io.camera import push

    _marks, _receive, _count = os.environ["OXBEL_TEST_GRABS"], push.PushCamera._receive, [0]

    def _marked(self, timeout_s):
        _count[0] += 1
        open(os.path.join(_marks, f"grab.{_count[0]}"), "w").close()
        return _receive(self, timeout_s)

    push.PushCamera._receive = _marked
"""


@pytest.mark.parametrize("coarse_inbox", ["ext4", "vfat"], indirect=True,
                         ids=["ext4 keeping seconds", "FAT keeping two seconds"])
def test_one_missed_picture_on_a_coarse_clock_costs_only_its_own_part(tmp_path, coarse_inbox, serve):
    # Each picture is written as soon as its trigger's grab has begun, into a folder that was quiet for 3 s: its
    # change time, rounded down to the file system's tick, lies before the grab began.
    inbox = coarse_inbox
    site, _ = hotdir_site(tmp_path, trigger="software", runtime={"queue_size": 32}, timeout_s=1, path=str(inbox))
    grabs = tmp_path / "grabs"
    grabs.mkdir()
    server = serve(site, **watched(tmp_path, GRABS, OXBEL_TEST_GRABS=str(grabs)))
    teach(server)
    start(server)

    def answered(n):
        answered_in(tmp_path, n)

    def fire_and_drop(n, defect=False):
        # Dropped once the grab is under way, not after a pause: on a loaded machine the grab can begin after
        # a picture written a fixed time after its trigger, which then came before it.
        began = len(list(grabs.iterdir()))
        fire(server)
        wait_for(lambda: len(list(grabs.iterdir())) > began, f"the grab of trigger {n}")
        drop(inbox, f"p{n}.png", picture(n, defect))

    drop(inbox, "p1.png", picture(1))
    fire(server)
    answered(1)
    fire(server)  # its picture never comes
    answered(2)
    for n, defect in ((3, False), (4, True), (5, False)):
        time.sleep(3)
        fire_and_drop(n, defect)
        answered(n)
    # A picture that does come after its trigger's time-out, just before the next trigger, is still late.
    fire(server)
    answered(6)
    drop(inbox, "p6.png", picture(6, defect=True))
    fire_and_drop(7)
    answered(7)
    parts, late = parts_and_late(tmp_path)
    assert parts == [(1, "p1.png", "OK"), (2, None, "ERROR"), (3, "p3.png", "OK"), (4, "p4.png", "NG"),
                     (5, "p5.png", "OK"), (6, None, "ERROR"), (7, "p7.png", "OK")]
    assert late == [late_error(6)]
    all_put_away(inbox, ["p1.png", "p3.png", "p4.png", "p5.png", "p6.png", "p7.png"], "every picture put away")


# Kills the server just as it puts away the first inspected picture: its result is in the log already.
KILL_AT_PUT_AWAY = """
    import os, signal, sys

    def _kill(event, args):
        if event == "os.rename" and str(args[1]).endswith(".inspected"):
            os.kill(os.getpid(), signal.SIGKILL)

    sys.addaudithook(_kill)
"""


def test_a_kill_between_the_log_and_the_put_away_leaves_one_result_per_picture(tmp_path, serve):
    site, inbox = hotdir_site(tmp_path)
    server = serve(site, **watched(tmp_path, KILL_AT_PUT_AWAY))
    teach(server)
    names = burst(inbox, 3)
    server.request("POST", "/api/runtime/start", {"product_id": "p1"})
    assert server.process.wait(timeout=60) == -signal.SIGKILL
    assert sources(tmp_path) == ["0000.png"] and pictures_in(inbox) == names

    server = serve(site)
    start(server)
    wait_for(lambda: pictures_in(inbox / "_processed") == names, "every picture put away", timeout=60)
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    assert sources(tmp_path) == names


def test_an_empty_picture_is_an_error_and_a_removed_one_is_said_to_be_removed(tmp_path, serve):
    site, inbox = hotdir_site(tmp_path, trigger="software", ready_policy="stable", stable_ms=100, timeout_s=10)
    env, marks = reading(tmp_path)
    server = serve(site, **env)
    teach(server)
    start(server)
    (inbox / "empty.png").write_bytes(b"")  # the sender made the file and never wrote into it
    fire(server)
    wait_for(lambda: len(logged(tmp_path)) == 1, "a result for the empty picture")
    assert logged(tmp_path)[0]["details"]["error"] == "cannot use the picture empty.png: the file is empty"
    # The part is counted, and its reason shown, once its record is in the log.
    said = "camera hotdir: cannot use the picture empty.png: the file is empty"
    wait_for(lambda: status(server)["last_error"] == said, "the empty picture's reason in status")
    wait_for(lambda: pictures_in(inbox / "_processed") == ["empty.png"], "the empty picture put away")

    (inbox / "gone.png").write_bytes(picture(900))
    wait_for(lambda: (marks / "gone.png.1").exists(), "the picture read")
    (inbox / "gone.png").unlink()  # its sender takes it back while it waits for its trigger
    fire(server)
    shown = wait_for(lambda: "gone.png" in ((body := status(server))["last_error"] or "") and body,
                     "the picture's fate in status")
    assert shown["last_error"] == ("camera hotdir: the inspected picture gone.png was removed from the watch "
                                   "folder before it could be put away")
    assert sources(tmp_path) == ["empty.png", "gone.png"]


def opening_a_fifo(pid: int) -> bool:
    """Whether a thread of process `pid` waits in the open of a FIFO for its other end."""
    for task in Path(f"/proc/{pid}/task").iterdir():
        with contextlib.suppress(OSError):
            if (task / "wchan").read_text() == "wait_for_partner":
                return True
    return False


@contextlib.contextmanager
def a_start_waiting_on_the_disk(tmp_path, serve):
    """A server whose start of p1 waits in its read back of the result log, whose file does not answer (a FIFO
    stands for a share or a disk that hangs): (server, the start's answer once it came, the start's thread, the
    file). The file answers when the block ends, if the server still waits for it."""
    site, _ = hotdir_site(tmp_path)
    server = serve(site)
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    logs = tmp_path / "art" / "products" / "p1" / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    hung = logs / "results.jsonl"
    os.mkfifo(hung)
    started = {}

    def start_p1():
        try:
            started["answer"] = server.request("POST", "/api/runtime/start", {"product_id": "p1"}, timeout=120)
        except OSError as exc:  # the server ended without an answer
            started["answer"] = (None, {"detail": repr(exc)})

    starter = threading.Thread(target=start_p1, daemon=True)
    starter.start()
    try:
        wait_for(lambda: opening_a_fifo(server.process.pid), "the start waiting on the result log")
        yield server, started, starter, hung
    finally:
        with contextlib.suppress(OSError):  # no reader left: the server has ended
            os.close(os.open(hung, os.O_WRONLY | os.O_NONBLOCK))  # the disk answers: the read finds no line
        starter.join(60)


def test_a_stop_during_a_start_that_waits_on_the_disk_answers_at_once_and_the_run_never_starts(tmp_path, serve):
    # The technician presses Stop meanwhile: the stop and the start answer at once, no run goes on behind the
    # answers, and until the disk answers status shows the run as stopping and a start says what it waits for.
    with a_start_waiting_on_the_disk(tmp_path, serve) as (server, started, starter, hung):
        stopping = {}
        stopper = threading.Thread(target=lambda: stopping.update(answer=server.request("POST", "/api/runtime/stop")))
        stopper.start()
        stopper.join(20)
        assert not stopper.is_alive(), "the stop waited for the start's read of the disk"
        assert stopping["answer"][0] == 200
        starter.join(20)
        assert not starter.is_alive(), "the start waited for the disk after it was stopped"
        assert started["answer"][0] == 409 and "stopped while" in started["answer"][1]["detail"], started
        body = status(server)
        assert body["state"] == "STOPPING" or not body["running"], body
        again = server.request("POST", "/api/runtime/start", {"product_id": "p1"})
        assert again[0] == 409, again
        assert "the cancelled start of product p1 is still waiting on" in again[1]["detail"], again
        assert str(hung.parent) in again[1]["detail"], again
    body = wait_for(lambda: (body := status(server))["state"] == "IDLE" and not body["running"] and body,
                    "the engine free")
    assert body["product_id"] is None


def test_sigterm_during_a_start_that_waits_on_the_disk_ends_the_server_and_answers_the_start(tmp_path, serve):
    # serve.py's promise: SIGTERM ends the server as Ctrl+C does, within its grace, exit 0; the thread that
    # waits in the kernel is left behind, and whoever started the run is told that the start was stopped.
    with a_start_waiting_on_the_disk(tmp_path, serve) as (server, started, starter, _):
        server.process.send_signal(signal.SIGTERM)
        try:
            ended = server.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            ended = None
        starter.join(10)
    assert ended == 0, server.console()[-20:]
    assert started["answer"][0] in (409, 503), started
    assert "stopped while" in started["answer"][1]["detail"], started


def test_sigterm_while_a_read_of_the_result_log_waits_on_the_disk_still_ends_the_server(tmp_path, serve):
    # Not only a start: a read whose thread waits in the kernel holds no server up, and is answered in its time.
    site, _ = hotdir_site(tmp_path)
    server = serve(site)
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    hung = tmp_path / "art" / "products" / "p1" / "logs" / "results.jsonl"
    hung.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(hung)
    answered = []

    def read():
        with contextlib.suppress(OSError):  # the server may end without an answer
            answered.append(server.request("GET", "/api/products/p1/logs", timeout=120))

    threading.Thread(target=read, daemon=True).start()
    try:
        wait_for(lambda: opening_a_fifo(server.process.pid), "the read waiting on the result log")
        server.process.send_signal(signal.SIGTERM)
        try:
            ended = server.process.wait(timeout=40)
        except subprocess.TimeoutExpired:
            ended = None
    finally:
        with contextlib.suppress(OSError):
            os.close(os.open(hung, os.O_WRONLY | os.O_NONBLOCK))
    assert ended == 0, server.console()[-20:]
    code, body = wait_for(lambda: answered and answered[0], "the read to be answered")
    assert code == 504 and f"{hung.parents[1]} did not answer within 3 s" in body["detail"], body
