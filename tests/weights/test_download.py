import hashlib
import http.client
import os
import urllib.error

import pytest

from oxbel import weights

BODY = bytes(range(256)) * 40  # 10240 bytes
SHA = hashlib.sha256(BODY).hexdigest()


def _progress_log():
    calls = []
    return calls, lambda done, total: calls.append((done, total))


@pytest.mark.parametrize("base, expected", [
    (None, "https://github.com/acme/w/releases/download/t1/m.onnx"),
    ("", "https://github.com/acme/w/releases/download/t1/m.onnx"),
    ("http://mirror.local/x", "http://mirror.local/x/m.onnx"),
    ("http://mirror.local/x///", "http://mirror.local/x/m.onnx"),
    ("file:///srv/bundle/", "file:///srv/bundle/m.onnx"),
])
def test_mirror_address(monkeypatch, base, expected):
    if base is not None:
        monkeypatch.setenv("OXBEL_WEIGHTS_BASE_URL", base)
    assert weights._url("acme/w", "t1", "m.onnx") == expected


@pytest.mark.parametrize("meta, mirror_first, expected", [
    ({}, False, ["M"]),
    ({"origin": ""}, True, ["M"]),
    ({"origin": None}, False, ["M"]),
    ({"origin": "O"}, False, ["O", "M"]),
    ({"origin": "O"}, 1, ["M", "O"]),
])
def test_source_order(monkeypatch, meta, mirror_first, expected):
    monkeypatch.setenv("OXBEL_WEIGHTS_BASE_URL", "http://m")
    got = weights._sources("r", "t", "f", meta, mirror_first)
    assert got == [{"M": "http://m/f", "O": "O"}[k] for k in expected]


def test_opener_remembers_its_url_and_identifies_itself(server):
    first = server.serve("/a", b"A")
    server.serve("/b", b"B")
    openers = [weights._opener(u) for u in (first, server.url("/b"))]
    with openers[0]() as reply:
        assert reply.read() == b"A"
    with openers[1]() as reply:
        assert reply.read() == b"B"
    with openers[1](first) as reply:
        assert reply.read() == b"A"
    assert {r["agent"] for r in server.log} == {"oxbel"}
    with pytest.raises(urllib.error.HTTPError) as info:
        weights._opener(server.url("/missing"))()
    assert info.value.code == 404


def test_place_verified_then_renamed(server, tmp_path):
    dest = tmp_path / "cache" / "m.onnx"
    calls, on_progress = _progress_log()
    weights._place(weights._opener(server.serve("/m", BODY)), dest, SHA, len(BODY), on_progress)
    assert dest.read_bytes() == BODY
    assert os.listdir(dest.parent) == ["m.onnx"]
    assert calls == [(len(BODY), len(BODY))]


@pytest.mark.parametrize("served, size, message", [
    (BODY[:-1] + b"!", len(BODY), "m.onnx.{pid}.part: sha256 "),
    (BODY[:5000], len(BODY), "m.onnx.{pid}.part: size 5000 != expected 10240"),
])
def test_corrupt_download_never_takes_the_final_name(server, tmp_path, served, size, message):
    dest = tmp_path / "m.onnx"
    dest.write_bytes(b"old")
    with pytest.raises(weights.ChecksumMismatch) as info:
        weights._place(weights._opener(server.serve("/m", served)), dest, SHA, size, None)
    assert str(info.value).startswith(message.format(pid=os.getpid()))
    assert dest.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["m.onnx"]


def test_cut_transfer_leaves_no_temporary(server, tmp_path):
    dest = tmp_path / "d" / "m.onnx"
    with pytest.raises(http.client.IncompleteRead):
        weights._place(weights._opener(server.serve("/m", BODY, "cut", 3000)), dest, SHA, len(BODY), None)
    assert os.listdir(dest.parent) == []


def test_failing_source_leaves_no_temporary(tmp_path):
    def refuse():
        raise ConnectionRefusedError("no")
    dest = tmp_path / "new" / "m.onnx"
    with pytest.raises(ConnectionRefusedError):
        weights._place(refuse, dest, SHA, 1, None)
    assert dest.parent.is_dir() and os.listdir(dest.parent) == []


def test_empty_file_is_placed_without_progress(tmp_path):
    calls, on_progress = _progress_log()
    source = tmp_path / "empty"
    source.write_bytes(b"")
    dest = tmp_path / "out" / "e.bin"
    weights._place(lambda: open(source, "rb"), dest, hashlib.sha256(b"").hexdigest(), 0, on_progress)
    assert dest.read_bytes() == b"" and calls == []


