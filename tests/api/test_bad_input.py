"""Hostile input and a line PC's accidents against a real `oxbel serve`: bounded bodies, plain ids, damaged
packages, small files that would cost gigabytes, a torn log, a full disk. No answer here is a 5xx."""

import base64
import hashlib
import http.client
import io
import json
import math
import os
import shutil
import signal
import subprocess
import tempfile
import unicodedata
import urllib.parse
import zipfile
from pathlib import Path

import numpy as np
import pytest
import yaml

from ..conftest import OXBEL, child_env, fill, oxbel_run, png_of_zeros, small_file_system
from .conftest import Server, part, png_b64, wait_for, write_site

SOFTWARE_IO = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
               "trigger": {"source": "software"}, "sinks": [{"type": "textdrain"}]}
UPLOAD_MB = 2


def site_with(folder: Path, io=SOFTWARE_IO, **site) -> Path:
    return write_site(folder, io, **site)


@pytest.fixture(scope="module")
def line(tmp_path_factory):
    """One server for the tables: a product `demo` exists, uploads are bounded at UPLOAD_MB."""
    folder = tmp_path_factory.mktemp("line")
    server = Server(site_with(folder, max_upload_mb=UPLOAD_MB))
    server.site, server.products = folder / "site.yaml", folder / "art" / "products"
    assert server.request("POST", "/api/products", {"product_id": "demo", "modules": ["anomaly"]})[0] == 201
    yield server
    server.close()


def peak_rss_mb(server) -> float:
    for row in Path(f"/proc/{server.process.pid}/status").read_text().splitlines():
        if row.startswith("VmHWM:"):
            return int(row.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def no_5xx(answer):
    status, body = answer
    assert status < 500, (status, body)
    return answer


def products_left(server) -> list[str]:
    status, body = no_5xx(server.request("GET", "/api/products"))
    return body["products"]


# ------------------------------------------------------------------ bodies

def big_json(size: int) -> bytes:
    return json.dumps({"pad": "x" * size}).encode()


def raw_request(server, method: str, path: str, headers: dict, body: bytes = b"") -> tuple[int, dict]:
    """One request over a plain socket that sends only `body`, however much `headers` announce, then reads the
    answer: a server that refuses early must not need the rest."""
    import socket

    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as conn:
        head = "".join(f"{k}: {v}\r\n" for k, v in {"Host": "127.0.0.1", **headers}.items())
        conn.sendall(f"{method} {path} HTTP/1.1\r\n{head}\r\n".encode() + body)
        reply = http.client.HTTPResponse(conn)
        reply.begin()
        return reply.status, json.loads(reply.read())


# The length a body announces is refused before any of it is read.
@pytest.mark.parametrize("method, path, size, shown", [
    ("POST", "/runtime/trigger", 50 << 20, "1 MB"),
    ("PUT", "/api/settings/io", 10 << 20, "1 MB"),
    ("POST", "/api/products", (1 << 20) + 1, "1 MB"),
    ("POST", "/api/products/demo/teach", 3 << 20, "site.max_upload_mb"),
    ("POST", "/api/products/demo/calibrate", 3 << 20, "site.max_upload_mb"),
    ("POST", "/api/products/import", 3 << 20, "site.max_upload_mb"),
    ("POST", "/api/training/demo/start", 3 << 20, "site.max_upload_mb"),
])
def test_request_bodies_are_bounded(line, method, path, size, shown):
    before = line.site.read_bytes()
    status, body = raw_request(line, method, path, {"Content-Type": "application/json", "Content-Length": size})
    assert status == 413 and f"larger than {UPLOAD_MB if 'upload' in shown else 1} MB" in body["detail"], body
    assert shown in body["detail"] and path in body["detail"], body
    assert line.site.read_bytes() == before and products_left(line) == ["demo"]


# A body that announces no length is cut off where it passes the bound; a body within it still goes through.
@pytest.mark.parametrize("path, size, status", [
    ("/runtime/trigger", (1 << 20) + 4096, 413),
    ("/api/products/import", (UPLOAD_MB << 20) + 4096, 413),
    ("/api/products/import", 1 << 20, 400),              # arrives whole: it is just no package
])
def test_a_body_without_a_length_is_cut_off_at_the_bound(line, path, size, status):
    piece = 64 << 10
    chunks = b"".join(b"%x\r\n" % len(c) + c + b"\r\n" for c in
                      (b" " * min(piece, size - at) for at in range(0, size, piece)))
    end = b"0\r\n\r\n" if status != 413 else b""
    got, body = raw_request(line, "POST", path, {"Content-Type": "application/json", "Transfer-Encoding": "chunked"},
                            chunks + end)
    assert got == status and ("larger than" in body["detail"]) == (status == 413), body


# ------------------------------------------------------------------ ids

LONG = "x" * 300
IMAGE = png_b64(part(1)[:8, :8])  # small: a route that cannot be matched answers before reading the body
ID_ROUTES = [
    ("POST", "/api/products", lambda i: {"product_id": i, "modules": ["anomaly"]}),
    ("GET", "/api/products/{}", None),
    ("POST", "/api/products/{}/teach", lambda i: {"images": [IMAGE]}),
    ("POST", "/api/products/{}/calibrate", lambda i: {"good": [IMAGE], "defect": [IMAGE]}),
    ("GET", "/api/products/{}/logs", None),
    ("GET", "/api/products/{}/logs/a.jpg", None),
    ("GET", "/api/products/{}/export", None),
    ("POST", "/api/runtime/start", lambda i: {"product_id": i}),
    ("GET", "/api/training/preflight?product_id={}", None),
    ("POST", "/api/training/{}/start", lambda i: {"images": [IMAGE]}),
    ("GET", "/api/training/{}", None),
    ("POST", "/api/training/{}/cancel", None),
    ("POST", "/api/training/{}/preview", lambda i: {"images": [IMAGE], "prompt": "scratch"}),
    ("GET", "/api/training/{}/preview", None),
    ("POST", "/api/training/{}/preview/cancel", None),
]


# An id that names a folder by a path ("../demo" reached "demo") or that no file system takes is refused;
# where the router cannot even match it, the answer is that there is no such route. Nothing is made or run.
@pytest.mark.parametrize("product_id", ["../demo", "sub/demo", "/tmp/demo", LONG, "é" * 200, ".hidden"])
@pytest.mark.parametrize("method, path, body", ID_ROUTES, ids=[f"{m} {p}" for m, p, _ in ID_ROUTES])
def test_product_ids_are_one_plain_name(line, product_id, method, path, body):
    from urllib.parse import quote

    status, answer = line.request(method, path.format(quote(product_id, safe="")),
                                  None if body is None else body(product_id))
    if "/" in product_id and "{}" in path.split("?")[0]:  # no route has a folder path in its place
        assert status in (404, 405) and answer["detail"].startswith(("no such route", method)), (status, answer)
    else:
        assert status == 400, (status, answer)
    assert products_left(line) == ["demo"]
    assert line.request("GET", "/api/runtime/status")[1]["running"] is False


def test_an_import_under_a_path_like_id_is_refused(line, tmp_path):
    archive = package(tmp_path / "p.zip", {"product.json": b"{}"}, product_id="../fresh0")
    for query in ("", "?product_id=../fresh0"):
        status, body = line.request("POST", "/api/products/import" + query, raw=archive.read_bytes())
        assert status == 400 and "not a plain name" in body["detail"], body
    assert products_left(line) == ["demo"] and not (line.products / "fresh0").exists()


# The longest ids a product may have, in characters and in bytes: its package is made, and named after it.
@pytest.mark.parametrize("product_id", ["x" * 255, "é" * 127])
def test_a_product_with_the_longest_id_is_exported(tmp_path, serve, product_id):
    import urllib.request
    from urllib.parse import quote, unquote

    server = serve(site_with(tmp_path))
    assert server.request("POST", "/api/products", {"product_id": product_id, "modules": ["anomaly"]})[0] == 201
    with urllib.request.urlopen(f"{server.base}/api/products/{quote(product_id, safe='')}/export") as reply:
        named = reply.headers.get_filename()
        (tmp_path / "p.zip").write_bytes(reply.read())
    assert unquote(named.removeprefix("utf-8''")) == f"{product_id}.zip"
    with zipfile.ZipFile(tmp_path / "p.zip") as archive:
        assert json.loads(archive.read("oxbel-product.json"))["product_id"] == product_id
    wait_for(lambda: not list((tmp_path / "art" / "products").glob(".stage-*")), "the export's work folder to go")


@pytest.mark.parametrize("args", [
    ("product", "export", "../demo", "-o", "{tmp}/x.zip"),
    ("product", "import", "{tmp}/p.zip", "--as", "sub/demo"),
    ("product", "import", "{tmp}/p.zip"),                     # the package's own id is "../fresh0"
])
def test_the_command_line_takes_plain_ids_only(tmp_path, args):
    site = site_with(tmp_path)
    (tmp_path / "art" / "products" / "demo").mkdir(parents=True)
    (tmp_path / "art" / "products" / "demo" / "product.json").write_text("{}")
    package(tmp_path / "p.zip", {"product.json": b"{}"}, product_id="../fresh0")
    done = oxbel_run(*(a.format(tmp=tmp_path) for a in args), OXBEL_CONFIG=str(site))
    assert done.returncode == 1 and "is not a plain name" in done.stderr, done.stderr
    assert sorted(os.listdir(tmp_path / "art" / "products")) == ["demo"] and not (tmp_path / "x.zip").exists()


# ------------------------------------------------------------------ packages

def package(path: Path, files: dict, manifest=None, extra=None, **fields) -> Path:
    listed = {name: {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)} for name, data in files.items()}
    body = {"format": 1, "oxbel": "0.1.0", "product_id": "fresh", "with_images": False, "files": listed, **fields}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in {**files, **(extra or {})}.items():
            z.writestr(name, data)
        z.writestr("oxbel-product.json", manifest if isinstance(manifest, str) else json.dumps(
            body if manifest is None else manifest))
    return path


