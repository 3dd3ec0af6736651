"""A line whose folders are on a share that stops answering, through a real `oxbel serve`: a call that touches a
hung folder waits in the kernel until the share comes back, so only the thread that made it may wait. Health,
status, the stop and signals answer all along, and nothing the line owed is lost once the share is back."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from ..conftest import OXBEL, child_env, first_line
from .conftest import oxbel_start, part, png_b64, wait_for, write_site
from .test_watch_folder import TAUGHT, drop, hotdir_site, logged, picture, teach, watched

# Well within the 20 s in which a server ends after SIGTERM, and above what a loaded machine takes to answer.
ANSWER_S = 8


def answers(server, method: str, path: str, body=None, **request) -> tuple:
    """(status, body) of a request that must be answered within ANSWER_S though a share hangs."""
    started = time.monotonic()
    reply = server.request(method, path, body, timeout=ANSWER_S, **request)
    assert time.monotonic() - started < ANSWER_S
    return reply


def folder_line(tmp_path, trigger="software"):
    """A line whose camera replays a folder, with the result log on the product's own folder. Its stop gives
    up on a write that does not end after 2 s, well within ANSWER_S."""
    return write_site(tmp_path, {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
                                 "trigger": {"source": trigger}, "sinks": [{"type": "textdrain"}]},
                      runtime={"join_timeout_s": 2})


def accounted(status: dict) -> bool:
    """Every trigger of the run has its fate: a result counted, or counted as not inspected."""
    return status["triggers"] == sum(status["counts"].values()) + status["not_inspected"]


def waiting_on_a_share(process) -> bool:
    """Whether a thread of the process (a server's, a command's) waits in the kernel for a hung share to answer."""
    for task in Path(f"/proc/{process.pid}/task").iterdir():
        with contextlib.suppress(OSError):
            if (task / "wchan").read_text().startswith(("fuse_", "request_wait_answer")):
                return True
    return False


def in_background(server, method: str, path: str, body=None, **request) -> dict:
    """Sends a request on a thread of its own (it may wait on the hung share); its answer lands in the dict."""
    answer = {}

    def send():
        reply = server.request(method, path, body, timeout=60, **request)
        answer["at"] = time.monotonic()  # when it was answered
        answer["reply"] = reply

    threading.Thread(target=send, daemon=True).start()
    return answer


def start_in_background(server, product_id="p1") -> dict:
    return in_background(server, "POST", "/api/runtime/start", {"product_id": product_id})


def threads_of(server) -> int:
    """How many threads the server has now."""
    status = Path(f"/proc/{server.process.pid}/status").read_text()
    return int(next(row.split()[1] for row in status.splitlines() if row.startswith("Threads:")))


def part_held_by_the_share(tmp_path, shares) -> tuple:
    """A running folder-camera line whose result log's folder hangs just as a part is triggered; the server
    and that folder."""
    server = shares.serve(folder_line(tmp_path))
    teach(server)
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    logs = tmp_path / "art" / "products" / "p1" / "logs"
    shares.hang(logs)
    assert answers(server, "POST", "/runtime/trigger", {})[0] == 200
    wait_for(lambda: answers(server, "GET", "/api/runtime/status")[1]["frames"] == 1, "the part to be taken")
    return server, logs


def test_a_start_whose_result_log_hangs_leaves_health_status_the_stop_and_sigterm_answering(tmp_path, shares):
    site, _ = hotdir_site(tmp_path)
    server = shares.serve(site)
    teach(server)
    logs = tmp_path / "art" / "products" / "p1" / "logs"
    shares.hang(logs)
    started = start_in_background(server)
    wait_for(lambda: answers(server, "GET", "/api/runtime/status")[1]["running"], "the start to claim the run")
    assert answers(server, "GET", "/api/health")[0] == 200
    assert answers(server, "GET", "/")[0] == 200
    code, body = answers(server, "POST", "/api/runtime/stop")
    assert code == 200, body
    wait_for(lambda: "reply" in started, "the start to be answered")
    assert started["reply"][0] == 409, started["reply"]
    # The share back: the cancelled start's read ends, and the line starts as ever.
    shares.release(logs)
    wait_for(lambda: answers(server, "GET", "/api/runtime/status")[1]["state"] == "IDLE", "the start to end")
    code, body = answers(server, "POST", "/api/runtime/start", {"product_id": "p1"})
    assert code == 200, body
    began = time.monotonic()
    code, _, _ = server.stop(signal.SIGTERM)
    assert code == 0 and time.monotonic() - began < 20


def test_a_running_line_whose_result_log_hangs_leaves_health_status_the_stop_and_sigterm_answering(tmp_path, shares):
    server, logs = part_held_by_the_share(tmp_path, shares)
    assert answers(server, "GET", "/api/health")[0] == 200
    assert answers(server, "GET", "/")[0] == 200
    code, body = answers(server, "POST", "/api/runtime/stop")
    assert code == 200, body
    # The part whose record the disk held is the stop's: not inspected, and never told to a PLC.
    assert body["not_inspected"] == 1, body
    ended = answers(server, "GET", "/api/runtime/status")[1]
    assert ended["state"] == "IDLE" and ended["triggers"] == 1 and accounted(ended), ended
    # The share comes back refusing what it held (a file where the folder was): the write the stop gave up on
    # fails then, and what the stop answered stands.
    logs.rmdir()
    logs.write_text("")
    shares.release(logs)
    time.sleep(1)
    assert answers(server, "GET", "/api/runtime/status")[1] == ended
    began = time.monotonic()
    code, _, _ = server.stop(signal.SIGTERM)
    assert code == 0 and time.monotonic() - began < 20


def test_a_result_log_whose_share_hangs_and_comes_back_keeps_the_line_going(tmp_path, shares):
    server, logs = part_held_by_the_share(tmp_path, shares)
    time.sleep(1)  # its record on its way into the hung folder by now
    assert answers(server, "GET", "/api/health")[0] == 200
    assert sum(answers(server, "GET", "/api/runtime/status")[1]["counts"].values()) == 0
    shares.release(logs)
    # The part the share held is counted once the disk answers: in the log, or as a record not kept.
    wait_for(lambda: sum(answers(server, "GET", "/api/runtime/status")[1]["counts"].values()) == 1,
             "the part held by the share to be counted")
    assert answers(server, "POST", "/runtime/trigger", {})[0] == 200
    wait_for(lambda: sum(answers(server, "GET", "/api/runtime/status")[1]["counts"].values()) == 2,
             "the next part to be counted")
    status = answers(server, "GET", "/api/runtime/status")[1]
    assert status["state"] == "RUNNING" and status["triggers"] == 2 and accounted(status), status
    assert status["result_log"]["up"], status
    records = logged(tmp_path)
    assert records[-1]["frame_id"] == 2
    assert len(records) + status["sink_failures"]["0:Textdrain"] == 2, status
    code, body = answers(server, "POST", "/api/runtime/stop")
    assert code == 200 and body["not_inspected"] == 0, body


@pytest.mark.parametrize("hung, trigger", [("processed", "hardware"), ("watch", "hardware"), ("watch", "software")])
def test_a_watch_folder_line_whose_folder_hangs_leaves_health_status_the_stop_and_sigterm_answering(
        tmp_path, shares, hung, trigger):
    done = tmp_path / "done"
    done.mkdir()
    site, inbox = hotdir_site(tmp_path, trigger=trigger, processed_dir=str(done), timeout_s=0.5,
                              runtime={"join_timeout_s": 2})
    server = shares.serve(site)
    teach(server)
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    if hung == "processed":
        shares.hang(done)  # the picture's record is written; its move waits on the share
    drop(inbox, "0001.png", picture(1))
    if trigger == "software":
        assert answers(server, "POST", "/runtime/trigger", {})[0] == 200
    wait_for(lambda: len(logged(tmp_path)) == 1, "the picture's record")
    if hung == "watch":
        shares.hang(inbox)
        if trigger == "software":
            # A trigger that gets no picture, then one whose grab begins with a look at the folder.
            assert answers(server, "POST", "/runtime/trigger", {})[0] == 200
            time.sleep(1.5)
            assert answers(server, "POST", "/runtime/trigger", {})[0] == 200
    time.sleep(1)
    assert answers(server, "GET", "/api/health")[0] == 200
    assert answers(server, "GET", "/api/runtime/status")[1]["state"] == "RUNNING"
    code, body = answers(server, "POST", "/api/runtime/stop")
    assert code == 200, body
    assert accounted(answers(server, "GET", "/api/runtime/status")[1])
    began = time.monotonic()
    code, _, _ = server.stop(signal.SIGTERM)
    assert code == 0 and time.monotonic() - began < 20


def test_a_start_whose_product_folder_hangs_shows_starting_and_a_stop_or_sigterm_answers_it(tmp_path, shares):
    server = shares.serve(folder_line(tmp_path))
    teach(server)
    product = tmp_path / "art" / "products" / "p1"
    shares.hang(product)
    started = start_in_background(server)
    body = wait_for(lambda: (body := answers(server, "GET", "/api/runtime/status")[1])["running"] and body,
                    "the start to claim the run")
    assert (body["state"], body["product_id"]) == ("STARTING", "p1"), body
    wait_for(lambda: waiting_on_a_share(server.process), "the start to wait on the product's folder")
    code, body = answers(server, "POST", "/api/runtime/stop")
    assert code == 200 and body["message"] == "the run was stopped while its product was being read", body
    wait_for(lambda: "reply" in started, "the start to be answered")
    code, body = started["reply"]
    assert code == 409 and "stopped while" in body["detail"], body
    assert str(product) in body["detail"], body  # what the cancelled start still waits on
    again = answers(server, "POST", "/api/runtime/start", {"product_id": "p1"})
    assert again[0] == 409 and "still waiting on" in again[1]["detail"], again
    assert answers(server, "GET", "/api/runtime/status")[1]["state"] == "STOPPING"

    # The share goes away: the start that waited on it ends, and the next start says what the disk said.
    shares.release(product)
    wait_for(lambda: not answers(server, "GET", "/api/runtime/status")[1]["running"], "the cancelled start to end")
    assert answers(server, "POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    assert answers(server, "POST", "/api/runtime/stop")[0] == 200

    # A start the share fails under (its server went away) is refused naming the folder, not a 500.
    shares.hang(product)
    started = start_in_background(server)
    wait_for(lambda: answers(server, "GET", "/api/runtime/status")[1]["running"], "the start to claim the run")
    shares.gone(product)
    wait_for(lambda: "reply" in started, "the start to be answered")
    code, body = started["reply"]
    assert code == 503 and "p1" in body["detail"] and "Transport endpoint is not connected" in body["detail"], body
    shares.release(product)

    shares.hang(product)
    started = start_in_background(server)
    wait_for(lambda: answers(server, "GET", "/api/runtime/status")[1]["running"], "the start to claim the run")
    began = time.monotonic()
    code, _, _ = server.stop(signal.SIGTERM)
    assert code == 0 and time.monotonic() - began < 20
    wait_for(lambda: "reply" in started, "the start to be answered")
    assert started["reply"][0] == 409, started["reply"]


def test_nothing_is_opened_once_a_stop_has_answered_a_start(tmp_path, serve, silent_plc):
    # The sink's strict open waits on a PLC that never answers; the coil trigger on the same PLC opens after
    # it. A stop meanwhile answers the start, and the trigger never connects.
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
          "trigger": {"source": "coilwatch", "params": {"host": "127.0.0.1", "port": silent_plc.port,
                                                        "timeout_s": 0.5}},
          "sinks": [{"type": "plcwire", "params": {"host": "127.0.0.1", "port": silent_plc.port, "timeout_s": 1.5,
                                                   "strict_open": True}}]}
    server = serve(write_site(tmp_path, io))
    teach(server)
    started = start_in_background(server)
    wait_for(lambda: len(silent_plc.connections) == 1, "the sink to connect")
    body = answers(server, "GET", "/api/runtime/status")[1]
    assert (body["state"], body["running"]) == ("STARTING", True), body
    assert answers(server, "POST", "/api/runtime/stop")[0] == 200
    wait_for(lambda: "reply" in started, "the start to be answered")
    assert started["reply"][0] == 409, started["reply"]
    time.sleep(3)  # the sink's open has given up by now; a start that went on would have opened the trigger
    assert len(silent_plc.connections) == 1
    assert answers(server, "GET", "/api/runtime/status")[1]["state"] == "IDLE"


def test_an_io_save_naming_a_watch_folder_that_hangs_is_answered_and_saved_with_a_warning(tmp_path, shares):
    site, inbox = hotdir_site(tmp_path)
    server = shares.serve(site)
    io = server.request("GET", "/api/settings/io")[1]["io"]
    shares.hang(inbox)
    for _ in range(2):  # a second save does not wait behind the first one's check
        code, body = answers(server, "PUT", "/api/settings/io", {"io": {**io, "trigger": {"source": "software"}}})
        assert code == 200, body
        assert any(f"{inbox} did not answer within" in warning for warning in body["warnings"]), body
    assert server.request("GET", "/api/settings/io")[1]["io"]["trigger"] == {"source": "software"}
    assert answers(server, "GET", "/api/health")[0] == 200


# Starts the command that follows with SIGINT ignored, as a script's background job is.
SIGINT_IGNORED = (sys.executable, "-c", "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                                        "os.execv(sys.argv[1], sys.argv[1:])")


@pytest.mark.parametrize("when", ["as it checks the folder", "as it checks the folder, SIGINT ignored at its start",
                                  "once it serves"])
def test_a_server_whose_watch_folder_hangs_comes_up_says_so_and_ends_at_ctrl_c(tmp_path, shares, serve, when):
    site, inbox = hotdir_site(tmp_path)
    shares.serve(site)
    shares.hang(inbox)
    began = time.monotonic()
    if when.startswith("as it checks the folder"):
        prefix = shares.enter() + (SIGINT_IGNORED if when.endswith("ignored at its start") else ())
        second = oxbel_start("serve", "--port", "0", prefix=prefix, OXBEL_CONFIG=str(site))
        try:
            first_line(second, "oxbel serve: site configuration")
        finally:
            second.send_signal(signal.SIGINT)
            out, err = second.communicate(timeout=30)
        code = second.returncode
    else:
        second = serve(site, prefix=shares.enter())
        assert time.monotonic() - began < 30
        assert answers(second, "GET", "/api/health")[0] == 200
        assert any(f"{inbox} did not answer within" in line for line in second.console()), second.console()
        began = time.monotonic()
        code, out, err = second.stop(signal.SIGINT)
    assert code == 0 and time.monotonic() - began < 20
    assert "Traceback" not in out + err, err[-3000:]


@pytest.mark.parametrize("path", ["/api/io/capture", "/api/io/diagnose"])
def test_a_hand_test_of_a_watch_folder_that_hangs_is_refused_in_time_and_holds_nothing_up(tmp_path, shares, path):
    site, inbox = hotdir_site(tmp_path)
    server = shares.serve(site)
    io = server.request("GET", "/api/settings/io")[1]["io"]
    shares.hang(inbox)
    code, body = answers(server, "POST", path)
    assert code == 504 and f"{inbox} did not answer within" in body["detail"], body
    assert answers(server, "PUT", "/api/settings/io", {"io": io})[0] == 200


def test_an_export_whose_product_folder_hangs_then_goes_away_answers_503_naming_it(tmp_path, shares):
    server = shares.serve(folder_line(tmp_path))
    teach(server)
    # A folder deep in the product, which the export meets only as it packs: the folders a request asks for
    # first answered.
    models = tmp_path / "art" / "products" / "p1" / "models" / "duduz"
    shares.hang(models)
    exported = {}

    def export():
        exported["reply"] = server.request("GET", "/api/products/p1/export", timeout=60)

    threading.Thread(target=export, daemon=True).start()
    time.sleep(1)  # the export waits on the folder meanwhile: it is its own job, and holds up no other request
    assert "reply" not in exported
    assert answers(server, "GET", "/api/health")[0] == 200
    assert answers(server, "GET", "/api/runtime/status")[0] == 200
    io = server.request("GET", "/api/settings/io")[1]["io"]
    assert answers(server, "PUT", "/api/settings/io", {"io": io})[0] == 200
    shares.gone(models)
    wait_for(lambda: "reply" in exported, "the export to be answered")
    code, body = exported["reply"]
    assert code == 503 and str(models) in body["detail"], (code, body)
    assert "Transport endpoint is not connected" in body["detail"], body
    assert not list(models.parents[2].glob(".stage-*"))
    code, out, err = server.stop(signal.SIGINT)
    assert "Traceback" not in out + err, err[-3000:]


# What a dashboard or a line monitor that polls waits for an answer before it gives up and asks again.
CLIENT_WAIT_S = 3
POLL_S = 2
# Health, status, the trigger and the stop are answered within this however many requests wait on a share.
QUICK_S = 3


def quickly(server, method: str, path: str, body=None) -> tuple:
    began = time.monotonic()
    try:
        return server.request(method, path, body, timeout=QUICK_S)
    except OSError as exc:
        pytest.fail(f"{method} {path} was not answered within {QUICK_S} s "
                    f"({time.monotonic() - began:.1f} s: {exc}) while requests wait on a share")


def new_product(server, product_id: str, taught: bool = False) -> None:
    assert server.request("POST", "/api/products", {"product_id": product_id, "modules": ["anomaly"]})[0] == 201
    if taught:
        images = [png_b64(part(seed)) for seed in TAUGHT]
        assert server.request("POST", f"/api/products/{product_id}/teach", {"images": images})[0] == 200


def polling(server, paths: list[str], stop: threading.Event, answers: list) -> None:
    """Asks for `paths` every POLL_S as an open page does, giving up on each after CLIENT_WAIT_S."""
    while not stop.is_set():
        for path in paths:
            try:
                answers.append((path, *server.request("GET", path, timeout=CLIENT_WAIT_S)))
            except OSError:
                answers.append((path, None, None))
        stop.wait(POLL_S)


def test_pages_that_keep_asking_for_a_product_whose_folder_hangs_leave_the_line_answering(tmp_path, shares):
    server = shares.serve(folder_line(tmp_path))
    teach(server)
    new_product(server, "p2", taught=True)
    assert server.request("POST", "/api/runtime/start", {"product_id": "p2"})[0] == 200
    before = threads_of(server)
    product = tmp_path / "art" / "products" / "p1"
    shares.hang(product)
    stop, answers, most = threading.Event(), [], before
    pages = [threading.Thread(target=polling, args=(server, ["/api/products", "/api/products/p1/logs?limit=50"],
                                                    stop, answers), daemon=True) for _ in range(4)]
    for page in pages:
        page.start()
    try:
        ends = time.monotonic() + 90
        while time.monotonic() < ends:
            assert quickly(server, "GET", "/api/health")[0] == 200
            assert quickly(server, "GET", "/api/runtime/status")[1]["state"] == "RUNNING"
            assert quickly(server, "POST", "/runtime/trigger", {})[0] == 200
            assert quickly(server, "GET", "/")[0] == 200
            most = max(most, threads_of(server))
            time.sleep(POLL_S)
        code, body = quickly(server, "POST", "/api/runtime/stop")
        assert code == 200, body
    finally:
        stop.set()
    for page in pages:
        page.join(2 * CLIENT_WAIT_S + POLL_S)
    # A hung share holds one thread, and a request that needs it answers at once once it has not answered.
    assert most <= before + 16, (before, most)
    status = server.request("GET", "/api/runtime/status")[1]
    assert status["triggers"] > 20 and accounted(status), status
    lists = [body for path, code, body in answers if path == "/api/products" and code is not None]
    assert len(lists) > 100 and all(body["products"] == ["p2"] and [entry["product_id"] for entry
                                                                    in body["unreachable"]] == ["p1"]
                                    for body in lists), lists[:3]
    logs = [(code, body) for path, code, body in answers if path != "/api/products" and code is not None]
    assert len(logs) > 100 and all(code == 504 and f"{product} did not answer within" in body["detail"]
                                   for code, body in logs), logs[:3]


def test_kept_pictures_on_a_share_that_holds_their_reads_answer_in_time_and_are_shown_once_it_answers(
        tmp_path, shares):
    server = shares.serve(folder_line(tmp_path))
    teach(server)
    product = tmp_path / "art" / "products" / "p1"
    (product / "logs").mkdir(exist_ok=True)
    kept = {f"{n}_NG.jpg": b"\xff\xd8" + os.urandom(2000) for n in range(6)}  # a page of NG thumbnails
    for name, data in kept.items():
        (product / "logs" / name).write_bytes(data)
    shares.hold(product / "logs")
    asked = [in_background(server, "GET", f"/api/products/p1/logs/{name}") for name in kept]
    for reply in asked:
        wait_for(lambda: "reply" in reply, "each picture to be answered", timeout=ANSWER_S)
        code, body = reply["reply"]
        assert code == 504 and f"{product} did not answer within 3 s" in body["detail"], (code, body)
    # Once one has not answered, the next is refused at once: a page that keeps asking holds no thread per
    # request (the server's pool of request threads may still grow by one or two under load).
    held = threads_of(server)
    for name in [*kept] * 3:
        code, body = quickly(server, "GET", f"/api/products/p1/logs/{name}")
        assert code == 504 and "try again once it answers" in body["detail"], body
    assert threads_of(server) < held + len(kept), (held, threads_of(server))
    assert quickly(server, "GET", "/api/health")[0] == 200
    shares.release(product / "logs")
    for name, data in kept.items():
        wait_for(lambda: answers(server, "GET", f"/api/products/p1/logs/{name}") == (200, data),
                 f"{name} to be shown once its share answers", timeout=ANSWER_S)


@pytest.mark.parametrize("asked, hung, answered", [
    ("a teach", "settings", 200),  # nothing of a teach lies in the folder of site.yaml
    ("an import", "art/products", 504),
    ("an import over a stored product", "art/products/p1", 201),  # another product's folder is no concern of it
    ("a save of the I/O block", "settings", 504),
])
def test_a_request_that_needs_a_folder_that_hangs_holds_no_other_request_up(tmp_path, shares, asked, hung, answered):
    site = folder_line(tmp_path)
    (tmp_path / "settings").mkdir()
    server = shares.serve(site.rename(tmp_path / "settings" / "site.yaml"))
    teach(server)
    package = server.request("GET", "/api/products/p1/export")[1]
    zipped = {"Content-Type": "application/zip"}
    if asked == "an import over a stored product":
        assert server.request("POST", "/api/products/import?product_id=p2", raw=package, headers=zipped)[0] == 201
        package = server.request("GET", "/api/products/p2/export")[1]
    io = server.request("GET", "/api/settings/io")[1]["io"]
    method, path, body, sent = {
        "a teach": ("POST", "/api/products/p1/teach", {"images": [png_b64(part(seed)) for seed in TAUGHT]}, {}),
        "an import": ("POST", "/api/products/import?product_id=p2", None, {"raw": package, "headers": zipped}),
        "an import over a stored product": ("POST", "/api/products/import?product_id=p2&force=true", None,
                                            {"raw": package, "headers": zipped}),
        "a save of the I/O block": ("PUT", "/api/settings/io", {"io": io}, {}),
    }[asked]
    shares.hang(tmp_path / hung)
    answer = in_background(server, method, path, body, **sent)
    time.sleep(0.5)  # on its way meanwhile
    assert answers(server, "GET", "/api/health")[0] == 200
    assert answers(server, "GET", "/api/runtime/status")[0] == 200
    assert answers(server, "GET", "/")[0] == 200
    wait_for(lambda: "reply" in answer, "the request to be answered", timeout=ANSWER_S)
    code, body = answer["reply"]
    assert code == answered, body
    if answered == 504:
        assert f"{tmp_path / hung} did not answer within" in body["detail"], body


def test_the_list_shows_every_product_that_answers_and_names_each_one_that_does_not(tmp_path, shares):
    server = shares.serve(folder_line(tmp_path))
    for product_id in ("p1", "p2", "p3"):
        new_product(server, product_id)
    products = tmp_path / "art" / "products"
    shares.hang(products / "p1")
    shares.hang(products / "p3")
    shares.gone(products / "p3")
    for _ in range(2):  # the second time without waiting on the share that did not answer
        code, body = answers(server, "GET", "/api/products")
        assert code == 200 and body["products"] == ["p2"], body
        unreachable = {entry["product_id"]: entry["reason"] for entry in body["unreachable"]}
        assert set(unreachable) == {"p1", "p3"}, body
        assert f"{products / 'p1'}" in unreachable["p1"] and "did not answer within" in unreachable["p1"], body
        assert f"{products / 'p3'}" in unreachable["p3"], body
        assert "Transport endpoint is not connected" in unreachable["p3"], body
    for path in ("/api/products/p1", "/api/products/p1/logs", "/api/products/p1/export"):
        code, body = answers(server, "GET", path)
        assert code == 504 and f"{products / 'p1'} did not answer within" in body["detail"], (path, code, body)
    code, body = answers(server, "GET", "/api/products/p3")
    assert code == 503 and f"{products / 'p3'}" in body["detail"], body
    assert answers(server, "GET", "/api/products/p2")[0] == 200


def test_saves_naming_many_folders_of_a_share_that_hangs_hold_one_thread_for_it(tmp_path, shares):
    server = shares.serve(folder_line(tmp_path))
    io = server.request("GET", "/api/settings/io")[1]["io"]
    share = tmp_path / "share"
    shares.hang(share)
    before = threads_of(server)
    for n in range(40):
        folder = share / f"line{n}"
        camera = {"driver": "file", "params": {"path": str(folder), "loop": True}}
        code, body = answers(server, "PUT", "/api/settings/io", {"io": {**io, "camera": camera}})
        assert code == 200 and any(f"{folder} did not answer within" in warning for warning in body["warnings"]), body
        assert threads_of(server) <= before + 8, (n, before, threads_of(server))
    assert answers(server, "GET", "/api/health")[0] == 200


# The weights manifest of a build that lists a module's files, which the badge looks for in the weights folders.
LISTED = """
    import json, os
    from oxbel import weights

    weights._MANIFEST_PATH = os.environ["OXBEL_TEST_MANIFEST"]
