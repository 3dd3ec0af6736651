"""A line whose folders are on a share that stops answering, through a real `oxbel serve`: a call that touches a
hung folder waits in the kernel until the share comes back, so only the thread that made it may wait. Health,
status, the stop and signals answer all along, and nothing the line owed is lost once the share is back."""

import signal
import threading
import time

import pytest

from .conftest import wait_for, write_site
from .test_watch_folder import drop, hotdir_site, logged, picture, teach

# Well within the 20 s in which a server ends after SIGTERM, and above what a loaded machine takes to answer.
ANSWER_S = 8


def answers(server, method: str, path: str, body=None) -> tuple:
    """(status, body) of a request that must be answered within ANSWER_S though a share hangs."""
    started = time.monotonic()
    reply = server.request(method, path, body, timeout=ANSWER_S)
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


def start_in_background(server, product_id="p1") -> dict:
    """Posts a start on a thread of its own (it may wait on the hung share); its answer lands in the dict."""
    answer = {}

    def post():
        answer["reply"] = server.request("POST", "/api/runtime/start", {"product_id": product_id}, timeout=60)

    threading.Thread(target=post, daemon=True).start()
    return answer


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
