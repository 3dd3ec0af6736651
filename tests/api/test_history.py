"""A product with months of history meets a move: exported while its line runs, moved with tens of thousands of
kept pictures, replaced by another PC's package. What a line PC keeps of its parts must survive each of them."""

import io
import json
import os
import signal
import time
import zipfile
from pathlib import Path

import pytest

from ..conftest import oxbel_run
from .conftest import part, png_b64, wait_for, write_site

SOFTWARE_IO = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
               "trigger": {"source": "software"}, "sinks": [{"type": "textdrain"}]}
JPEG = b"\xff\xd8\xff\xe0" + bytes(12) + b"\xff\xd9"


def logs_of(root: Path, product_id: str) -> Path:
    return root / "products" / product_id / "logs"


def kept_history(logs: Path, count: int, first_ms: int = 1_700_000_000_000, frame: int = 1) -> list[str]:
    """`count` NG records, each with its picture and heat map, as the result log writes them: tiny pictures
    named <ms>_<frame>_NG.jpg and <ms>_<frame>_NG_heat.jpg beside results.jsonl. Returns the lines."""
    logs.mkdir(parents=True, exist_ok=True)
    lines = []
    for i in range(count):
        ms = first_ms + 40 * i
        stem = f"{ms}_{frame + i}_NG"
        for name in (f"{stem}.jpg", f"{stem}_heat.jpg"):
            fd = os.open(logs / name, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
            os.write(fd, JPEG)
            os.close(fd)
        lines.append(json.dumps({"ts": ms / 1000, "frame_id": frame + i, "verdict": "NG", "score": 0.9,
                                 "threshold": 0.5, "module": "anomaly", "elapsed_ms": 3.1, "details": {},
                                 "image": f"{stem}.jpg", "heatmap": f"{stem}_heat.jpg"}))
    with open(logs / "results.jsonl", "a", encoding="utf-8") as out:
        out.write("".join(line + "\n" for line in lines))
    return lines


def named_pictures(log_text: str) -> set[str]:
    names = set()
    for line in log_text.splitlines():
        record = json.loads(line)
        names.update(record[key] for key in ("image", "heatmap") if key in record)
    return names


def test_an_export_of_a_running_product_holds_every_picture_its_log_names(tmp_path, serve):
    io_ = {**SOFTWARE_IO, "trigger": {"source": "interval", "params": {"interval_ms": 25}}}
    server = serve(write_site(tmp_path, io_))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    goods = [png_b64(part(seed)) for seed in range(10, 16)]
    assert server.request("POST", "/api/products/p1/teach", {"images": goods})[0] == 200
    logs = logs_of(tmp_path / "art", "p1")
    # Weeks of history: listing and packing its pictures takes long enough for the line to add records.
    kept_history(logs, 4000)
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    history = logs / "results.jsonl"
    start = history.stat().st_size
    wait_for(lambda: any('"NG"' in line for line in history.read_text()[start:].splitlines()[:-1]),
             "the running line to keep a bad part's pictures")

    before = history.stat().st_size
    status, package = server.request("GET", "/api/products/p1/export")
    after = history.stat().st_size
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    assert status == 200, package
    assert after > before, "the line added no record while it was exported: the test shows nothing"

    with zipfile.ZipFile(io.BytesIO(package)) as z:
        packed = z.read("logs/results.jsonl").decode("utf-8")
        held = {Path(name).name for name in z.namelist() if name.startswith("logs/")}
    assert packed.endswith("\n")
    missing = sorted(named_pictures(packed) - held)
    assert not missing, f"{len(missing)} pictures named by the packed log are not in the package: {missing[:4]}"


def test_a_product_with_tens_of_thousands_of_kept_pictures_moves_to_another_pc(tmp_path, serve):
    server = serve(write_site(tmp_path, SOFTWARE_IO))
    assert server.request("POST", "/api/products", {"product_id": "big", "modules": ["anomaly"]})[0] == 201
    lines = kept_history(logs_of(tmp_path / "art", "big"), 16_000)  # 32,000 pictures: a few weeks of a line

    # Writing and syncing 32,000 files takes minutes on a loaded machine.
    status, package = server.request("GET", "/api/products/big/export", timeout=600)
    assert status == 200, package
    with zipfile.ZipFile(io.BytesIO(package)) as z:
        assert z.getinfo("oxbel-product.json").file_size > 4 << 20  # more than a fixed bound would take
    status, body = server.request("POST", "/api/products/import?product_id=copy", raw=package,
                                  headers={"Content-Type": "application/zip"}, timeout=600)
    assert status == 201, body

    status, body = server.request("GET", "/api/products/copy/logs?limit=2")
    assert status == 200 and body["records"] == [json.loads(line) for line in lines[:-3:-1]], body
    for record in body["records"]:
        for key in ("image", "heatmap"):
            assert server.request("GET", f"/api/products/copy/logs/{record[key]}") == (200, JPEG)
    copied = logs_of(tmp_path / "art", "copy")
    assert len(list(copied.glob("*.jpg"))) == 32_000


def exported_elsewhere(tmp_path: Path, with_log: bool) -> Path:
    """Another PC's package of product p1: its own definition and model, and its own result log or none."""
    site = write_site(tmp_path / "other", SOFTWARE_IO)
    product = tmp_path / "other" / "art" / "products" / "p1"
    (product / "models").mkdir(parents=True)
    (product / "product.json").write_text(json.dumps({"id": "p1", "modules": ["anomaly"], "roi": {"x": 7}}))
    (product / "models" / "bank.bin").write_bytes(b"the other PC's model")
    if with_log:
        kept_history(product / "logs", 3, first_ms=1_800_000_000_000, frame=1)
    done = oxbel_run("product", "export", "p1", "-o", str(tmp_path / "other.zip"), OXBEL_CONFIG=str(site))
    assert done.returncode == 0, done.stderr
    return tmp_path / "other.zip"


# The package's files replace the line's, but the line's own result log is kept beside them under a dated
# name, with its pictures; a package without a log leaves the line's log as it is.
@pytest.mark.parametrize("how, with_log", [("http", True), ("command line", True), ("http", False)])
def test_a_forced_import_keeps_the_lines_own_result_log(tmp_path, serve, how, with_log):
    archive = exported_elsewhere(tmp_path, with_log)
    site = write_site(tmp_path, SOFTWARE_IO)
    server = serve(site)
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    logs = logs_of(tmp_path / "art", "p1")
    kept_history(logs, 50)
    own_log = (logs / "results.jsonl").read_bytes()

    if how == "http":
        status, answer = server.request("POST", "/api/products/import?force=true", raw=archive.read_bytes(),
                                        headers={"Content-Type": "application/zip"})
        assert status == 201, answer
        said = answer.get("kept_log")
    else:
        done = oxbel_run("product", "import", str(archive), "--force", OXBEL_CONFIG=str(site))
        assert done.returncode == 0, done.stderr
        said = next((line.split(" was kept as ")[1].strip() for line in done.stdout.splitlines()
                     if " was kept as " in line), None)

    assert json.loads((logs.parent / "product.json").read_text())["roi"] == {"x": 7}
    assert (logs.parent / "models" / "bank.bin").read_bytes() == b"the other PC's model"
    aside = sorted(logs.glob("results-*.jsonl"))
    if not with_log:
        assert said is None and aside == [] and (logs / "results.jsonl").read_bytes() == own_log
        return
    assert len(aside) == 1 and said == str(aside[0]), (said, aside)
    assert aside[0].name.startswith(f"results-until-{time.strftime('%Y-')}")
    assert aside[0].read_bytes() == own_log
    assert named_pictures(own_log.decode()) <= {p.name for p in logs.glob("*.jpg")}
    assert len((logs / "results.jsonl").read_text().splitlines()) == 3  # the package's log
    if how == "http":
        _, out, err = server.stop(signal.SIGINT)
        assert f"the line's own result log was kept as {aside[0]}" in out + err, err[-2000:]