"""


def listing_a_module(tmp_path) -> dict:
    """The environment of a server whose weights manifest lists the module patchcore."""
    manifest = tmp_path / "manifest.json"
    files = {"backbone.onnx": {"size": 1, "sha256": "0" * 64}}
    manifest.write_text(json.dumps({"sets": {"v1": {"repo": "r/w", "tag": "t", "modules": {
        "patchcore": {"files": files}}}}}), encoding="utf-8")
    return watched(tmp_path, LISTED, OXBEL_TEST_MANIFEST=str(manifest))


@pytest.mark.parametrize("named_by, share, said", [
    ("OXBEL_WEIGHTS_DIR", "hung", "did not answer within 3 s"),
    ("site.weights_dir", "hung", "did not answer within 3 s"),
    ("OXBEL_WEIGHTS_DIR", "gone", "cannot be reached (Transport endpoint is not connected)"),
])
def test_the_status_badge_whose_weights_folder_hangs_or_is_gone_answers_naming_it_however_often_asked(
        tmp_path, shares, monkeypatch, named_by, share, said):
    folder = tmp_path / "share"
    if named_by == "site.weights_dir":
        monkeypatch.delenv("OXBEL_WEIGHTS_DIR")
        server = shares.serve(write_site(tmp_path, {"camera": {"driver": "file", "params": {"path": "@LINE@"}}},
                                         weights_dir=str(folder)), **listing_a_module(tmp_path))
    else:
        server = shares.serve(folder_line(tmp_path), OXBEL_WEIGHTS_DIR=str(folder), **listing_a_module(tmp_path))
    assert answers(server, "GET", "/system")[1]["models"] == {"ready": 0, "total": 1}
    before = threads_of(server)
    shares.hang(folder)
    if share == "gone":
        shares.gone(folder)
    for n in range(20):  # as a page's badge keeps asking
        code, body = answers(server, "GET", "/system")
        assert code == 200 and str(folder) in body["models"]["error"] and said in body["models"]["error"], body
        assert body["camera"]["driver"] == "file" and body["about"]["product"] == "oxbel", body
        assert threads_of(server) <= before + 8, (n, before, threads_of(server))
    assert answers(server, "GET", "/api/health")[0] == 200


def test_the_status_badge_of_a_server_whose_configuration_folder_hangs_answers_however_often_asked(
        tmp_path, shares, monkeypatch):
    # Nothing names site.yaml or the weights folder: the server found both through the configuration folder.
    for name in ("OXBEL_CONFIG_DIR", "OXBEL_WEIGHTS_DIR"):
        monkeypatch.delenv(name)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "settings"))
    folder = tmp_path / "settings" / "oxbel"
    folder.mkdir(parents=True)
    site = folder_line(tmp_path).rename(folder / "site.yaml")
    server = shares.serve(site, OXBEL_CONFIG="")
    assert answers(server, "GET", "/system")[0] == 200
    before = threads_of(server)
    shares.hang(folder)
    for n in range(10):  # as a page's badge keeps asking
        code, body = answers(server, "GET", "/system")
        assert code == 200 and body["camera"]["driver"] == "file", body
        assert threads_of(server) <= before + 8, (n, before, threads_of(server))
    assert answers(server, "GET", "/api/health")[0] == 200


@pytest.mark.parametrize("asked", ["the camera list", "a teach of a patchcore product"])
def test_a_request_that_reads_a_camera_or_weights_file_on_a_share_that_hangs_answers_504_naming_it(
        tmp_path, shares, asked):
    folder = tmp_path / "share"
    if asked == "the camera list":
        camera = {"driver": "harvester", "params": {"cti_path": str(folder / "producer.cti")}}
        server = shares.serve(write_site(tmp_path, {"camera": camera}))
        request = ("GET", "/api/io/cameras", None)
    else:
        server = shares.serve(folder_line(tmp_path), OXBEL_WEIGHTS_DIR=str(folder))
        assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["patchcore"]})[0] == 201
        request = ("POST", "/api/products/p1/teach", {"images": [png_b64(part(seed)) for seed in TAUGHT]})
    shares.hang(folder)
    for _ in range(2):  # the second time without waiting on the share
        code, body = answers(server, *request)
        assert code == 504 and f"{folder}" in body["detail"] and "did not answer within 3 s" in body["detail"], body
    assert answers(server, "GET", "/api/health")[0] == 200


def test_a_teach_whose_weights_share_holds_its_read_answers_504_naming_that_share_and_teaches_once_it_answers(
        tmp_path, shares):
    from ..inspection.modules.patchcore.vit_models import model_path, tiny_vit

    weights, product = tmp_path / "weights", tmp_path / "art" / "products" / "p1"
    tiny_vit(model_path(weights))
    server = shares.serve(folder_line(tmp_path), OXBEL_WEIGHTS_DIR=str(weights))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["patchcore"]})[0] == 201
    request = ("POST", "/api/products/p1/teach", {"images": [png_b64(part(seed)) for seed in TAUGHT]})
    shares.hold(weights)  # its look answers from the cache, the backbone's read waits
    code, body = answers(server, *request)
    assert code == 504 and body["detail"].startswith(
        f"product p1 is not taught yet: {weights} did not answer within 3 s"), body
    # A further teach would read the same weights: refused naming them, while the product's own folder answers.
    code, body = answers(server, *request)
    assert code == 504 and f"still waits for {weights}, which did not answer" in body["detail"], body
    assert f"{product}" not in body["detail"], body
    assert answers(server, "GET", "/api/products/p1")[0] == 200
    shares.release(weights)
    said = f"product p1 was not taught once {weights} answered"
    wait_for(lambda: any(line.startswith(said) for line in server.console()), f"the console to say: {said}",
             timeout=ANSWER_S)
    code, body = server.request(*request, timeout=120)
    assert code == 200, body
    assert answers(server, "GET", "/api/products/p1")[1]["modules_taught"][0]["taught"]
    code, out, err = server.stop(signal.SIGINT)
    assert "Traceback" not in out + err, err[-3000:]


def hung_products(server, products: Path, hung: list[str]) -> None:
    """A page that lists the products and opens each hung one with its log, all at once, as shares hang: every
    share is asked for several of its paths before the first of them has been given up."""
    asked = [in_background(server, "GET", "/api/products")]
    asked += [in_background(server, "GET", f"/api/products/{product_id}{what}")
              for product_id in hung for what in ("", "/logs")]
    wait_for(lambda: all("reply" in answer for answer in asked), "the hung products to be answered", timeout=30)
    for answer in asked[1:]:
        code, body = answer["reply"]
        assert code == 504 and "did not answer within" in body["detail"] and str(products) in body["detail"], body


def local_products_answer(server, products: Path, hung: list[str], local: str) -> None:
    """The list, the local product and its log each answer within LOCAL_S while the others hang."""
    for path in ("/api/products", f"/api/products/{local}", f"/api/products/{local}/logs"):
        began = time.monotonic()
        code, body = server.request("GET", path, timeout=LOCAL_S)
        assert code == 200 and time.monotonic() - began < LOCAL_S, (path, code, body)
        if path == "/api/products":
            assert body["products"] == [local], body
            assert sorted(entry["product_id"] for entry in body["unreachable"]) == hung, body


# How long the local products take to answer however many shares hang: far under the bound of a path check.
LOCAL_S = 5


def test_twelve_product_shares_that_hang_leave_the_local_products_answering(tmp_path, shares):
    server = shares.serve(folder_line(tmp_path))
    hung = [f"s{n:02}" for n in range(12)]
    for product_id in ("demo", *hung):
        new_product(server, product_id)
    products = tmp_path / "art" / "products"
    for product_id in hung:
        shares.hang(products / product_id)  # each its own mount
    hung_products(server, products, hung)
    local_products_answer(server, products, hung, "demo")


def test_product_folders_linked_into_a_share_that_hangs_leave_the_local_products_answering(tmp_path, shares):
    server = shares.serve(folder_line(tmp_path))
    linked = ["n1", "n2", "n3", "n4"]
    for product_id in ("demo", *linked):
        new_product(server, product_id)
    products, share = tmp_path / "art" / "products", tmp_path / "network"
    share.mkdir()
    for product_id in linked:  # a product folder moved to a network folder and linked from where it was
        (products / product_id).rename(share / product_id)
        (products / product_id).symlink_to(share / product_id)
    shares.hang(share)
    hung_products(server, products, linked)
    local_products_answer(server, products, linked, "demo")


def test_a_save_of_the_io_block_caught_by_a_share_that_hangs_holds_no_read_nor_start_and_answers_naming_it(
        tmp_path, shares):
    (tmp_path / "settings").mkdir()
    site = folder_line(tmp_path).rename(tmp_path / "settings" / "site.yaml")
    server = shares.serve(site)
    teach(server)
    io = server.request("GET", "/api/settings/io")[1]["io"]
    # site.yaml moved onto a share and linked from where the server loaded it: that folder answers the save's
    # own check, and the write then waits on the share, as it does where the folder starts to hang just after
    # that check.
    share = tmp_path / "share"
    share.mkdir()
    site.rename(share / "site.yaml")
    site.symlink_to(share / "site.yaml")
    shares.hang(share)
    save = in_background(server, "PUT", "/api/settings/io", {"io": {**io, "sinks": []}})
    wait_for(lambda: waiting_on_a_share(server.process), "the save to wait on the share")
    for path in ("/api/products", "/api/products/p1", "/api/products/p1/logs", "/system", "/api/settings/io"):
        code, body = quickly(server, "GET", path)
        assert code == 200, (path, code, body)
    wait_for(lambda: "reply" in save, "the save to be answered", timeout=ANSWER_S)
    code, body = save["reply"]
    assert code == 504 and f"{site} did not answer within 3 s" in body["detail"], body
    # The block saved before is the one in use until the save has been written.
    assert server.request("GET", "/api/settings/io")[1]["io"] == io
    code, body = answers(server, "PUT", "/api/settings/io", {"io": io})
    assert code == 504 and f"still waits for {site}, which did not answer within 3 s" in body["detail"], body
    assert answers(server, "POST", "/api/io/capture")[0] == 200
    code, body = answers(server, "POST", "/api/runtime/start", {"product_id": "p1"})
    assert code == 200, body
    assert answers(server, "POST", "/runtime/trigger", {})[0] == 200
    wait_for(lambda: sum(answers(server, "GET", "/api/runtime/status")[1]["counts"].values()) == 1,
             "the part's verdict")  # its picture is bounded without a read of site.yaml
    assert answers(server, "POST", "/api/runtime/stop")[0] == 200
    shares.release(share)  # the file it hid shows again: the save that waited is written there, or fails
    wait_for(lambda: server.request("PUT", "/api/settings/io", {"io": io}, timeout=ANSWER_S)[0] == 200,
             "a save once the share is back", timeout=ANSWER_S)
    said = (f"the I/O block is saved now that {site} answered", f"the I/O block was not saved once {site} answered")
    assert [line for line in server.console() if line.startswith(said)], server.console()[-10:]
    code, out, err = server.stop(signal.SIGINT)
    assert "Traceback" not in out + err, err[-3000:]


# Once OXBEL_TEST_HANG_ARMED exists, the first write the server makes in OXBEL_TEST_HANG_AT (a folder made, a file
# opened to write, a rename or a removal there; with OXBEL_TEST_HANG_ON_READS, a file opened to read too) finds it
# hung: the folder stops answering just after the request's own check, which a test cannot time from outside. The
# write waits in the kernel until the share is released; it then goes on to the folder, which answers again, as a
# write does once its share is back.
HANGS_AS_IT_WRITES = """
    import os, socket, sys, time

    _at, _armed = os.environ["OXBEL_TEST_HANG_AT"], os.environ["OXBEL_TEST_HANG_ARMED"]
    _keeper = os.environ["OXBEL_TEST_HANG_SOCKET"]
    _reads = bool(os.environ.get("OXBEL_TEST_HANG_ON_READS"))
    _left = [True]
    _WRITES = {"os.mkdir", "os.rename", "os.remove", "os.rmdir", "oxbel.exchange", "shutil.rmtree"}

    def _written(event, args):
        if not _left[0] or (event not in _WRITES and event != "open"):
            return
        if not sys.argv or os.path.basename(sys.argv[0]) != "oxbel":
            return  # the keeper of the shares, which takes this environment with it, makes none hang
        if event == "open" and not _reads and not (isinstance(args[2], int)
                                                   and args[2] & (os.O_WRONLY | os.O_RDWR | os.O_CREAT)):
            return
        paths = [os.path.abspath(os.fsdecode(arg)) for arg in args[:2] if isinstance(arg, (str, bytes, os.PathLike))]
        if not any(path == _at or path.startswith(_at + os.sep) for path in paths) or not os.path.exists(_armed):
            return
        _left[0] = False
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as keeper:
            keeper.connect(_keeper)
            keeper.sendall(f"hang {_at}\\n".encode())
            keeper.recv(64)
        while True:  # waits as the write would, until the share is taken off and the folder answers again
            try:
                os.stat(_at)
                return
            except OSError:
                time.sleep(0.05)

    sys.addaudithook(_written)