def test_file_mirror_runs_the_whole_road(tmp_path, monkeypatch):
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    (bundle / "m.onnx").write_bytes(BODY)
    monkeypatch.setenv("OXBEL_WEIGHTS_BASE_URL", bundle.as_uri() + "/")
    address = weights._url("acme/w", "t1", "m.onnx")
    dest = tmp_path / "cache" / "m.onnx"
    weights._place(weights._opener(address), dest, SHA, len(BODY), None)
    assert dest.read_bytes() == BODY
    with pytest.raises(urllib.error.URLError):
        weights._opener(weights._url("acme/w", "t1", "gone.onnx"))()


def test_progress_line_on_a_terminal(terminal):
    terminal = terminal()
    show = weights._progress("model.onnx")
    show(5242880, 104857600)
    show(0, 0)
    show(3 << 20, 1 << 20)
    assert terminal.parts == [
        "\r  model.onnx      5.0 / 100.0MB    5.0%",
        "\r  model.onnx      0.0 / 0.0MB    0.0%",
        "\r  model.onnx      3.0 / 1.0MB  300.0%",
    ]


def test_no_progress_off_a_terminal(capsys):
    weights._progress("model.onnx")(1, 2)
    assert capsys.readouterr().err == ""


# ------------------------------------------------------------ resumable

def _resume(tmp_path, data: bytes | None):
    partial = tmp_path / "big.bin.resume"
    if data is not None:
        partial.write_bytes(data)
    return tmp_path / "big.bin", partial


@pytest.mark.parametrize("mode, have, ranges, first_report", [
    ("range", None, [None], 1024 * 10),           # nothing kept: no Range header
    ("range", b"", [None], 1024 * 10),            # an empty partial counts as none
    ("range", BODY[:4000], ["bytes=4000-"], 10240),  # appended: progress starts at the offset
    ("plain", BODY[:4000], ["bytes=4000-"], 10240),  # range ignored: rewritten from the start
    ("plain", b"x" * 10241, [None], 10240),       # longer than the file: dropped first
    ("range", BODY, ["bytes=10240-"], None),      # whole already: 416, no transfer
])
def test_resumable_states(server, tmp_path, mode, have, ranges, first_report):
    dest, partial = _resume(tmp_path, have)
    calls, on_progress = _progress_log()
    weights._place_resumable(server.serve("/big", BODY, mode), dest, SHA, len(BODY), on_progress)
    assert dest.read_bytes() == BODY and not partial.exists()
    assert server.ranges("/big") == ranges
    assert [c[0] for c in calls][:1] == ([first_report] if first_report else [])


def test_cut_transfer_resumes_without_refetching(server, tmp_path):
    dest, partial = _resume(tmp_path, None)
    address = server.serve("/big", BODY, "cut", 6000)
    with pytest.raises(http.client.IncompleteRead):
        weights._place_resumable(address, dest, SHA, len(BODY), None)
    assert partial.read_bytes() == BODY[:6000] and not dest.exists()
    server.routes["/big"].mode = "range"
    weights._place_resumable(address, dest, SHA, len(BODY), None)
    assert dest.read_bytes() == BODY and not partial.exists()
    assert server.ranges("/big") == [None, "bytes=6000-"]


@pytest.mark.parametrize("have", [
    BODY[:-1] + b"!",    # whole length, wrong content: 416, verified, dropped
    b"!" + BODY[1:100],  # wrong prefix: the rest is appended (206), the whole fails
])
def test_resumed_file_failing_verification_is_dropped(server, tmp_path, have):
    dest, partial = _resume(tmp_path, have)
    with pytest.raises(weights.ChecksumMismatch):
        weights._place_resumable(server.serve("/big", BODY, "range"), dest, SHA, len(BODY), None)
    assert os.listdir(tmp_path) == []
    weights._place_resumable(server.serve("/big", BODY, "range"), dest, SHA, len(BODY), None)
    assert dest.read_bytes() == BODY
    assert server.ranges("/big")[-1] is None  # the next attempt starts from nothing


def test_416_short_of_the_size_propagates_and_keeps_partial(server, tmp_path):
    dest, partial = _resume(tmp_path, BODY[:10])
    with pytest.raises(urllib.error.HTTPError) as info:
        weights._place_resumable(server.serve("/big", BODY, "416"), dest, SHA, len(BODY), None)
    assert info.value.code == 416
    assert partial.read_bytes() == BODY[:10] and not dest.exists()


# ------------------------------------------------------------ credentials

def test_credentials_travel_as_header_not_in_address(server, tmp_path):
    server.serve("/m", BODY)
    server.serve("/moved", b"/m", "redirect")
    address = server.url("/moved").replace("http://", "http://us%40er:s3cret@")
    dest = tmp_path / "m.onnx"
    weights._place(weights._opener(address), dest, SHA, len(BODY), None)
    assert dest.read_bytes() == BODY
    first, redirected = server.log
    assert first["auth"] == "Basic dXNAZXI6czNjcmV0"  # "us@er:s3cret"
    assert redirected["path"] == "/m" and redirected["auth"] is None