def flipped(path: Path, name: str) -> Path:
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    data[info.header_offset + 30 + len(info.filename) + len(info.extra) + info.compress_size // 2] ^= 0xFF
    path.write_bytes(bytes(data))
    return path


GOOD = {"product.json": b'{"modules": ["anomaly"]}', "models/bank.bin": bytes(range(256)) * 16}
DAMAGED = {
    "a flipped byte": lambda p: flipped(package(p, GOOD), "models/bank.bin"),
    "a checksum that differs": lambda p: package(p, GOOD, manifest={
        "format": 1, "product_id": "fresh", "files": {n: {"sha256": "0" * 64, "size": len(d)} for n, d in GOOD.items()}}),
    "no files": lambda p: package(p, GOOD, manifest={"format": 1, "product_id": "fresh"}),
    "files as a list": lambda p: package(p, GOOD, manifest={"format": 1, "product_id": "fresh", "files": list(GOOD)}),
    "no product id": lambda p: package(p, GOOD, manifest={"format": 1, "files": {}}),
    "an entry named .": lambda p: package(p, {**GOOD, ".": b"x"}),
    "a 300-character name": lambda p: package(p, {**GOOD, "models/" + "n" * 300: b"x"}),
    "a file over a folder": lambda p: package(p, {**GOOD, "models": b"x"}),
    "branches: 7": lambda p: package(p, {**GOOD, "duduz/duduz_meta.json": b'{"requires_oxbel": "99", "branches": 7}'}),
    "an id that is no UTF-8": lambda p: package(
        p, GOOD, manifest='{"format": 1, "product_id": "fresh\\udcff", "files": {}}'),
    "not a zip": lambda p: (p.write_bytes(b"PK\3\4 not really"), p)[1],
    "no definition": lambda p: package(p, {"models/bank.bin": GOOD["models/bank.bin"]}),
}


@pytest.mark.parametrize("damage", DAMAGED)
def test_damaged_packages_answer_400_and_leave_nothing(line, tmp_path, damage):
    archive = DAMAGED[damage](tmp_path / "p.zip")
    status, body = line.request("POST", "/api/products/import", raw=archive.read_bytes())
    assert status == 400 and body["detail"] and "KeyError" not in body["detail"], body
    assert products_left(line) == ["demo"] and os.listdir(line.products) == ["demo"]


def test_a_refused_forced_import_leaves_the_product_as_it_was(line, tmp_path):
    before = {p: p.read_bytes() for p in (line.products / "demo").rglob("*") if p.is_file()}
    archive = flipped(package(tmp_path / "p.zip", GOOD, product_id="demo"), "models/bank.bin")
    status, body = line.request("POST", "/api/products/import?force=true", raw=archive.read_bytes())
    assert status == 400 and "did not survive the transfer: models/bank.bin" in body["detail"], body
    assert {p: p.read_bytes() for p in (line.products / "demo").rglob("*") if p.is_file()} == before
    assert os.listdir(line.products) == ["demo"]


@pytest.mark.parametrize("damage, said", [("no files", '"files" is missing'), ("a flipped byte", "did not survive"),
                                          ("no definition", "lists no product.json, the product's definition")])
def test_the_command_line_says_what_is_wrong_and_leaves_nothing(tmp_path, damage, said):
    site = site_with(tmp_path)
    archive = DAMAGED[damage](tmp_path / "p.zip")
    done = oxbel_run("product", "import", str(archive), OXBEL_CONFIG=str(site))
    assert done.returncode == 1 and said in done.stderr and "Traceback" not in done.stderr, done.stderr
    assert not (tmp_path / "art" / "products" / "fresh").exists()


def forged_package(path: Path, entries: int) -> Path:
    """Many empty entries, each of which lets the manifest grow, and a manifest filled to that bound with
    the value that costs the most to parse for its bytes: an empty list."""
    names = [f"logs/{i:012d}_{'n' * 24}.jpg" for i in range(entries)]
    bound = (64 << 10) + sum(160 + 6 * len(name) for name in names) + 160 + 6 * len("oxbel-product.json")
    head, tail = '{"format": 1, "product_id": "forged", "files": {}, "pad": [', "[]]}"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name in names:
            z.writestr(name, b"")
        z.writestr("oxbel-product.json", head + "[]," * ((bound - len(head) - len(tail)) // 3 - 1) + tail)
    return path


def peak_mb_of(*args: str, **env: str) -> tuple[float, subprocess.CompletedProcess]:
    """The peak memory of `oxbel <args>` in a process of its own, and what it said."""
    with open(os.devnull, "rb") as stdin, tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen([OXBEL, *args], env=child_env(**env), stdin=stdin, stdout=out, stderr=err, text=True)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0), err.seek(0)
        return usage.ru_maxrss / 1024, subprocess.CompletedProcess(args, child.returncode, out.read(), err.read())


def own_peak() -> dict:
    """The environment of a process whose peak memory is measured. Under AddressSanitizer its memory freed is
    reused at once, as without it: by default the sanitizer holds freed blocks aside (up to 256 MB) to catch a
    use after free, and the peak would count every buffer the process ever had instead of those it holds at
    once."""
    options = os.environ.get("ASAN_OPTIONS")
    if options is None:
        return {}
    return {"ASAN_OPTIONS": f"{options}:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}


# A package that forges its manifest to cost ~100 times its size to parse is refused holding little more than a
# genuine one does: through the route (the server's peak) and the command line (the command's peak).
def test_a_forged_manifest_is_refused_without_the_memory_it_asks_for(tmp_path, serve):
    forged = forged_package(tmp_path / "forged.zip", 10_000)
    assert forged.stat().st_size < 2 << 20
    site = site_with(tmp_path)
    server = serve(site, **own_peak())
    before = peak_rss_mb(server)
    status, body = server.request("POST", "/api/products/import", raw=forged.read_bytes())
    assert status == 400 and "far more than a manifest of its 10001 entries ever does" in body["detail"], body
    assert peak_rss_mb(server) - before < 50
    assert products_left(server) == []

    genuine = package(tmp_path / "genuine.zip", GOOD)
    usual, done = peak_mb_of("product", "import", str(genuine), OXBEL_CONFIG=str(site), **own_peak())
    assert done.returncode == 0, done.stderr
    peak, done = peak_mb_of("product", "import", str(forged), OXBEL_CONFIG=str(site), **own_peak())
    assert done.returncode == 1 and "far more than a manifest" in done.stderr, done.stderr
    assert peak - usual < 50, (peak, usual)
    assert not (tmp_path / "art" / "products" / "forged").exists()


def without(path: Path, *names: str) -> Path:
    """The package with the entries `names` taken out, as a zip tool takes them out: its manifest unchanged."""
    kept = path.with_suffix(".kept.zip")
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(kept, "w", zipfile.ZIP_DEFLATED) as z:
        for info in source.infolist():
            if info.filename not in names:
                z.writestr(info, source.read(info))
    return kept.replace(path)


PICTURES = {f"images/good_{n:02d}.png": bytes([n]) * 2048 for n in range(20)}
INCOMPLETE = {
    # An export with 20 pictures of which all but two were taken out.
    "pictures taken out": (lambda p: without(package(p, {**GOOD, **PICTURES}), *list(PICTURES)[2:]),
                           "package is incomplete - 18 file(s) listed but not present: images/good_02.png, "
                           "images/good_03.png, images/good_04.png"),
    # Two entries, and a manifest that lists five more files.
    "five listed more": (lambda p: without(package(p, {"product.json": GOOD["product.json"],
                                                       **{f"{n}.bin": n.encode() * 64 for n in "edcba"}}),
                                           *(f"{n}.bin" for n in "abcde")),
                         "package is incomplete - 5 file(s) listed but not present: a.bin, b.bin, c.bin"),
}


# A package that lacks some of the files its manifest lists was damaged on its way, not forged: it is named so,
# through the route and the command line, and nothing of it is kept.
@pytest.mark.parametrize("case", INCOMPLETE)
def test_a_package_missing_files_it_lists_is_called_incomplete(line, tmp_path, case):
    make, said = INCOMPLETE[case]
    archive = make(tmp_path / "p.zip")
    status, body = line.request("POST", "/api/products/import", raw=archive.read_bytes())
    assert status == 400 and body["detail"] == said, body
    assert products_left(line) == ["demo"] and os.listdir(line.products) == ["demo"]

    site = site_with(tmp_path / "cli")
    done = oxbel_run("product", "import", str(archive), OXBEL_CONFIG=str(site))
    assert done.returncode == 1 and said in done.stderr and "Traceback" not in done.stderr, done.stderr
    assert not (tmp_path / "cli" / "art" / "products" / "fresh").exists()


def test_staging_left_by_a_killed_import_goes_at_the_next_start(tmp_path):
    site = site_with(tmp_path)
    stale = tmp_path / "art" / "products" / ".import-k9x2" / "new" / "models"
    stale.mkdir(parents=True)
    (stale / "bank.bin").write_bytes(b"\0" * (1 << 20))
    server = Server(site)
    try:
        assert not stale.parents[1].exists()
    finally:
        server.close()


# ------------------------------------------------------------------ names that become files

@pytest.fixture(scope="module")
def names(tmp_path_factory):
    """A server whose products are written by hand, each under a name of its own."""
    folder = tmp_path_factory.mktemp("names")
    server = Server(site_with(folder))
    server.products = folder / "art" / "products"
    server.products.mkdir(parents=True)
    yield server
    server.close()


def by_hand(server, product_id: str, definition: dict) -> Path:
    folder = server.products / product_id
    folder.mkdir()
    (folder / "product.json").write_text(json.dumps(definition), encoding="utf-8")
    return folder


def with_regions(*names: str) -> dict:
    return {"modules": ["anomaly"], "regions": [{"name": name, "modules": ["anomaly"]} for name in names]}


# <region>__anomaly.json in 255 bytes, the most a file name may take on any disk the product travels to.
FITS = "n" * 241
# A region's name begins the names of its taught states' files: what every disk the product travels to holds
# (Linux, Windows, a USB stick), short enough for each such file name, and not one that such a disk takes for
# another region's (in another case, or its letters composed otherwise).
BAD_REGIONS = {
    "too long": ((FITS + "n",), ["'regions[0].name'", "takes 242 bytes", "at most 241 bytes"]),
    "too long in Hangul": (("\ub77c" * 81,), ["takes 243 bytes", "at most 241 bytes"]),
    "a line break": (("a\nb",), ["'regions[0].name' 'a\\nb' holds the control character '\\n'"]),
    "blanks": ((" \t ",), ["'regions[0].name' ' \\t '"]),
    "reserved characters": (("a:b*?<>|",), ["'regions[0].name' 'a:b*?<>|' holds ':'"]),
    "a trailing dot": (("zone.",), ["'regions[0].name' 'zone.' ends in a dot or a blank"]),
    "a trailing blank": (("zone ",), ["'regions[0].name' 'zone ' ends in a dot or a blank"]),
    "a leading blank": ((" zone",), ["'regions[0].name' ' zone' begins with a blank"]),
    "a device's name": (("Com1.left",), ["'regions[0].name' 'Com1.left' is a name Windows keeps for a device "
                                         "(COM1, with any extension and in any case)"]),
    "composed and decomposed": (("\u00e9", "e\u0301"), ["'regions[0].name' '\u00e9'"]),
    "Hangul composed and decomposed": (("\ub77c\ubca8", unicodedata.normalize("NFD", "\ub77c\ubca8")),
                                       ["'regions[0].name' '\ub77c\ubca8'", "how their letters are encoded"]),
    "a path": (("../../escape",), ["'regions[0].name' '../../escape'"]),
    "one name in two cases": (("Label", "label"), ["'regions[1].name' 'label'", "'regions[0].name' 'Label'"]),
}


@pytest.mark.parametrize("case", BAD_REGIONS)
def test_a_region_name_no_disk_takes_is_refused_wherever_a_definition_comes_in(names, tmp_path, case):
    regions, said = BAD_REGIONS[case]
    product_id = case.replace(" ", "-")
    folder = by_hand(names, product_id, with_regions(*regions))

    def refused(answer, status):
        assert answer[0] == status and all(part in answer[1]["detail"] for part in said), answer
        return answer[1]["detail"]

    refused(names.request("GET", f"/api/products/{product_id}"), 422)
    refused(names.request("POST", f"/api/products/{product_id}/teach", {"images": [IMAGE]}), 400)
    detail = refused(names.request("POST", "/api/runtime/start", {"product_id": product_id}), 400)
    assert detail.startswith(f"the run cannot start: product {product_id}: "), detail
    assert names.request("GET", "/api/runtime/status")[1]["running"] is False
    assert sorted(os.listdir(folder)) == ["product.json"]

    archive = package(tmp_path / "p.zip", {"product.json": json.dumps(with_regions(*regions)).encode()},
                      product_id=f"packed-{product_id}")
    detail = refused(names.request("POST", "/api/products/import", raw=archive.read_bytes()), 400)
    assert detail.startswith(f"product packed-{product_id}: "), detail
    assert not (names.products / f"packed-{product_id}").exists()
    assert not [name for name in os.listdir(names.products) if name.startswith(".")]


def quoted(product_id: str) -> str:
    return urllib.parse.quote(product_id, safe="")


def runs_with_its_teaching(server, product_id: str) -> None:
    """The product is taught through the server, reads taught, starts without a warning and judges a part."""
    at = f"/api/products/{quoted(product_id)}"
    goods = [png_b64(part(seed)) for seed in range(10, 14)]
    status, body = server.request("POST", f"{at}/teach", {"images": goods})
    assert status == 200, body
    status, body = server.request("GET", at)
    assert status == 200 and all(entry["taught"] for entry in body["modules_taught"]), body
    status, body = server.request("POST", "/api/runtime/start", {"product_id": product_id})
    assert status == 200 and not body.get("warning"), body
    try:
        assert server.request("POST", "/runtime/trigger", {})[0] == 200
        counts = wait_for(lambda: sum((body := server.request("GET", "/api/runtime/status")[1])["counts"].values())
                          and body["counts"], "the part's result")
        assert counts["ERROR"] == 0, server.request("GET", "/api/runtime/status")[1]
    finally:
        assert server.request("POST", "/api/runtime/stop")[0] == 200


# Names a line gives its regions, as the earlier builds created and taught them: letters of any script, digits,
# '-', '_', '.', blanks within, composed or decomposed (the files keep the name as given), up to the longest
# whose state file fits in 255 bytes (80 Hangul syllables, 240 bytes). Each is taught, runs with its teaching, travels in a package and comes back.
STORED_REGIONS = ["\ub77c\ubca8", "\uc601\uc5ed1", "zone.1", "Zone A", "\u00e1rea", "a\u0301rea", "\ub77c" * 80]


@pytest.mark.parametrize("region", STORED_REGIONS, ids=lambda name: name if len(name) < 12 else f"{len(name)} x {name[0]}")
def test_a_region_named_as_a_line_names_it_runs_with_its_teaching(names, region):
    product_id = f"region-{STORED_REGIONS.index(region)}"
    by_hand(names, product_id, with_regions(region))
    runs_with_its_teaching(names, product_id)
    assert f"{region}__anomaly.json" in os.listdir(names.products / product_id / "models")

    status, packed = names.request("GET", f"/api/products/{product_id}/export")
    assert status == 200, packed
    status, body = names.request("POST", f"/api/products/import?product_id={product_id}-copy", raw=packed)
    assert status == 201, body
    taught = names.request("GET", f"/api/products/{product_id}-copy")[1]["modules_taught"]
    assert [entry["region"] for entry in taught] == [None, region] and all(e["taught"] for e in taught), taught


def test_the_longest_region_name_that_fits_is_taught(names):
    by_hand(names, "longest", with_regions(FITS))
    goods = [png_b64(part(seed)) for seed in range(10, 14)]
    assert names.request("POST", "/api/products/longest/teach", {"images": goods})[0] == 200
    assert f"{FITS}__anomaly.json" in os.listdir(names.products / "longest" / "models")
    assert names.request("GET", "/api/products/longest")[0] == 200


# Ids no new product takes: what a Windows line PC or a USB stick cannot hold as a folder, and ids that such a disk
# takes for a stored product's (another case, letters composed otherwise).
NEW_IDS = {
    "CON": "product id 'CON' is a name Windows keeps for a device (CON, with any extension and in any case)",
    "nul": "product id 'nul' is a name Windows keeps for a device (NUL,",
    "lpt1.txt": "product id 'lpt1.txt' is a name Windows keeps for a device (LPT1,",
    "a:b": "product id 'a:b' holds ':', which Windows takes in no name",
    "x.": "product id 'x.' ends in a dot or a blank, which Windows drops from a name",
    "x ": "product id 'x ' ends in a dot or a blank, which Windows drops from a name",
    "Case": "product id 'Case' differs from the product 'case' here only in case",
    "caf\u00e9": "product id 'caf\u00e9' differs from the product 'cafe\u0301' here only in case",
}


def stored_beside(products: Path) -> None:
    """The products that the ids differing from another only in case meet."""
    for product_id in ("case", "cafe\u0301"):
        (products / product_id).mkdir(parents=True, exist_ok=True)
        (products / product_id / "product.json").write_text('{"modules": ["anomaly"]}', encoding="utf-8")


@pytest.mark.parametrize("product_id", NEW_IDS)
def test_an_id_a_line_pcs_disk_cannot_hold_is_refused_for_a_new_product(names, tmp_path, product_id):
    said = NEW_IDS[product_id]
    stored_beside(names.products)
    status, body = names.request("POST", "/api/products", {"product_id": product_id, "modules": ["anomaly"]})
    assert status == 400 and said in body["detail"], body
    archive = package(tmp_path / "p.zip", {"product.json": b'{"modules": ["anomaly"]}'}, product_id=product_id)
    status, body = names.request("POST", f"/api/products/import?product_id={quoted(product_id)}",
                                 raw=archive.read_bytes())
    assert status == 400 and said in body["detail"], body
    status, body = names.request("POST", "/api/products/import", raw=archive.read_bytes())
    assert status == 400 and said in body["detail"], body
    assert product_id not in names.request("GET", "/api/products")[1]["products"]

    site = site_with(tmp_path / "cli")
    stored_beside(tmp_path / "cli" / "art" / "products")
    done = oxbel_run("product", "import", str(archive), "--as", product_id, OXBEL_CONFIG=str(site))
    assert done.returncode == 1 and said in done.stderr and "Traceback" not in done.stderr, done.stderr


# The products an earlier build stored under such ids are listed, read, taught, run and exported as before.
@pytest.mark.parametrize("product_id", NEW_IDS)
def test_a_product_stored_under_such_an_id_keeps_working(names, product_id):
    stored_beside(names.products)
    if not (names.products / product_id).exists():
        by_hand(names, product_id, {"modules": ["anomaly"]})
    assert product_id in names.request("GET", "/api/products")[1]["products"]
    runs_with_its_teaching(names, product_id)
    status, packed = names.request("GET", f"/api/products/{quoted(product_id)}/export")
    assert status == 200 and zipfile.ZipFile(io.BytesIO(packed)).getinfo("models/anomaly.npz"), packed


def test_the_command_line_refuses_a_package_whose_region_leaves_the_models_folder(tmp_path):
    site = site_with(tmp_path)
    archive = package(tmp_path / "p.zip", {"product.json": json.dumps(with_regions("../../escape")).encode()})
    done = oxbel_run("product", "import", str(archive), OXBEL_CONFIG=str(site))
    assert done.returncode == 1, done.stderr
    assert "product fresh: " in done.stderr and "'regions[0].name' '../../escape'" in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and not (tmp_path / "art" / "products" / "fresh").exists()


# A start answers what it did: once the run has begun, what fails after it is said beside "started".
FAILS_AFTER_THE_START = """
    import sys

    def _fail(event, args):
        if event != "open" or not isinstance(args[0], str) or not args[0].endswith("product.json"):
            return
        frame, names = sys._getframe(1), set()
        while frame is not None:
            names.add(frame.f_code.co_name)
            frame = frame.f_back
        if {"start_run", "teaching"} <= names:
            raise OSError(5, "Input/output error", args[0])

    sys.addaudithook(_fail)
"""


def test_a_start_whose_product_cannot_be_read_once_the_run_began_answers_that_it_started(tmp_path, serve):
    from .test_watch_folder import watched

    server = serve(site_with(tmp_path), **watched(tmp_path, FAILS_AFTER_THE_START))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    status, body = server.request("POST", "/api/runtime/start", {"product_id": "p1"})
    assert status == 200 and body["status"] == "started", (status, body)
    assert "Input/output error" in body["warning"] and "product p1" in body["warning"], body
    assert server.request("GET", "/api/runtime/status")[1]["running"] is True
    assert server.request("POST", "/api/runtime/stop")[0] == 200


# ------------------------------------------------------------------ bombs

def zip_of_zeros(path: Path, name: str, megabytes: int, manifest: dict | None) -> Path:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        if manifest is not None:
            z.writestr("oxbel-product.json", json.dumps(manifest))
        with z.open(name, "w", force_zip64=True) as out:
            block = b"\0" * (1 << 20)
            for _ in range(megabytes):
                out.write(block)
        for extra, data in GOOD.items():
            z.writestr(extra, data)
    return path


def listed_good(product_id="bombed"):
    return {"format": 1, "product_id": product_id, "files": {
        n: {"sha256": hashlib.sha256(d).hexdigest(), "size": len(d)} for n, d in GOOD.items()}}


# Each small upload describes far more than it takes; the server's peak memory and the disk stay small.
@pytest.mark.parametrize("case", ["unlisted entry", "manifest", "bundle metadata", "picture"])
def test_small_files_that_would_cost_gigabytes(line, tmp_path, case):
    before = peak_rss_mb(line)
    if case == "picture":
        data = json.dumps({"images": [base64.b64encode(png_of_zeros(12000, 10000)).decode()]}).encode()
        status, body = line.request("POST", "/api/products/demo/teach", raw=data)
        assert status == 400 and "larger than this site takes" in body["detail"], body
    else:
        name = {"unlisted entry": "models/huge.bin", "manifest": "oxbel-product.json",
                "bundle metadata": "duduz/duduz_meta.json"}[case]
        archive = zip_of_zeros(tmp_path / "bomb.zip", name, 512, None if case == "manifest" else listed_good())
        assert archive.stat().st_size < UPLOAD_MB << 20
        status, body = line.request("POST", "/api/products/import", raw=archive.read_bytes())
        if case == "unlisted entry":  # imported, without what its manifest does not list
            assert status == 201, body
            kept = [p for p in (line.products / "bombed").rglob("*") if p.is_file()]
            assert "huge.bin" not in {p.name for p in kept} and sum(p.stat().st_size for p in kept) < 1 << 20
            shutil.rmtree(line.products / "bombed")
        else:
            assert status == 400 and "far more than such a file ever does" in body["detail"], body
    assert peak_rss_mb(line) - before < 100
    assert products_left(line) == ["demo"] and os.listdir(line.products) == ["demo"]


def npz_of(path: Path, **arrays) -> Path:
    """An .npz of zeros, each array given as (shape, element type) or (shape, element type, bytes of data held),
    compressed as numpy.savez_compressed does: a few hundred KB however many megabytes they unpack to."""
    block = memoryview(bytes(1 << 20))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, (shape, descr, *held) in arrays.items():
            size = held[0] if held else math.prod(shape) * np.dtype(descr).itemsize
            with z.open(f"{name}.npy", "w", force_zip64=True) as out:
                np.lib.format.write_array_header_1_0(out, {"descr": descr, "fortran_order": False, "shape": shape})
                for at in range(0, size, len(block)):
                    out.write(block[:min(len(block), size - at)])
    return path


def npz_of_zeros(path: Path, side: int) -> Path:
    """The anomaly module's two maps as `side` x `side` float32 zeros each."""
    return npz_of(path, mean=((side, side), "<f4"), std=((side, side), "<f4"))


# What a teach records of each entry it teaches, its settings' defaults.
TAUGHT_WITH = {
    "anomaly": {"feature_size": 128, "top_percent": 1.0, "sigma": 3.0},
    "patchcore": {"model_name": "facebook/dinov2-small", "img_size": 224, "layers": [-1], "neighborhood": 3,
                  "coreset_ratio": 0.25, "coreset_max": 8000, "top_k": 3, "sigma": 3.0},
}


def taught_state(npz: Path, module: str = "anomaly", **settings) -> dict:
    """A product of one `module` entry with `settings`, and the taught state `npz` beside it."""
    with zipfile.ZipFile(npz) as z:
        names = [name.removesuffix(".npy") for name in z.namelist()]
    meta = {"module": module, "product_id": "fresh", "threshold": 1.0, "arrays": names,
            "params": {**TAUGHT_WITH[module], **settings}}
    return {"product.json": json.dumps({"modules": [{"type": module, **settings}]}).encode(),
            f"models/{module}.json": json.dumps(meta).encode(), f"models/{module}.npz": npz.read_bytes()}


def taught_anomaly(npz: Path) -> dict:
    """A product of one anomaly entry (feature_size 128) with the taught state `npz` beside its settings."""
    return taught_state(npz)


# Taught states whose headers ask for far more than a teach of their entry makes, or than their entries hold:
# (module, its settings, its arrays, the entry's genuine arrays, what is said of the forged ones).
MAPS = {"mean": ((128, 128), "<f4"), "std": ((128, 128), "<f4")}
BANK = {"bank": ((16, 8), "<f4")}
FORGED_STATES = {
    "anomaly maps of 4096x4096": (
        "anomaly", {}, {"mean": ((4096, 4096), "<f4"), "std": ((4096, 4096), "<f4")}, MAPS,
        "models/anomaly.npz: 'mean' is 4096x4096 float32, larger than the 128x128 a teach of modules[0] (anomaly) "
        "makes"),
    # 3 KB that would take 600 MB, where a teach of the small backbone makes rows of 384.
    "a bank of the widest backbone's rows": (
        "patchcore", {"coreset_max": 100000}, {"bank": ((100000, 1536), "<f4")}, BANK,
        "models/patchcore.npz: 'bank' is 100000x1536 float32, larger than the 100000x384 float32 a teach of "
        "modules[0] (patchcore) makes"),
    "a bank of float64": (
        "patchcore", {"coreset_max": 100000}, {"bank": ((100000, 384), "<f8")}, BANK,
        "models/patchcore.npz: 'bank' is 100000x384 float64, where a teach of modules[0] (patchcore) makes at most "
        "100000x384 float32"),
    "a bank of more rows than its cap": (
        "patchcore", {}, {"bank": ((8001, 384), "<f4")}, BANK,
        "models/patchcore.npz: 'bank' is 8001x384 float32, larger than the 8000x384 float32 a teach of modules[0] "
        "(patchcore) makes"),
    "a header that declares more data than it holds": (
        "anomaly", {}, {"mean": ((8, 8), "<f4", 40), "std": ((8, 8), "<f4")}, MAPS,
        "models/anomaly.npz: the header of 'mean' declares 8x8 float32, 256 bytes of data, but its entry holds 40"),
    "a side below zero": (
        "anomaly", {}, {"mean": ((-1, 8), "<f4", 32), "std": ((8, 8), "<f4")}, MAPS,
        "models/anomaly.npz: the header of 'mean' declares -1x8 float32: an array has no side below zero"),
    "no sides": (
        "anomaly", {}, {"mean": ((0, 0), "<f4"), "std": ((0, 0), "<f4")}, MAPS,
        "models/anomaly.npz: 'mean' is 0x0 float32, an empty array, where a teach of modules[0] (anomaly) makes at "
        "most 128x128"),
}


def judged(server) -> dict:
    """The run's status once the part just triggered was judged ERROR."""
    assert server.request("POST", "/runtime/trigger", {})[0] == 200
    return wait_for(lambda: (body := server.request("GET", "/api/runtime/status")[1])["counts"]["ERROR"] and body,
                    "the part's result")


# A taught state that no teach of its entry makes, however few KB its package takes, is refused by the import and
# by a load, naming the file, before its arrays are unpacked: the server and the command hold no more than a
# genuine product makes them hold, and a product that every part would fail on never reads taught.
@pytest.mark.parametrize("case", FORGED_STATES)
def test_a_taught_state_no_teach_makes_is_refused_before_it_is_unpacked(tmp_path, serve, case):
    from ..inspection.modules.patchcore.vit_models import model_path, tiny_vit

    module, settings, arrays, genuine_arrays, said = FORGED_STATES[case]
    forged = package(tmp_path / "forged.zip", taught_state(npz_of(tmp_path / "forged.npz", **arrays), module,
                                                           **settings))
    assert forged.stat().st_size < 1 << 20
    tiny_vit(model_path(tmp_path / "weights"))
    site = site_with(tmp_path)
    server = serve(site, OXBEL_WEIGHTS_DIR=str(tmp_path / "weights"))
    before = peak_rss_mb(server)
    status, body = server.request("POST", "/api/products/import", raw=forged.read_bytes())
    assert status == 400 and said in body["detail"], body
    assert products_left(server) == [] and peak_rss_mb(server) - before < 50

    genuine = package(tmp_path / "genuine.zip", taught_state(npz_of(tmp_path / "genuine.npz", **genuine_arrays),
                                                             module, **settings))
    usual, done = peak_mb_of("product", "import", str(genuine), "--as", "genuine", OXBEL_CONFIG=str(site))
    assert done.returncode == 0, done.stderr
    peak, done = peak_mb_of("product", "import", str(forged), OXBEL_CONFIG=str(site))
    assert done.returncode == 1 and said in done.stderr and "Traceback" not in done.stderr, done.stderr
    assert peak - usual < 50, (peak, usual)
    assert products_left(server) == ["genuine"]

    # What a run of the genuine product holds, its module's runtime loaded.
    assert server.request("POST", "/api/runtime/start", {"product_id": "genuine"})[0] == 200
    assert server.request("POST", "/runtime/trigger", {})[0] == 200
    wait_for(lambda: sum(server.request("GET", "/api/runtime/status")[1]["counts"].values()),
             "the genuine part's result")
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    before = peak_rss_mb(server)

    # The same files put in place by hand: the product reads not taught and a part is ERROR, each naming the file.
    folder = tmp_path / "art" / "products" / "copied"
    with zipfile.ZipFile(forged) as z:
        z.extractall(folder, [name for name in z.namelist() if name != "oxbel-product.json"])
    taught = server.request("GET", "/api/products/copied")[1]["modules_taught"]
    assert len(taught) == 1 and not taught[0]["taught"] and said in taught[0]["why"], taught
    status, body = server.request("POST", "/api/runtime/start", {"product_id": "copied"})
    assert status == 200 and said in body["warning"], body
    assert said in judged(server)["last_error"]
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    assert peak_rss_mb(server) - before < 50


# ------------------------------------------------------------------ numbers, ports

@pytest.mark.parametrize("block, key", [
    ({"trigger": {"source": "coilwatch", "params": {"port": "x"}}}, "io.trigger.params.port"),
    ({"trigger": {"source": "coilwatch", "params": {"port": 70000}}}, "io.trigger.params.port"),
    ({"sinks": [{"type": "plcwire", "params": {"port": 0}}]}, "io.sinks[0].params.port"),
    ({"trigger": {"source": "interval", "params": {"interval_ms": float("inf")}}}, "io.trigger.params.interval_ms"),
    ({"trigger": {"source": "interval", "params": {"interval_ms": float("nan")}}}, "io.trigger.params.interval_ms"),
    # The folder cameras open nothing without their folder: a misspelt key is a missing one.
    ({"camera": {"driver": "file", "params": {"pth": "/srv/line"}}},
     "Diskshot: io.camera.params.path is required and missing (given: pth)"),
    ({"camera": {"driver": "hotdir"}}, "HotdirCamera: io.camera.params.path is required and missing"),
    # What the Modbus wire cannot carry, and registers that two writers share.
    ({"sinks": [{"type": "plcwire", "params": {"verdict_register": 70000}}]},
     "io.sinks[0].params.verdict_register must be a whole number from 0 to 65535, not 70000"),
    ({"sinks": [{"type": "plcwire", "params": {"unit_id": "300"}}]},
     "io.sinks[0].params.unit_id must be a whole number from 0 to 255, not '300'"),
    ({"trigger": {"source": "coilwatch", "coil": 70000}}, "io.trigger.coil must be a whole number from 0 to 65535"),
    ({"sinks": [{"type": "plcwire", "params": {"heartbeat_register": 102}}]},
     "io.sinks[0].params.heartbeat_register 102 is also the sink's seq_register: the PLC would take each "
     "heartbeat for a new record"),
    ({"sinks": [{"type": "plcwire", "params": {"score_register": "100"}}]},
     "io.sinks[0].params.score_register 100 is also the sink's verdict_register"),
    ({"sinks": [{"type": "plcwire", "params": {"port": 5020}},
                {"type": "plcwire", "params": {"port": "5020", "verdict_register": 110, "score_register": 103}}]},
     "io.sinks[1].params.score_register 103 is also io.sinks[0]'s product_register on 127.0.0.1:5020 unit 1: the "
     "two sinks would write over each other's records"),
    ({"trigger": {"source": "interval", "interval_ms": 0}}, "io.trigger.interval_ms must be a number above 0"),
    # A time-out no PLC request can be answered within.
    ({"sinks": [{"type": "plcwire", "params": {"timeout_s": 0}}]},
     "io.sinks[0].params.timeout_s must be a number above 0, not 0"),
    ({"sinks": [{"type": "plcwire", "params": {"timeout_s": -1}}]},
     "io.sinks[0].params.timeout_s must be a number above 0, not -1"),
    ({"sinks": [{"type": "plcwire", "params": {"timeout_s": 10 ** 400}}]},
     "io.sinks[0].params.timeout_s must be a finite number, not a whole number of 1329 bits"),
    ({"trigger": {"source": "coilwatch", "params": {"timeout_s": 0}}},
     "io.trigger.params.timeout_s must be a number above 0, not 0"),
    # A hold that every record would fail on.
    ({"sinks": [{"type": "plcwire", "params": {"hold_s": "scan"}}]},
     "io.sinks[0].params.hold_s must be a number of 0 or more, not 'scan'"),
    ({"sinks": [{"type": "plcwire", "params": {"hold_s": -0.02}}]},
     "io.sinks[0].params.hold_s must be a number of 0 or more, not -0.02"),
    # Hand-edited shapes: one '-' too many before the word that picks the driver.
    ({"sinks": [{"type": ["plcwire"]}]}, "io.sinks[0].type must be one word such as 'textdrain', not ['plcwire']"),
    ({"trigger": {"source": ["coilwatch"]}}, "io.trigger.source must be one word such as 'software'"),
    ({"camera": {"driver": "hotdir", "params": {"path": "/srv/line", "processed_dir": "/srv/line/"}}},
     "HotdirCamera: io.camera.params.processed_dir /srv/line is the watch folder itself"),
    # Camera settings its driver cannot read: the run would fail at its start, or the watch folder's receiver
    # in the run; a truth value written as a word counts as true, so the camera would replay for ever.
    *[({"camera": {"driver": driver, "params": {"path": "/srv/line", **params}}}, said) for driver, params, said in [
        ("hotdir", {"stable_ms": "fast"}, "HotdirCamera: io.camera.params.stable_ms must be a number of 0 or more, "
                                          "not 'fast'"),
        ("hotdir", {"poll_ms": None}, "HotdirCamera: io.camera.params.poll_ms must be a number of 0 or more, not "
                                      "None"),
        ("hotdir", {"stable_ms": -300}, "io.camera.params.stable_ms must be a number of 0 or more, not -300"),
        ("hotdir", {"max_decode_retries": "three"}, "HotdirCamera: io.camera.params.max_decode_retries must be a "
                                                    "whole number of 0 or more, not 'three'"),
        ("hotdir", {"max_queue": 0}, "io.camera.params.max_queue must be a whole number of 1 or more, not 0"),
        ("hotdir", {"sentinel_ext": "/../../etc"}, "HotdirCamera: io.camera.params.sentinel_ext must be a plain "
                                                   "suffix such as '.done', without a path separator or '..'"),
        ("hotdir", {"extensions": ".png"}, "HotdirCamera: io.camera.params.extensions must be a list of suffixes "
                                           "such as ['.png', '.jpg'], not '.png'"),
        ("hotdir", {"extensions": [".png", 5]}, "io.camera.params.extensions must be a list of suffixes"),
        ("file", {"loop": "maybe"}, "Diskshot: io.camera.params.loop must be true or false (without quotes), not "
                                    "'maybe'"),
        ("file", {"loop": "false"}, "Diskshot: io.camera.params.loop must be true or false (without quotes), not "
                                    "'false'"),
        ("opencv", {"buffer_size": "one"}, "Uvcgrab: io.camera.params.buffer_size must be a whole number of 1 or "
                                           "more, not 'one'"),
        # A number other than 0 and 1 (false and true) is no truth value either.
        ("file", {"loop": 2}, "Diskshot: io.camera.params.loop must be true or false (without quotes), not 2"),
        # A GenICam camera that gives up on each frame before it can come, or whose node keeps its own value
        # with a line in the log; a stream whose time-out is none.
        ("harvester", {"timeout_s": 0}, "Gentlgrab: io.camera.params.timeout_s must be a number above 0, not 0"),
        ("harvester", {"exposure_us": "fast"}, "Gentlgrab: io.camera.params.exposure_us must be a number above 0, "
                                               "not 'fast'"),
        ("harvester", {"gain": "high"}, "Gentlgrab: io.camera.params.gain must be a number, not 'high'"),
        ("harvester", {"width": 0}, "Gentlgrab: io.camera.params.width must be a whole number of 1 or more, not 0"),
        ("opencv", {"open_timeout_ms": -5}, "Uvcgrab: io.camera.params.open_timeout_ms must be a whole number of 0 "
                                            "or more, not -5"),
    ]],
])
def test_an_io_block_no_run_could_use_is_refused_before_it_is_saved(line, block, key):
    before = line.site.read_bytes()
    status, body = line.request("PUT", "/api/settings/io", raw=json.dumps({"io": {**SOFTWARE_IO, **block}}).encode())
    assert status == 400 and key in body["detail"], body
    assert line.site.read_bytes() == before


def test_a_saved_io_block_names_what_no_driver_reads_and_folders_that_are_not_there(line, tmp_path):
    io = {"camera": {"driver": "file", "params": {"path": str(tmp_path / "nowhere"), "lop": False}},
          "trigger": {"source": "interval", "interval_ms": 500, "intervall_ms": 50},
          "sinks": [{"type": "textdrain", "parms": {"ng_image_save": False}},
                    {"type": "plcwire", "params": {"port": 5020, "register": 100}}]}
    before = yaml.safe_load(line.site.read_text())["io"]
    status, body = line.request("PUT", "/api/settings/io", {"io": io})
    assert status == 200, body
    assert body["warnings"] == [
        "Diskshot: io.camera.params.lop is not a setting it reads; it reads: path, loop",
        f"Diskshot: io.camera.params.path: {tmp_path / 'nowhere'} does not exist on this PC",
        "IntervalTrigger: io.trigger.intervall_ms is not a setting it reads; it reads: interval_ms",
        "Textdrain: io.sinks[0].parms is not read; the block takes: type, params",
        "PlcwireSink: io.sinks[1].params.register is not a setting it reads; it reads: host, port, unit_id, "
        "timeout_s, strict_open, reconnect_s, score_scale, hold_s, verdict_register, score_register, seq_register, "
        "product_register, heartbeat_register"]
    assert yaml.safe_load(line.site.read_text())["io"] == io  # warned, and saved as it was given
    # Misspelt blocks: the camera, trigger and sinks they stand for would silently be the defaults.
    status, body = line.request("PUT", "/api/settings/io", {"io": {"camra": io["camera"], "triger": io["trigger"],
                                                                   "sink": io["sinks"]}})
    assert status == 200 and body["warnings"] == [
        "io.camra is not read; the io block takes: camera, trigger, sinks",
        "io.triger is not read; the io block takes: camera, trigger, sinks",
        "io.sink is not read; the io block takes: camera, trigger, sinks",
        "io.sinks: there is no sink, so no result is kept, not even in the result log; add {type: textdrain}"], body
    # The line's own block, put back: nothing to say of it.
    assert line.request("PUT", "/api/settings/io", {"io": before}) == (
        200, {"io": before, "path": str(line.site), "warnings": []})


# A truth value not written as a word runs as its driver reads it: 0 and 1 as false and true, and a sink's value
# in quotes, which sites stored and ran with, by its truth (a word counts as true). The folder camera's loop in
# quotes is refused (above).
@pytest.mark.parametrize("block, said", [
    ({"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": 1}}},
     "Diskshot: io.camera.params.loop 1 is read as true; write loop: true"),
    ({"sinks": [{"type": "textdrain", "params": {"ng_image_save": 0}}]},
     "Textdrain: io.sinks[0].params.ng_image_save 0 is read as false; write ng_image_save: false"),
    ({"sinks": [{"type": "textdrain", "params": {"ng_image_save": "no"}}]},
     "Textdrain: io.sinks[0].params.ng_image_save 'no' is read as true; write ng_image_save: false or true"),
    ({"sinks": [{"type": "textdrain", "params": {"ng_image_save": ""}}]},
     "Textdrain: io.sinks[0].params.ng_image_save '' is read as false; write ng_image_save: false or true"),
    ({"sinks": [{"type": "textdrain"}, {"type": "plcwire", "params": {"strict_open": "false"}}]},
     "PlcwireSink: io.sinks[1].params.strict_open 'false' is read as true; write strict_open: false or true"),
])
def test_a_truth_value_not_written_as_a_word_is_saved_saying_how_it_is_read(line, block, said):
    before = yaml.safe_load(line.site.read_text())["io"]
    io = json.loads(json.dumps({**before, **block}).replace("@LINE@", before["camera"]["params"]["path"]))
    status, body = line.request("PUT", "/api/settings/io", {"io": io})
    try:
        assert status == 200 and body["warnings"] == [said], body
        assert yaml.safe_load(line.site.read_text())["io"] == io
    finally:
        assert line.request("PUT", "/api/settings/io", {"io": before})[0] == 200


def test_a_camera_word_its_driver_does_not_know_is_named_at_the_save(line, tmp_path):
    before = yaml.safe_load(line.site.read_text())["io"]
    io = {**before, "camera": {"driver": "hotdir", "params": {
        "path": str(tmp_path), "ready_policy": "Sentinel", "after": "archive", "stable_ms": "250", "loop": "x"}}}
    status, body = line.request("PUT", "/api/settings/io", {"io": io})
    assert status == 200, body
    assert [w for w in body["warnings"] if "is not one it knows" in w] == [
        "HotdirCamera: io.camera.params.after 'archive' is not one it knows (move, delete, keep); it acts as keep: "
        "each picture stays in the folder and is inspected again by every run"], body
    # Each driver reads its own settings: what is checked is the chosen camera's.
    for camera in ({"driver": "file", "params": {"path": str(tmp_path), "loop": False, "stable_ms": "fast"}},
                   {"driver": "hotdir", "params": {"path": str(tmp_path), "loop": "maybe"}}):
        status, body = line.request("PUT", "/api/settings/io", {"io": {**before, "camera": camera}})
        assert status == 200, body
    assert line.request("PUT", "/api/settings/io", {"io": before})[0] == 200


# A word the driver does not read as move (a blank, a padded word, none) keeps the pictures where they are.
@pytest.mark.parametrize("after, warned", [("move", True), ("MOVE", True), ("delete", False), ("", False),
                                           (" move", False), (None, False)])
def test_a_processed_folder_that_is_not_there_is_named_at_the_save(line, tmp_path, after, warned):
    before = yaml.safe_load(line.site.read_text())["io"]
    io = {**before, "camera": {"driver": "hotdir", "params": {
        "path": str(tmp_path), "after": after, "processed_dir": str(tmp_path.parent / "nowhere")}}}
    status, body = line.request("PUT", "/api/settings/io", {"io": io})
    assert status == 200, body
    named = [w for w in body["warnings"] if "processed_dir" in w]
    assert named == ([f"HotdirCamera: io.camera.params.processed_dir: {tmp_path.parent / 'nowhere'} does not exist "
                      f"on this PC, and a run with after: move cannot start until it does; create it, or mount "
                      f"the share it lies on"] if warned else []), body
    assert line.request("PUT", "/api/settings/io", {"io": before})[0] == 200


# Shapes written by hand in site.yaml: the start names the key, or what the path is, never a 500.
@pytest.mark.parametrize("block, status, said", [
    ({"sinks": [{"type": ["plcwire"]}]}, 400, "io.sinks[0].type must be one word"),
    ({"trigger": {"source": ["software"]}}, 400, "io.trigger.source must be one word"),
    ({"camera": {"driver": "file", "params": {"path": "@LINE@/a_ok.png"}}}, 503,
     "path @LINE@/a_ok.png is a file, not a folder: give the folder that holds the pictures (@LINE@)"),
])
def test_a_hand_edited_block_no_run_can_use_is_named_at_the_start(tmp_path, serve, block, status, said):
    server = serve(site_with(tmp_path, {**SOFTWARE_IO, **block}))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    answer = server.request("POST", "/api/runtime/start", {"product_id": "p1"})
    assert answer[0] == status and said.replace("@LINE@", str(tmp_path / "line")) in answer[1]["detail"], answer


NO_LOG = ("io.sinks: there is no result log (type textdrain), so no result and no picture of an NG part is kept "
          "on this PC; add {type: textdrain}")


@pytest.mark.parametrize("sinks, warned", [
    # The PLC is told of each new part by its sequence number: without the verdict beside it, it reads the
    # verdict written last, an OK for an NG part included.
    ([{"type": "textdrain"}, {"type": "plcwire", "params": {"verdict_register": None}}],
     ["PlcwireSink: io.sinks[1].params.verdict_register is none while seq_register 102 is written: each new "
      "sequence number stands beside the last verdict written there, so the PLC may read an NG part as OK; give "
      "the verdict a register (100 by default)"]),
    ([{"type": "textdrain"}, {"type": "plcwire", "params": {"verdict_register": None, "seq_register": None}}], []),
    ([{"type": "plcwire", "params": {"verdict_register": 110}}], [NO_LOG]),
    ([{"type": "pinset"}], [NO_LOG]),
])
def test_a_save_warns_of_what_no_one_would_see(line, sinks, warned):
    before = yaml.safe_load(line.site.read_text())["io"]
    io = {**before, "sinks": sinks}
    status, body = line.request("PUT", "/api/settings/io", {"io": io})
    assert status == 200 and body["warnings"] == warned, body
    assert yaml.safe_load(line.site.read_text())["io"] == io  # warned, and saved as it was given
    assert line.request("PUT", "/api/settings/io", {"io": before})[0] == 200


def test_non_finite_numbers_never_reach_a_product(line):
    status, body = line.request("POST", "/api/products",
                                raw=b'{"product_id": "inf", "modules": ["anomaly"], "roi": {"x": 1e999}}')
    assert status == 400 and "'roi.x' must be a finite number" in body["detail"], body
    assert products_left(line) == ["demo"]
    hand_made = line.products / "edited"
    hand_made.mkdir()
    (hand_made / "product.json").write_text('{"modules": [], "roi": {"x": NaN}}')
    try:
        assert products_left(line) == ["demo", "edited"]
        status, body = line.request("GET", "/api/products/edited")
        assert status == 422 and "finite" in body["detail"], body
    finally:
        shutil.rmtree(hand_made)


# ------------------------------------------------------------------ the token

TOKEN = "비밀-라인7"


def test_a_token_no_browser_can_send_is_refused_at_start_and_by_the_command_line(tmp_path):
    site = site_with(tmp_path)
    done = oxbel_run("serve", "--port", "1", "--token", TOKEN, OXBEL_CONFIG=str(site), timeout=30)
    assert done.returncode == 1 and "the token must be visible ASCII characters only" in done.stderr, done.stderr
    done = oxbel_run("io", "trigger", "--url", "http://127.0.0.1:1", OXBEL_TOKEN=TOKEN)
    assert done.returncode == 1 and "the token must be visible ASCII characters only" in done.stderr, done.stderr
    assert "codec" not in done.stderr and "Traceback" not in done.stderr


# ------------------------------------------------------------------ accidents on a running line

def fire(server, count: int, raw: bytes = b"{}") -> dict:
    """Fires `count` software triggers, each once the one before has passed every sink."""
    def delivered():
        return sum(server.request("GET", "/api/runtime/status")[1]["counts"].values())

    for _ in range(count):
        before = delivered()
        assert server.request("POST", "/runtime/trigger", raw=raw)[0] == 200
        wait_for(lambda: delivered() > before, "a result")
    return server.request("GET", "/api/runtime/status")[1]


def test_power_cut_and_odd_metadata_lose_no_result(tmp_path, serve):
    server = serve(site_with(tmp_path))
    server.logs = tmp_path / "art" / "products" / "p1" / "logs"
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    assert server.request("POST", "/api/products/p1/teach",
                          {"images": [png_b64(part(seed)) for seed in range(10, 22)]})[0] == 200
    server.logs.mkdir(parents=True, exist_ok=True)
    # A record of an older version with a bare NaN, then a line a power cut ended mid-write.
    (server.logs / "results.jsonl").write_bytes(b'{"ts": 1.0, "verdict": "OK", "score": NaN}\n{"ts": 2.0, "verd')
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    fire(server, 5)
    status, body = server.request("GET", "/api/products/p1/logs")
    assert status == 200 and len(body["records"]) == 6 and body["skipped"] == 1, body
    assert body["records"][-1] == {"ts": 1.0, "verdict": "OK", "score": None}

    fire(server, 1, raw=b'{"x": NaN, "y": Infinity}')
    status, body = server.request("GET", "/api/products/p1/logs?limit=1")
    assert status == 200 and body["records"][0]["details"]["trigger"] == {"x": "nan", "y": "inf"}, body
    status, body = server.request("POST", "/runtime/trigger", raw=big_json(100_000))
    assert status == 413 and "travel with one trigger" in body["detail"], body


@pytest.fixture
def small_disk(tmp_path):
    with small_file_system(tmp_path / "disk", "5m") as folder:
        yield folder


def test_a_full_disk_is_a_counted_failure_and_teaching_says_so(tmp_path, small_disk, serve):
    server = serve(site_with(tmp_path, artifacts_dir=str(small_disk)))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    assert server.request("POST", "/api/products/p1/teach",
                          {"images": [png_b64(part(seed)) for seed in range(10, 22)]})[0] == 200
    models = small_disk / "products" / "p1" / "models"
    taught = {p.name: p.read_bytes() for p in models.iterdir()}
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    fire(server, 1)
    fill(small_disk, 16 << 10)  # history lines still fit; no picture of a bad part does
    status = fire(server, 6)
    # The records are kept, each saying which picture it lacks: no result is lost, and status shows the fault.
    assert status["counts"]["NG"] >= 2 and sum(status["sink_failures"].values()) == 0, status
    assert "No space left on device" in status["last_error"] and "picture" in status["last_error"], status
    assert status["result_log"]["up"] is False and "picture" in status["result_log"]["error"], status
    # Then no line fits either: whole records are lost, which the console says too, once.
    fill(small_disk, 0)
    for _ in range(40):  # the last page of the log may still take a few lines
        status = fire(server, 1)
        if sum(status["sink_failures"].values()):
            break
    status = fire(server, 2)
    assert sum(status["sink_failures"].values()) >= 3 and "not kept" in status["result_log"]["error"], status
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    said = [line for line in server.console() if "the result log is failing" in line]
    assert len(said) == 2 and "kept without its picture" in said[0] and "not kept" in said[1], said

    status, body = server.request("POST", "/api/products/p1/teach",
                                  {"images": [png_b64(part(seed)) for seed in range(30, 42)]})
    assert status == 507 and "No space left on device" in body["detail"], body
    assert {p.name: p.read_bytes() for p in models.iterdir() if not p.name.startswith(".")} == taught


def test_a_bad_part_whose_picture_the_full_disk_refused_says_so_in_its_record(tmp_path, small_disk, serve):
    server = serve(site_with(tmp_path, artifacts_dir=str(small_disk)))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    assert server.request("POST", "/api/products/p1/teach",
                          {"images": [png_b64(part(seed)) for seed in range(10, 22)]})[0] == 200
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    fire(server, 2)
    fill(small_disk, 16 << 10)  # history lines still fit; no picture of a bad part does
    status = fire(server, 6)
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    # Named once, as the settings name the result log.
    assert status["last_error"].startswith("textdrain: result of product p1 kept without its picture: "), status
    history = small_disk / "products" / "p1" / "logs" / "results.jsonl"
    records = [json.loads(line) for line in history.read_text().splitlines()]
    assert len(records) == 8 and [r["verdict"] for r in records].count("NG") >= 3, records
    for record in records[:2]:
        assert record["verdict"] == "OK" or ("image" in record and "image_error" not in record), record
    lacking = [r for r in records[2:] if r["verdict"] == "NG"]
    for record in lacking:
        assert "image" not in record and "heatmap" not in record, record
        assert record["image_error"] == "not written: [Errno 28] No space left on device", record


# A package the disk has no room for: 507 with the reason and the folder, and nothing of it is left.
@pytest.mark.parametrize("how", ["http", "command line"])
def test_an_export_without_room_for_its_package_says_so_and_leaves_nothing(tmp_path, small_disk, serve, how):
    site = site_with(tmp_path, artifacts_dir=str(small_disk))
    server = serve(site)
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    logs = small_disk / "products" / "p1" / "logs"
    logs.mkdir()
    (logs / "1700000000000_1_NG.jpg").write_bytes(os.urandom(1 << 20))  # does not shrink in a zip
    (small_disk / "out").mkdir()
    fill(small_disk, 256 << 10)
    before = sorted(str(p.relative_to(small_disk)) for p in small_disk.rglob("*"))
    free = os.statvfs(small_disk).f_bavail

    if how == "http":
        status, body = server.request("GET", "/api/products/p1/export")
        assert status == 507, (status, body)
        said = body["detail"]
        assert said.startswith(f"product p1 was not exported, its package could not be written in "
                               f"{small_disk / 'products'}: "), said
    else:
        done = oxbel_run("product", "export", "p1", "-o", str(small_disk / "out" / "p1.zip"), OXBEL_CONFIG=str(site))
        assert done.returncode == 1, done.stdout
        said = done.stderr
        assert str(small_disk / "out" / "p1.zip") in said and "Traceback" not in said, said
    assert "No space left on device" in said
    assert sorted(str(p.relative_to(small_disk)) for p in small_disk.rglob("*")) == before
    assert os.statvfs(small_disk).f_bavail == free
    _, out, err = server.stop(signal.SIGINT)
    assert "Traceback" not in out + err, err[-3000:]


# Every write a full or read-only disk refuses: 507 naming what was not done, the reason and where.
def test_a_disk_that_is_full_then_read_only_answers_each_write_with_the_reason_and_the_place(tmp_path, serve):
    with small_file_system(tmp_path / "site", "8m") as disk:
        site = site_with(disk)
        products = disk / "art" / "products"
        server = serve(site)
        assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
        status, package = server.request("GET", "/api/products/p1/export")
        assert status == 200, package
        io = server.request("GET", "/api/settings/io")[1]["io"]
        saved = site.read_bytes()
        # The export's work folder goes after its answer: its room must not come back once the disk is full.
        wait_for(lambda: not list(products.glob(".stage-*")), "the export's work folder to go")
        fill(disk, 0)
        writes = [
            ("PUT", "/api/settings/io", {"io": io}, None, "the I/O block was not saved", site),
            ("POST", "/api/products", {"product_id": "p2", "modules": ["anomaly"]}, None,
             "product p2 was not created", products),
            ("POST", "/api/products/p1/teach", {"images": [png_b64(part(seed)) for seed in range(10, 22)]}, None,
             "product p1 was not taught", None),
            ("GET", "/api/products/p1/export", None, None, "product p1 was not exported", products),
            ("POST", "/api/products/import?product_id=p3", None, package, "the package was not imported", products),
            ("PUT", "/api/settings/artifacts", {"artifacts_dir": str(disk / "art")}, None,
             "the artifacts path was not changed", site),
            # site.yaml on a full disk; the new folder itself on a read-only one.
            ("PUT", "/api/settings/artifacts", {"artifacts_dir": str(disk / "moved" / "art")}, None,
             "the artifacts path was not changed", disk),
        ]
        for state, reason in (("full", "no room left on the disk"), ("read-only", "the file system is read-only")):
            if state == "read-only":
                subprocess.run(["mount", "-o", "remount,ro", str(disk)], check=True)
            for method, path, body, raw, said, where in writes:
                status, answer = server.request(method, path, body, raw=raw)
                assert status == 507, (state, path, status, answer)
                detail = answer["detail"]
                assert detail.startswith(said) and reason in detail, (state, detail)
                assert where is None or str(where) in detail, (state, detail)
            assert not (disk / "moved").exists(), state  # the new root's folders went with the refusal
            # A run still starts (the disk may be freed while it goes on), and says what it cannot keep.
            status, answer = server.request("POST", "/api/runtime/start", {"product_id": "p1"})
            assert status == 200 and f"the artifacts folder {disk / 'art'}" in answer["warning"], answer
            assert ("read-only" if state == "read-only" else "is full") in answer["warning"], answer
            assert server.request("POST", "/api/runtime/stop")[0] == 200
        assert site.read_bytes() == saved
        left = [p.name for p in disk.rglob("*") if p.name.startswith(".stage-") or p.name.endswith(".part")]
        assert not left and not (products / "p2").exists() and not (products / "p3").exists(), left
        subprocess.run(["mount", "-o", "remount,rw", str(disk)], check=True)
        _, out, err = server.stop(signal.SIGINT)
    assert "Traceback" not in out + err, err[-3000:]