"""


def hangs_as_it_writes(tmp_path, shares, folder: Path, reads: bool = False) -> dict:
    """The environment of a server whose `folder` hangs at its first write (or, with `reads`, its first read or
    write) once the file `armed` is made."""
    return watched(tmp_path, HANGS_AS_IT_WRITES, OXBEL_TEST_HANG_AT=str(folder), OXBEL_TEST_HANG_SOCKET=str(shares.socket),
                   OXBEL_TEST_HANG_ARMED=str(tmp_path / "armed"), OXBEL_TEST_HANG_ON_READS="1" if reads else "")


READERS = ("/api/products", "/api/products/p1", "/api/settings/io", "/system")


def readers_answer(server, rounds: int = 2) -> None:
    """The four reads of an open page each answer every time: with what they read, or, for one that needs a
    folder that hangs, 504 naming it once it has not answered for 3 s."""
    for _ in range(rounds):
        for path in READERS:
            code, body = answers(server, "GET", path)
            assert code == 200 or (code == 504 and "did not answer within 3 s" in body["detail"]), (path, code, body)


# A write whose share stops answering answers within about 3 s of it; what a loaded machine takes to schedule the
# request's thread and its path check fits in this.
LATE_S = 6


def _calibration():
    return {"good": [png_b64(part(seed)) for seed in TAUGHT[:3]],
            "defect": [png_b64(part(seed, defect=True)) for seed in TAUGHT[:3]]}


@pytest.mark.parametrize("write, hung, named, not_yet, reads", [
    ("a creation", "art/products", "art/products", "product p2 is not created yet", False),
    ("an artifacts save", "settings", "settings/site.yaml", "the artifacts path is not saved yet", False),
    ("a teach", "art/products/p1", "art/products/p1", "product p1 is not taught yet", False),
    # The teach's first read of the product (its chain) finds the share hung.
    ("a teach", "art/products/p1", "art/products/p1", "product p1 is not taught yet", True),
    ("a calibration", "art/products/p1", "art/products/p1", "product p1 is not calibrated yet", False),
    ("an import over a product", "art/products/p1", "art/products/p1", "product p1 is not imported yet", False),
    ("an I/O save", "settings", "settings/site.yaml", "the I/O block is not saved yet", False),
])
def test_a_write_caught_by_a_share_that_hangs_answers_in_time_holds_no_reader_and_lands_once_it_answers(
        tmp_path, shares, write, hung, named, not_yet, reads):
    (tmp_path / "settings").mkdir()
    site = folder_line(tmp_path).rename(tmp_path / "settings" / "site.yaml")
    server = shares.serve(site, **hangs_as_it_writes(tmp_path, shares, tmp_path / hung, reads))
    teach(server)
    method, path, body, sent = product_write(server, write, tmp_path)
    (tmp_path / "armed").touch()
    reply = in_background(server, method, path, body, **sent)
    wait_for(lambda: waiting_on_a_share(server.process), f"{write} to wait on the share")
    waits_since = time.monotonic()  # a teach or a calibration has done its sums by now
    readers_answer(server)
    wait_for(lambda: "reply" in reply, f"{write} to be answered", timeout=ANSWER_S)
    code, answer = reply["reply"]
    assert code == 504 and answer["detail"].startswith(f"{not_yet}: {tmp_path / named} did not answer within 3 s"), \
        answer
    assert reply["at"] - waits_since < LATE_S
    readers_answer(server)
    # The same write again is refused while the first waits, naming the folder.
    code, again = answers(server, method, path, body, **sent)
    assert code == 504 and f"{tmp_path / named}" in again["detail"], again
    shares.release(tmp_path / hung)
    said = f"{not_yet.replace(' is not ', ' is ').removesuffix(' yet')} now that {tmp_path / named} answered"
    wait_for(lambda: any(line.startswith(said) for line in server.console()), f"the console to say: {said}",
             timeout=ANSWER_S)
    # Landed whole: what it wrote is what the server now reads, and the same write goes through.
    if write == "a creation":
        assert server.request("GET", "/api/products/p2")[0] == 200
    elif write == "an artifacts save":
        assert server.request("GET", "/api/settings/artifacts")[1]["artifacts_dir"] == str(tmp_path / "art2")
    elif write == "an I/O save":
        assert server.request("GET", "/api/settings/io")[1]["io"]["sinks"] == []
    else:
        assert server.request("GET", "/api/products/p1")[1]["modules_taught"], write
    if write != "a creation":
        code, again = answers(server, method, path, body, **sent)
        assert code == 200 or code == 201, again
    code, out, err = server.stop(signal.SIGINT)
    assert "Traceback" not in out + err, err[-3000:]


def test_an_artifacts_save_that_waits_on_its_share_moves_no_creation_sent_meanwhile_nor_a_run_started_meanwhile(
        tmp_path, shares):
    (tmp_path / "settings").mkdir()
    site = folder_line(tmp_path).rename(tmp_path / "settings" / "site.yaml")
    server = shares.serve(site, **hangs_as_it_writes(tmp_path, shares, tmp_path / "settings"))
    teach(server)
    (tmp_path / "armed").touch()
    save = in_background(server, "PUT", "/api/settings/artifacts", {"artifacts_dir": str(tmp_path / "art2")})
    wait_for(lambda: waiting_on_a_share(server.process), "the save to wait on the share")
    # Sent while the root in use is art: it is made there, at once.
    code, body = answers(server, "POST", "/api/products", {"product_id": "p3", "modules": ["anomaly"]})
    assert code == 201, body
    assert (tmp_path / "art" / "products" / "p3" / "product.json").is_file()
    wait_for(lambda: "reply" in save, "the save to be answered", timeout=ANSWER_S)
    assert save["reply"][0] == 504, save["reply"]
    code, body = answers(server, "POST", "/api/runtime/start", {"product_id": "p1"})
    assert code == 200, body
    shares.release(tmp_path / "settings")
    said = f"the artifacts path was not changed once {site} answered"
    wait_for(lambda: any(line.startswith(said) for line in server.console()), "the console to say it was not changed",
             timeout=ANSWER_S)
    assert "a run started while the artifacts path was saved" in next(line for line in server.console()
                                                                      if line.startswith(said))
    # The run keeps its root, and so does site.yaml.
    assert answers(server, "GET", "/api/settings/artifacts")[1]["artifacts_dir"] == str(tmp_path / "art")
    assert str(tmp_path / "art2") not in site.read_text(encoding="utf-8")
    assert answers(server, "POST", "/runtime/trigger", {})[0] == 200
    wait_for(lambda: sum(answers(server, "GET", "/api/runtime/status")[1]["counts"].values()) == 1, "the part's verdict")
    assert answers(server, "POST", "/api/runtime/stop")[0] == 200
    assert answers(server, "GET", "/api/products")[1]["products"] == ["p1", "p3"]
    code, out, err = server.stop(signal.SIGINT)
    assert "Traceback" not in out + err, err[-3000:]


def product_write(server, write: str, tmp_path=None) -> tuple:
    """(method, path, body, what else the request sends) of `write` on the taught product p1 (a creation: p2; an
    artifacts save: to art2 in `tmp_path`)."""
    if write.startswith("an import"):
        package = server.request("GET", "/api/products/p1/export")[1]
        query = "product_id=p1&force=true" if write == "an import over a product" else "product_id=p2"
        return "POST", f"/api/products/import?{query}", None, {"raw": package,
                                                               "headers": {"Content-Type": "application/zip"}}
    if write == "an I/O save":
        io = server.request("GET", "/api/settings/io")[1]["io"]
        return "PUT", "/api/settings/io", {"io": {**io, "sinks": []}}, {}
    if write == "an artifacts save":
        return "PUT", "/api/settings/artifacts", {"artifacts_dir": str(tmp_path / "art2")}, {}
    return {"a creation": ("POST", "/api/products", {"product_id": "p2", "modules": ["anomaly"]}, {}),
            "a teach": ("POST", "/api/products/p1/teach", {"images": [png_b64(part(seed)) for seed in TAUGHT]}, {}),
            "a calibration": ("POST", "/api/products/p1/calibrate", _calibration(), {})}[write]


@pytest.mark.parametrize("write, held, named, not_yet", [
    ("a teach", "art/products/p1", "art/products/p1", "product p1 is not taught yet"),
    ("a calibration", "art/products/p1", "art/products/p1", "product p1 is not calibrated yet"),
    ("an import over a product", "art/products/p1", "art/products/p1", "product p1 is not imported yet"),
    ("a creation", "art/products", "art/products", "product p2 is not created yet"),
    ("an import", "art/products", "art/products", "the package was not imported"),  # its upload waits
    ("an I/O save", "settings", "settings/site.yaml", "the I/O block is not saved yet"),
    ("an artifacts save", "settings", "settings/site.yaml", "the artifacts path is not saved yet"),
])
def test_a_write_whose_share_answers_looks_but_holds_reads_and_writes_answers_in_time_naming_it(
        tmp_path, shares, write, held, named, not_yet):
    (tmp_path / "settings").mkdir()
    server = shares.serve(folder_line(tmp_path).rename(tmp_path / "settings" / "site.yaml"))
    teach(server)
    method, path, body, sent = product_write(server, write, tmp_path)
    folder, named = tmp_path / held, tmp_path / named
    shares.hold(folder)  # a network mount that answers looks from its cache while its reads and writes hang
    reply = in_background(server, method, path, body, **sent)
    wait_for(lambda: waiting_on_a_share(server.process), f"{write} to wait on the share")
    waits_since = time.monotonic()
    readers_answer(server)
    wait_for(lambda: "reply" in reply, f"{write} to be answered", timeout=ANSWER_S)
    code, answer = reply["reply"]
    assert code == 504 and answer["detail"].startswith(not_yet), answer
    assert f": {named} did not answer within 3 s" in answer["detail"], answer
    assert reply["at"] - waits_since < LATE_S  # one wait of about 3 s, not one per folder looked at
    code, again = answers(server, method, path, body, **sent)
    assert code == 504 and f"{folder}" in again["detail"], again
    shares.release(folder)
    if write == "an import":  # nothing of it was kept, and nothing of it is left to land
        wait_for(lambda: answers(server, method, path, body, **sent)[0] == 201, "the import once the share is back")
        return
    # The share back: what waited lands or fails, whole, and the console says which.
    said = (f"now that {named} answered", f"once {named} answered")
    wait_for(lambda: any(line.startswith(not_yet.split(" is not ")[0]) and any(end in line for end in said)
                         for line in server.console()), f"the console to say what became of {write}",
             timeout=ANSWER_S)
    # The page's reads that waited on the share end with it, each on a thread of its own that a loaded machine
    # may schedule after the write's: until then a read of that folder is still refused as waiting.
    read = "/api/products" if write == "a creation" else "/api/products/p1"
    wait_for(lambda: answers(server, "GET", read)[0] == 200, f"{read} to be read once the share is back",
             timeout=ANSWER_S)
    if write == "a creation":
        listed = answers(server, "GET", read)[1]["products"]
        assert listed in (["p1"], ["p1", "p2"]), listed
    elif path.startswith("/api/products/"):
        assert answers(server, "GET", read)[1]["modules_taught"][0]["taught"]
    code, out, err = server.stop(signal.SIGINT)
    assert "Traceback" not in out + err, err[-3000:]


@pytest.mark.parametrize("share, when", [("hangs", "after its 504"), ("answers looks only", "after its 504"),
                                         ("answers looks only", "before its 504")])
def test_a_sigterm_while_a_teach_waits_on_its_share_ends_the_server_in_time_and_names_what_will_not_land(
        tmp_path, shares, share, when):
    folder = tmp_path / "art" / "products" / "p1"
    server = shares.serve(folder_line(tmp_path), **hangs_as_it_writes(tmp_path, shares, folder))
    teach(server)
    if share == "hangs":
        (tmp_path / "armed").touch()  # the folder hangs as the teach writes into it
    else:
        shares.hold(folder)
    if when == "after its 504":
        code, body = answers(server, *product_write(server, "a teach")[:3])
        assert code == 504 and f"{folder} did not answer within 3 s" in body["detail"], body
    else:
        in_background(server, *product_write(server, "a teach")[:3])
        wait_for(lambda: waiting_on_a_share(server.process), "the teach to wait on the share")
    began = time.monotonic()
    code, out, err = server.stop(signal.SIGTERM)
    assert code == 0 and time.monotonic() - began < 20
    assert f"product p1 is not taught: {folder} did not answer before the server stopped; the model taught before " \
           f"stays" in out + err, (out + err)[-3000:]
    assert "Traceback" not in out + err, err[-3000:]


def in_namespace(shares, script: str) -> str:
    """Runs the shell `script` in the server's mount namespace, where the mounts it makes are seen; its output."""
    done = subprocess.run([*shares.enter(), "sh", "-ec", script], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout


# A product folder moved to a disk of its own and linked from where it was, or a disk mounted on the folder itself.
ON_ITS_OWN_DISK = {
    "linked": 'mount -t tmpfs tmpfs "$2"; cp -a "$1" "$2/p1"; rm -rf "$1"; ln -s "$2/p1" "$1"',
    "mounted": 'cp -a "$1" "$2/p1"; mount -t tmpfs tmpfs "$1"; cp -a "$2/p1/." "$1"; rm -rf "$2/p1"',
}


@pytest.mark.parametrize("own", ["linked", "mounted"])
def test_a_product_folder_on_a_disk_of_its_own_is_taught_calibrated_and_imported_over_whole(tmp_path, shares, own):
    site = folder_line(tmp_path)
    server = shares.serve(site)
    teach(server)
    product, disk = tmp_path / "art" / "products" / "p1", tmp_path / "disk"
    disk.mkdir()
    in_namespace(shares, f'set -- "{product}" "{disk}"; {ON_ITS_OWN_DISK[own]}')
    home = disk if own == "linked" else product  # where the product's work folders are made
    for write in ("a teach", "a calibration", "an import over a product"):
        method, path, body, sent = product_write(server, write)
        code, answer = answers(server, method, path, body, **sent)
        assert code in (200, 201), (write, code, answer)
        taught = answers(server, "GET", "/api/products/p1")[1]["modules_taught"]
        assert [entry["taught"] for entry in taught] == [True], (write, taught)
        assert in_namespace(shares, f'stat -f -c %T "{product}/models/"') == "tmpfs\n", write
        assert ".stage-" not in in_namespace(shares, f'ls -a "{home}"'), write
    # What a change killed midway left on the product's disk goes at the next start, and the product stays.
    in_namespace(shares, f'mkdir "{home}/.stage-left"')
    second = shares._serve(site, prefix=shares.enter())
    wait_for(lambda: ".stage-" not in in_namespace(shares, f'ls -a "{home}"'), "the start to clear the work folder")
    assert answers(second, "GET", "/api/products/p1")[1]["modules_taught"][0]["taught"]
    code, out, err = server.stop(signal.SIGINT)
    assert "Traceback" not in out + err, err[-3000:]


def threads_waiting_on_a_share(process) -> int:
    """How many threads of the process wait in the kernel for a hung share to answer."""
    waiting = 0
    for task in Path(f"/proc/{process.pid}/task").iterdir():
        with contextlib.suppress(OSError):
            waiting += (task / "wchan").read_text().startswith(("fuse_", "request_wait_answer"))
    return waiting


@pytest.mark.parametrize("root", ["art", "line/../art"])
def test_a_teach_retried_while_it_waits_on_a_product_folder_under_a_root_given_relative_or_with_dots_is_refused_at_once(
        tmp_path, shares, monkeypatch, root):
    monkeypatch.chdir(tmp_path)  # the server's own folder, which a relative root is taken from
    io = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}}, "trigger": {"source": "software"},
          "sinks": [{"type": "textdrain"}]}
    server = shares.serve(write_site(tmp_path, io, runtime={"join_timeout_s": 2}, artifacts_dir=root))
    teach(server)
    product = tmp_path / "art" / "products" / "p1"
    shares.hold(product)
    request = product_write(server, "a teach")[:3]
    code, body = answers(server, *request)
    assert code == 504 and body["detail"].startswith(f"product p1 is not taught yet: {product} did not answer"), body
    for _ in range(3):
        began = time.monotonic()
        code, body = answers(server, *request)
        assert code == 504 and f"still waits for {product}, which did not answer" in body["detail"], body
        assert time.monotonic() - began < 2, "a retry waited on the share again"
    assert threads_waiting_on_a_share(server.process) == 1
    code, out, err = server.stop(signal.SIGINT)
    assert "Traceback" not in out + err, err[-3000:]


