"""A line fed by a watch folder, through a real `oxbel serve`: the line's vision PC writes one picture per part
under a temporary name and renames it into the folder. Every picture must end as exactly one result that names
it: none lost in a burst, a stop or a kill, none inspected twice, none paired with another part's trigger."""

import collections
import shutil
import signal
import time

import cv2
import pytest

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


def hotdir_site(tmp_path, trigger="hardware", runtime=None, **camera):
    inbox = tmp_path / "inbox"
    inbox.mkdir(exist_ok=True)
    params = {"path": str(inbox), "ready_policy": "none", "poll_ms": 20, "max_decode_retries": 2, **camera}
    io = {"camera": {"driver": "hotdir", "params": params}, "trigger": {"source": trigger},
          "sinks": [{"type": "textdrain"}]}
    return write_site(tmp_path, io, runtime), inbox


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
    assert pictures_in(inbox) == [] and pictures_in(inbox / "_processed") == names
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
    doubled = [name for name, n in counted.items() if n > 1]
    # A kill can fall between a result's write and its picture's move: that one picture may come twice.
    assert len(doubled) <= (1 if how == "kill" else 0), doubled
    assert pictures_in(inbox) == []


def test_a_cut_short_picture_answers_its_own_trigger_and_leftovers_are_announced(tmp_path, serve):
    site, inbox = hotdir_site(tmp_path, trigger="software", runtime={"queue_size": 32})  # no trigger dropped
    server = serve(site)
    teach(server)
    for n in range(3):
        drop(inbox, f"old{n}.png", picture(300 + n))  # left by an earlier shift
    note = start(server).get("note", "")
    assert note.startswith("3 pictures already in the watch folder take the first triggers: old0.png")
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
    assert pictures_in(inbox) == []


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
    shown = wait_for(lambda: (body := status(server))["last_error"] and body, "the failed move in status")
    assert shown["last_error"] == (f"camera HotdirCamera: cannot move the inspected picture 0001.png to {done}: No such "
                                   f"file or directory - it waits in the watch folder as 0001.png.inspected and is put "
                                   f"away at the next start, never inspected again")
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


def test_a_trigger_the_camera_cannot_serve_is_refused_when_saved(tmp_path, serve):
    site, inbox = hotdir_site(tmp_path)
    server = serve(site)
    io = {"camera": {"driver": "file", "params": {"path": str(inbox)}}, "trigger": {"source": "hardware"},
          "sinks": [{"type": "textdrain"}]}
    answer, body = server.request("PUT", "/api/settings/io", {"io": io})
    assert answer == 400
    assert "HardwareTrigger: the camera Diskshot has no trigger input of its own" in body["detail"]