def test_two_products_linked_into_one_share_that_holds_their_teaches_teach_one_and_refuse_the_other_at_once(
        tmp_path, shares):
    server = shares.serve(folder_line(tmp_path))
    products, share = tmp_path / "art" / "products", tmp_path / "network"
    share.mkdir()
    for product_id in ("p1", "p2"):
        new_product(server, product_id, taught=True)
        (products / product_id).rename(share / product_id)
        (products / product_id).symlink_to(share / product_id)
    shares.hold(share)
    teaching = {product_id: ("POST", f"/api/products/{product_id}/teach",
                             {"images": [png_b64(part(seed)) for seed in TAUGHT]}) for product_id in ("p1", "p2")}
    code, body = answers(server, *teaching["p1"])
    assert code == 504 and body["detail"].startswith(f"product p1 is not taught yet: {products / 'p1'} did not "
                                                     f"answer within 3 s"), body
    # The teach of p1 runs on once the share answers, and the engine teaches one product at a time: p2's would then
    # be refused, so it is refused now, saying why.
    code, body = answers(server, *teaching["p2"])
    assert code == 504 and body["detail"].startswith(
        f"teaching product p2 is refused: a write of product p1 still waits for {products / 'p1'}"), body
    assert threads_waiting_on_a_share(server.process) == 1
    shares.release(share)
    said = (f"product p1 is taught now that {products / 'p1'} answered",
            f"product p1 was not taught once {products / 'p1'} answered")
    wait_for(lambda: any(line.startswith(said) for line in server.console()), "the console to say what became of p1",
             timeout=ANSWER_S)
    assert not [line for line in server.console() if line.startswith(("product p2 is taught now",
                                                                      "product p2 was not taught once"))]
    code, body = server.request(*teaching["p2"], timeout=120)
    assert code == 200, body
    code, out, err = server.stop(signal.SIGINT)
    assert "Traceback" not in out + err, err[-3000:]


def test_a_product_whose_models_folder_is_a_disk_of_its_own_is_taught_there_and_a_teach_it_holds_lands_once_it_answers(
        tmp_path, shares):
    models = tmp_path / "art" / "products" / "p1" / "models"
    site = folder_line(tmp_path)
    server = shares.serve(site, **hangs_as_it_writes(tmp_path, shares, models))
    teach(server)
    disk = tmp_path / "disk"
    disk.mkdir()
    in_namespace(shares, f'set -- "{models}" "{disk}"; cp -a "$1" "$2/m"; mount -t tmpfs tmpfs "$1"; '
                         f'cp -a "$2/m/." "$1"; rm -rf "$2/m"')
    request = product_write(server, "a teach")[:3]
    code, body = answers(server, *request)
    assert code == 200, body
    (tmp_path / "armed").touch()  # the disk stops answering as the next teach writes into it
    code, body = answers(server, *request)
    assert code == 504 and body["detail"].startswith(f"product p1 is not taught yet: {models} did not answer") and \
        body["detail"].endswith("it is stored once it answers, and until then the model taught before stays in use"), body
    shares.release(models)
    said = f"product p1 is taught now that {models} answered"
    wait_for(lambda: any(line.startswith(said) for line in server.console()), f"the console to say: {said}",
             timeout=ANSWER_S)
    assert answers(server, "GET", "/api/products/p1")[1]["modules_taught"][0]["taught"]
    # An import replaces the product's folder whole, which the disk on its models folder cannot follow: refused.
    method, path, body, sent = product_write(server, "an import over a product")
    code, body = answers(server, method, path, body, **sent)
    assert code == 400 and body["detail"].startswith(f"the package was not imported: {models} is a mount point"), body
    package = tmp_path / "p1.zip"
    package.write_bytes(server.request("GET", "/api/products/p1/export")[1])
    done = subprocess.run([*shares.enter(), OXBEL, "product", "import", "--force", str(package)],
                          env=child_env(OXBEL_CONFIG=str(site)), capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and f"{models} is a mount point" in done.stderr, done.stderr
    assert answers(server, "GET", "/api/products/p1")[1]["modules_taught"][0]["taught"]
    assert in_namespace(shares, f'stat -f -c %T "{models}/"') == "tmpfs\n"
    assert ".stage-" not in in_namespace(shares, f'ls -a "{models}" "{models}/.."')
    # What a teach killed midway left on that disk goes at the next start.
    in_namespace(shares, f'mkdir "{models}/.stage-left"')
    second = shares._serve(site, prefix=shares.enter())
    wait_for(lambda: ".stage-" not in in_namespace(shares, f'ls -a "{models}"'), "the start to clear the work folder")
    assert answers(second, "GET", "/api/products/p1")[1]["modules_taught"][0]["taught"]
    code, out, err = server.stop(signal.SIGINT)
    assert "Traceback" not in out + err, err[-3000:]
