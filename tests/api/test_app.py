import base64
import io
import json
import os
import time
import zipfile
from pathlib import Path

import cv2
import numpy as np
import pytest
import yaml
from fastapi.testclient import TestClient

from oxbel import deps
from oxbel.api.app import create_app

from ..io.conftest import plc  # noqa: F401
from .conftest import Server, part, png_b64, toggle_until, wait_for, write_site

SOFTWARE_IO = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
               "trigger": {"source": "software"}, "sinks": [{"type": "textdrain"}]}


@pytest.fixture
def site(tmp_path, monkeypatch) -> Path:
    path = write_site(tmp_path, SOFTWARE_IO)
    monkeypatch.setenv("OXBEL_CONFIG", str(path))
    monkeypatch.setattr(deps, "_ctx", deps.AppContext())
    return path


@pytest.fixture
def client(site):
    with TestClient(create_app()) as test_client:
        yield test_client


def test_start_up_and_shutdown_drive_the_context(site):
    with TestClient(create_app()) as client:
        ctx = deps.get_context()
        assert ctx.engine is not None and client.get("/api/health").json() == {"status": "ok", "running": False}
        client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"]})
        assert client.post("/api/runtime/start", json={"product_id": "p1"}).status_code == 200
        assert ctx.engine.is_running()
    assert not ctx.engine.is_running()


def test_products_are_listed_and_read_back(client):
    assert client.get("/api/products").json() == {"products": []}
    created = client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"],
                                                 "roi": {"x": 10, "y": 20, "w": 300, "h": 200}})
    assert created.status_code == 201
    assert client.get("/api/products").json() == {"products": ["p1"]}
    definition = client.get("/api/products/p1").json()
    assert definition["modules"] == ["anomaly"] and definition["roi"] == {"x": 10, "y": 20, "w": 300, "h": 200}


@pytest.mark.parametrize("looped", ["the product's folder", "its definition"])
@pytest.mark.parametrize("path", ["/api/products/loop", "/api/products/loop/logs", "/api/products/loop/export"])
def test_a_product_whose_folder_or_definition_is_a_link_loop_is_no_product(site, looped, path):
    folder = site.parent / "art" / "products" / "loop"
    if looped == "its definition":
        folder.mkdir(parents=True)
        (folder / "product.json").symlink_to("product.json")
    else:
        folder.parent.mkdir(parents=True, exist_ok=True)
        folder.symlink_to("loop")
    with TestClient(create_app(), raise_server_exceptions=False) as client:
        answer = client.get(path)
    assert answer.status_code == 404 and answer.json() == {"detail": "no such product: loop"}, answer.text


def test_a_product_whose_definition_the_server_may_not_read_is_named_with_what_to_do(client, monkeypatch):
    from oxbel import pathcheck

    assert client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"]}).status_code == 201
    asked = pathcheck.path_answers

    def refused_where_definitions_lie(paths, *args):
        return [PermissionError(13, "Permission denied", str(path)) if str(path).endswith("product.json") else answer
                for path, answer in zip(paths, asked(paths, *args))]

    monkeypatch.setattr(pathcheck, "path_answers", refused_where_definitions_lie)
    answer = client.get("/api/products/p1")
    assert answer.status_code == 503, answer.text
    assert answer.json()["detail"].startswith("product p1 cannot be read: ") and "product.json: Permission denied; " \
        "give the server's user access to it" in answer.json()["detail"], answer.text


def test_teaching_takes_base64_images_with_or_without_a_data_url_prefix(client):
    client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"]})
    images = [png_b64(part(seed)) for seed in range(4)]
    images[0] = "data:image/png;base64," + images[0]
    answer = client.post("/api/products/p1/teach", json={"images": images})
    assert answer.status_code == 200 and answer.json() == {
        "product_id": "p1", "taught": ["anomaly"], "images": 4,
        "warning": "product p1 was taught from 4 good images; a threshold taught from fewer than 20 may reject "
                   "good parts: teach again with 20 or more"}
    enough = client.post("/api/products/p1/teach", json={"images": [png_b64(part(seed)) for seed in range(20)]})
    assert enough.json()["warning"] is None


def test_io_settings_are_saved_and_reach_the_engine(client, site):
    block = {"camera": {"driver": "file", "params": {"path": "/elsewhere"}},
             "trigger": {"source": "interval", "params": {"interval_ms": 500}}, "sinks": []}
    answer = client.put("/api/settings/io", json={"io": block})
    assert answer.status_code == 200 and answer.json() == {
        "io": block, "path": str(site), "warnings": [
            "Diskshot: io.camera.params.path: /elsewhere does not exist on this PC",
            "io.sinks: there is no sink, so no result is kept, not even in the result log; add {type: textdrain}"]}
    assert yaml.safe_load(site.read_text())["io"] == block
    assert client.get("/api/settings/io").json()["io"] == block
    assert deps.get_context().engine.config.io == block


def test_the_artefact_root_moves_and_stays_absolute(client, site, tmp_path):
    target = tmp_path / "new-root"
    answer = client.put("/api/settings/artifacts", json={"artifacts_dir": str(target)})
    assert answer.status_code == 200 and answer.json() == {"artifacts_dir": str(target), "path": str(site)}
    assert client.get("/api/settings/artifacts").json() == {"artifacts_dir": str(target)}
    assert client.get("/api/products").json() == {"products": []} and target.is_dir()


def test_capture_gives_one_jpeg_from_the_saved_camera_and_closes_it(client, monkeypatch):
    from oxbel.io.camera import diskshot

    closed = []
    real_close = diskshot.Diskshot.close
    monkeypatch.setattr(diskshot.Diskshot, "close", lambda self: (closed.append(1), real_close(self)))
    answer = client.post("/api/io/capture?driver=file")
    assert answer.status_code == 200 and answer.headers["content-type"] == "image/jpeg"
    frame = cv2.imdecode(np.frombuffer(answer.content, np.uint8), cv2.IMREAD_COLOR)
    assert frame.shape == (480, 640, 3) and closed == [1]


def test_the_camera_list_skips_enumeration_during_a_run(client, monkeypatch):
    from oxbel.io.camera import gentlgrab

    calls = []
    monkeypatch.setattr(gentlgrab, "enumerate_devices", lambda *a: calls.append(1) or {"devices": []})
    idle = client.get("/api/io/cameras").json()
    assert "producers" in idle and idle["devices"] == {"devices": []} and calls == [1]
    client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"]})
    client.post("/api/runtime/start", json={"product_id": "p1"})
    running = client.get("/api/io/cameras").json()
    assert running["devices"] is None and "run is active" in running["reason"] and calls == [1]
    client.post("/api/runtime/stop")


def test_a_run_whose_trigger_is_not_software_refuses_the_http_trigger(client):
    client.put("/api/settings/io", json={"io": {**deps.get_context().config.io,
                                                "trigger": {"source": "interval", "params": {"interval_ms": 60000}}}})
    client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"]})
    assert client.post("/api/runtime/start", json={"product_id": "p1"}).status_code == 200
    answer = client.post("/runtime/trigger", json={})
    assert answer.status_code == 409 and "'interval', not 'software'" in answer.json()["detail"]
    client.post("/api/runtime/stop")


# ------------------------------------------------ bad input through a real server

@pytest.fixture(scope="module")
def server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bad-input")
    site = write_site(folder, SOFTWARE_IO)
    moved = {name: str(folder / "home" / name) for name in ("OXBEL_CONFIG_DIR", "OXBEL_CACHE_DIR", "OXBEL_WEIGHTS_DIR")}
    running = Server(site, HOME=str(folder / "home"), **moved)
    assert running.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    running.site, running.art = site, folder / "art"
    yield running
    running.close()


def tree(root: Path) -> dict:
    return {str(p.relative_to(root)): p.read_bytes() if p.is_file() else None for p in sorted(root.rglob("*"))}


GOOD_PNG = "@GOOD@"
OUTSIDE = "/nonexistent-oxbel-root"


@pytest.mark.parametrize("during_run, method, path, body, status, detail", [
    (False, "POST", "/api/products", b'{"product_id":', 422, "the request body is not valid JSON"),
    (False, "POST", "/api/products", {"product_id": 7}, 422, "product_id: input should be a valid string"),
    (False, "POST", "/api/products", {"product_id": "p2", "modules": "anomaly"}, 422, "modules: input should be"),
    (False, "POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]}, 409, "product already exists: p1"),
    (False, "POST", "/api/products", {"product_id": ".."}, 400, "invalid product id: '..'"),
    (False, "POST", "/api/products", {"product_id": "p3", "modules": [5]}, 400, "p3"),
    (False, "POST", "/api/products", {"product_id": "p4", "modules": ["anomaly", "anomly"]}, 400,
     "product p4: modules[1]: unknown inspection module 'anomly'; known modules: anomaly, barcode, color, count, "
     "detect, object_detect, ocr, patchcore"),
    (False, "POST", "/api/products", {"product_id": "p4", "modules": [{"type": "nosuch", "k": 1}]}, 400,
     "unknown inspection module 'nosuch'"),
    (False, "POST", "/api/products", {"product_id": "d1", "modules": ["duduz"]}, 400,
     "product d1: inspection module 'duduz' is not part of this build: "),
    (False, "GET", "/api/products/nosuch", None, 404, "no such product: nosuch"),
    (False, "GET", "/api/products/nosuch/logs", None, 404, "no such product: nosuch"),
    (False, "GET", "/api/products/nosuch/logs/x.jpg", None, 404, "no such product: nosuch"),
    (False, "GET", "/api/products/p1/logs/..%2Fproduct.json", None, 400, "plain file name, not '../product.json'"),
    (False, "GET", "/api/products/p1/logs/results.jsonl", None, 404, "no log image named 'results.jsonl'"),
    (False, "GET", "/api/products/p1/logs?limit=0", None, 422, "limit: input should be greater than or equal to 1"),
    (False, "GET", "/api/products/p1/logs?since=yesterday", None, 422, "since: input should be a valid number"),
    (False, "POST", "/api/products/nosuch/teach", {"images": []}, 404, "no such product: nosuch"),
    (False, "POST", "/api/products/p1/teach", {"images": []}, 400, "teaching needs at least one image"),
    (False, "POST", "/api/products/p1/teach", {"images": ["@@@"]}, 400, "image 1 of 1 cannot be decoded"),
    # Empty pictures (a file that was still being written, a failed read in a script) are named by position.
    (False, "POST", "/api/products/p1/teach", {"images": [""]}, 400, "image 1 of 1 is empty"),
    (False, "POST", "/api/products/p1/teach", {"images": [GOOD_PNG, "data:image/png;base64,", GOOD_PNG]}, 400,
     "image 2 of 3 is empty"),
    # This build trains no duduz model and previews none: said before the pictures are even read.
    (False, "POST", "/api/training/p1/start", {"images": [GOOD_PNG, ""]}, 409,
     "training product p1 cannot start: inspection module 'duduz' is not part of this build: this build holds no "
     "duduz training pipeline"),
    (False, "POST", "/api/training/p1/preview", {"images": [], "prompt": "bolt"}, 409,
     "the preview of product p1 cannot start: inspection module 'duduz' is not part of this build: "),
    # A control character in an id would become part of a folder name and split the log lines that name it.
    (False, "POST", "/api/products", {"product_id": "p1\t", "modules": ["anomaly"]}, 400,
     "product id 'p1\\t' holds the control character '\\t'"),
    (False, "POST", "/api/products", {"product_id": "a\u0007b", "modules": ["anomaly"]}, 400,
     "product id 'a\\x07b' holds the control character '\\x07'"),
    (False, "POST", "/api/products", {"product_id": "p\nq", "modules": ["anomaly"]}, 400,
     "product id 'p\\nq' holds the control character '\\n'"),
    (False, "POST", "/api/products/import?product_id=a%07b", b"PK\x05\x06" + bytes(18), 400,
     "product id 'a\\x07b' holds the control character '\\x07'"),
    (False, "POST", "/api/products/p1/teach", {"images": [GOOD_PNG, base64.b64encode(b"text").decode()]}, 400,
     "image 2 of 2 cannot be decoded: image decode failed"),
    (False, "POST", "/api/runtime/start", {"product_id": "nosuch"}, 404, "no such product: nosuch"),
    (False, "POST", "/api/runtime/start", {}, 422, "product_id is missing from the request"),
    (False, "POST", "/api/runtime/stop", None, 409, "no run is active; nothing to stop"),
    (False, "POST", "/runtime/trigger", [1], 400, "the trigger body must be a JSON object"),
    (False, "POST", "/runtime/trigger", b"{not json", 422, "the request body is not valid JSON"),
    (False, "POST", "/runtime/trigger", {"a": 1}, 409, "no run is active"),
    (False, "PUT", "/api/settings/artifacts", {"artifacts_dir": "relative/dir"}, 400,
     "artifacts path must be absolute: relative/dir"),
    (False, "PUT", "/api/settings/io", {"io": {"camera": {"driver": "nope"}}}, 400, "unknown camera driver 'nope'"),
    (False, "PUT", "/api/settings/io", {"io": {"trigger": {"source": "plc"}}}, 400, "unknown trigger source 'plc'"),
    (False, "PUT", "/api/settings/io", {"io": {"sinks": "textdrain"}}, 400, "sinks must be a list, got str"),
    (False, "PUT", "/api/settings/io", {"io": {"camera": {"driver": "file", "params": 5}}}, 400,
     "camera.params must be a mapping"),
    (False, "PUT", "/api/settings/io", {"io": {}, "extra": 1}, 422, "extra is not a field this request takes"),
    (False, "POST", "/api/io/capture?driver=nope", None, 400, "unknown camera driver 'nope'"),
    (False, "GET", "/nope", None, 404, "no such route: GET /nope"),
    (False, "POST", "/nope", {}, 404, "no such route: POST /nope"),
    (False, "POST", "/api/nonexistent", {}, 404, "no such route: POST /api/nonexistent"),
    (False, "POST", "/api/runtime/trigger", {}, 404, "no such route: POST /api/runtime/trigger"),
    (False, "PUT", "/api/products/p1/logs", None, 405, "PUT is not allowed on /api/products/p1/logs"),
    (False, "DELETE", "/api/health", None, 405, "DELETE is not allowed on /api/health"),
    (False, "GET", "/api/runtime/start", None, 405, "GET is not allowed on /api/runtime/start"),
    (False, "POST", "/app.js", None, 405, "POST is not allowed on /app.js"),
    # Named for the product asked for, not by a path on the server.
    (False, "POST", "/api/products", {"product_id": "p5", "modules": ["anomaly"], "roi": {"left": 10}}, 400,
     "product p5: 'roi' takes only x, y, w, h (pixels from the top left corner), not 'left'"),
    (False, "POST", "/api/products", {"product_id": "p5", "modules": ["anomaly"], "roi": {"x": 10.5, "w": 20}}, 400,
     "product p5: 'roi.x' must be a whole number of pixels, got 10.5"),
    (False, "POST", "/api/products", {"product_id": "p5", "modules": ["anomaly"], "roi": {"h": 0}}, 400,
     "product p5: 'roi.h' must be positive, got 0"),
    (True, "POST", "/api/runtime/start", {"product_id": "p1"}, 409, "a run is already active for product p1"),
    (True, "PUT", "/api/settings/artifacts", {"artifacts_dir": OUTSIDE}, 409, "while a run is active"),
    (True, "PUT", "/api/settings/artifacts", {"artifacts_dir": "relative"}, 409, "while a run is active"),
    (True, "POST", "/api/io/capture", None, 409, "a capture is refused while a run is active"),
    (True, "POST", "/api/products/p1/teach", {"images": [GOOD_PNG]}, 409, "teaching product p1 is refused"),
    (True, "POST", "/api/io/diagnose", None, 409, "a camera diagnosis is refused while a run is active"),
    (False, "POST", "/api/training/nosuch/preview", {"images": [GOOD_PNG], "prompt": "bolt"}, 404,
     "no such product: nosuch"),
    (False, "GET", "/api/training/nosuch/preview", None, 404, "no such product: nosuch"),
    (False, "POST", "/api/training/nosuch/preview/cancel", None, 404, "no such product: nosuch"),
    (False, "POST", "/api/training/p1/preview", {"images": [GOOD_PNG]}, 422, "prompt is missing from the request"),
    (False, "POST", "/api/training/p1/preview", {"images": [GOOD_PNG], "prompt": "bolt", "n": 0}, 422,
     "n: input should be greater than or equal to 1"),
    (False, "POST", "/api/training/p1/preview", {"images": [GOOD_PNG], "prompt": "bolt", "box_threshold": 2}, 422,
     "box_threshold: input should be less than or equal to 1"),
    (False, "GET", "/api/training/p1/preview", None, 404, "product p1 has no preview since the server started"),
    (False, "POST", "/api/training/p1/preview/cancel", None, 409, "product p1 has no preview running"),
])
def test_bad_input_is_a_clear_refusal_that_changes_nothing(server, during_run, method, path, body, status, detail):
    site_before, tree_before = server.site.read_bytes(), tree(server.art)
    raw = body if isinstance(body, bytes) else None
    if isinstance(body, dict) and body.get("images"):
        body = {**body, "images": [png_b64(part(3)) if image == GOOD_PNG else image for image in body["images"]]}
    if during_run:
        assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    try:
        answer = server.request(method, path, None if raw else body, raw=raw)
    finally:
        if during_run:
            assert server.request("POST", "/api/runtime/stop")[0] == 200
    assert answer[0] == status, answer
    assert set(answer[1]) == {"detail"} and isinstance(answer[1]["detail"], str)
    assert detail in answer[1]["detail"], answer[1]
    assert server.request("GET", "/api/health") == (200, {"status": "ok", "running": False})
    assert server.site.read_bytes() == site_before and tree(server.art) == tree_before
    assert not os.path.exists(OUTSIDE)


def test_the_camera_list_answers_where_the_camera_errors_send_a_reader(server):
    status, listed = server.request("GET", "/io/cameras")
    assert status == 200 and "producers" in listed and "devices" in listed
    assert server.request("GET", "/api/io/cameras")[0] == 200


@pytest.mark.parametrize("roi, said", [
    ({"x": 600, "w": 500}, "the product's roi {'x': 600, 'w': 500} spans x 600 to 1100, y 0 to 480, which is not "
                           "inside image 1 of 1 (640x480 pixels)"),
    ({"y": 480}, "the product's roi {'y': 480} spans x 0 to 640, y 480 to 480, which is not inside image 1 of 1"),
])
def test_a_region_outside_the_pictures_is_not_taught(server, roi, said):
    product = f"roi{roi.get('x', 0)}"
    assert server.request("POST", "/api/products", {"product_id": product, "modules": ["anomaly"], "roi": roi})[0] \
        == 201
    status, body = server.request("POST", f"/api/products/{product}/teach", {"images": [png_b64(part(3))]})
    assert status == 400 and f"product {product} cannot be taught: product {product}: {said}" in body["detail"]
    assert not list((server.art / "products" / product).glob("models/*"))


@pytest.mark.parametrize("seeds, spread, few", [
    # What a simulated camera gives: the same frame at every capture. Every later good part would be NG.
    ([3] * 20, True, False),
    ([3] * 3, True, True),
    (list(range(20)), False, False),
], ids=["20 alike", "3 alike", "20 parts"])
def test_teaching_says_when_the_good_images_leave_no_spread_for_a_threshold(server, seeds, spread, few):
    images = [part(seed) for seed in seeds]
    product = f"spread{len(images)}{spread}"
    assert server.request("POST", "/api/products", {"product_id": product, "modules": ["anomaly"]})[0] == 201
    status, taught = server.request("POST", f"/api/products/{product}/teach",
                                    {"images": [png_b64(image) for image in images]})
    assert status == 200, taught
    warning = taught["warning"] or ""
    assert (f"product {product}: the good images all scored the same for anomaly (threshold 0), which leaves no "
            f"spread to set a threshold from" in warning) is spread, warning
    assert ("teach again with pictures of different good parts, as the line gives them" in warning) is spread
    assert (f"product {product} was taught from {len(images)} good images" in warning) is few, warning


@pytest.mark.parametrize("product", ["p 1", " p1", "p\u00a01"])
def test_blanks_stay_part_of_a_product_id(server, product):
    assert server.request("POST", "/api/products", {"product_id": product, "modules": ["anomaly"]})[0] == 201
    assert product in server.request("GET", "/api/products")[1]["products"]


def test_a_package_that_names_an_id_with_a_control_character_is_not_imported(server, tmp_path):
    status, package = server.request("GET", "/api/products/p1/export")
    assert status == 200
    renamed = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(package)) as source, zipfile.ZipFile(renamed, "w") as target:
        for entry in source.infolist():
            data = source.read(entry)
            if entry.filename == "oxbel-product.json":
                data = json.dumps({**json.loads(data), "product_id": "p1\tcopy"}).encode()
            target.writestr(entry, data)
    status, answer = server.request("POST", "/api/products/import", raw=renamed.getvalue(),
                                    headers={"Content-Type": "application/zip"})
    assert status == 400 and answer["detail"].startswith(
        "the package's product id 'p1\\tcopy' holds the control character '\\t'"), answer
    assert not (server.art / "products" / "p1\tcopy").exists()


def test_the_camera_list_looks_where_the_saved_genicam_camera_does(serve, tmp_path):
    producer = tmp_path / "vendor" / "sim.cti"
    producer.parent.mkdir()
    producer.write_bytes(b"")
    site = write_site(tmp_path, {"camera": {"driver": "harvester", "params": {"cti_path": str(producer)}},
                                 "trigger": {"source": "software"}, "sinks": [{"type": "textdrain"}]})
    status, listed = serve(site).request("GET", "/api/io/cameras")
    assert status == 200 and listed["producers"]["producers"] == [{"vendor": "config", "path": str(producer)}]


def test_the_camera_diagnosis_opens_the_saved_camera_and_closes_it(server):
    status, report = server.request("POST", "/api/io/diagnose")
    assert status == 200, report
    assert report["driver"] == "file" and report["ok"] is True and report["blocked_at"] is None
    assert report["steps"][0]["step"] == "connection" and report["steps"][0]["detail"] == "file opened"
    assert server.request("POST", "/api/io/capture")[0] == 200  # the diagnosis let go of the camera


# ------------------------------------------------ the dashboard's files and its hand-test buttons

def test_the_dashboard_loads_from_this_server_alone_and_without_the_token(site):
    with TestClient(create_app(token="t0k")) as client:
        for path, kind in (("/", "text/html"), ("/app.js", "javascript"), ("/app.css", "text/css")):
            answer = client.get(path)
            assert answer.status_code == 200 and kind in answer.headers["content-type"], path
            assert answer.headers["content-security-policy"].startswith("default-src 'self'")
        page = client.get("/").text
        assert "http://" not in page and "https://" not in page
        assert client.get("/api/health").status_code == 401


def coilwatch_io(folder: Path, port: int) -> dict:
    return {"camera": software_io(folder)["camera"],
            "trigger": {"source": "coilwatch", "params": {"host": "127.0.0.1", "port": port, "coil": 3}},
            "sinks": [{"type": "plcwire", "params": {"host": "127.0.0.1", "port": port}}, {"type": "textdrain"}]}


def test_the_coil_toggle_pulses_the_saved_coil(client, plc, tmp_path, capsys):
    import threading

    assert client.put("/api/settings/io", json={"io": coilwatch_io(tmp_path, plc.port)}).status_code == 200
    seen, done = set(), threading.Event()

    def watch():  # and talks meanwhile, as any other thread of the server may
        while not done.is_set():
            seen.add(plc.get_coil(3))
            print("another thread's line")
            time.sleep(0.005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        answer = client.post("/api/io/coil-pulse")
    finally:
        done.set()
        watcher.join()
    assert answer.status_code == 200 and answer.json()["coil"] == 3, answer.text
    assert answer.json()["message"] == f"pulsed coil 3 on 127.0.0.1:{plc.port} for 200ms"
    assert seen == {False, True} and plc.get_coil(3) is False
    assert "another thread's line" in capsys.readouterr().out  # its output went where it belongs


@pytest.mark.parametrize("io, status, detail", [
    ({"trigger": {"source": "software"}}, 400, "not 'coilwatch': there is no PLC coil to toggle"),
    ({"trigger": {"source": "coilwatch", "params": {"host": "127.0.0.1", "port": 1, "coil": 0}}}, 502,
     "cannot reach the PLC at 127.0.0.1:1"),
    ({"trigger": {"source": "coilwatch", "params": {"port": "five"}}}, 400, "the saved coilwatch trigger cannot"),
])
def test_the_coil_toggle_refuses_what_it_cannot_pulse(client, io, status, detail):
    deps.get_context().update_io(io)  # as a hand-edited site.yaml: the settings route refuses a port like "five"
    answer = client.post("/api/io/coil-pulse")
    assert answer.status_code == status and detail in answer.json()["detail"], answer.text


def test_the_coil_toggle_during_a_run_is_one_inspection_on_the_coil_the_run_polls(client, plc, tmp_path):
    client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"]})
    io = coilwatch_io(tmp_path, plc.port)
    io["sinks"] = [{"type": "textdrain"}]
    client.put("/api/settings/io", json={"io": io})
    assert client.post("/api/runtime/start", json={"product_id": "p1"}).status_code == 200
    try:
        # A save while the run is active applies from the next start: the run still polls coil 3.
        io["trigger"]["params"]["coil"] = 5
        assert client.put("/api/settings/io", json={"io": io}).status_code == 200
        def toggle():
            answer = client.post("/api/io/coil-pulse")
            assert answer.status_code == 200 and answer.json()["coil"] == 3, answer.text

        records = toggle_until(toggle, lambda: client.get("/api/products/p1/logs").json()["records"],
                               "the pulse's inspection")
    finally:
        client.post("/api/runtime/stop")
    # The pulse has ended (its falling edge fires nothing): one trigger, one part.
    assert client.get("/api/runtime/status").json()["triggers"] == 1
    assert len(records) == len(client.get("/api/products/p1/logs").json()["records"]) == 1


def test_the_sink_test_probes_each_saved_sink(client, plc, tmp_path):
    client.put("/api/settings/io", json={"io": coilwatch_io(tmp_path, plc.port)})
    reports = client.post("/api/io/sink-test").json()["sinks"]
    assert [(r["type"], r["ok"]) for r in reports] == [("plcwire", True), ("textdrain", True)]


def test_a_product_moves_between_roots_as_a_package(client, tmp_path):
    client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"]})
    client.post("/api/products/p1/teach", json={"images": [png_b64(part(seed)) for seed in range(10, 22)]})
    package = client.get("/api/products/p1/export")
    assert package.status_code == 200 and package.content[:2] == b"PK"

    client.put("/api/settings/artifacts", json={"artifacts_dir": str(tmp_path / "line-pc")})
    hostile = _zip({"../../escape.txt": b"x", "oxbel-product.json": b"{}"})
    refused = client.post("/api/products/import", content=hostile, headers={"content-type": "application/zip"})
    assert refused.status_code == 400 and set(refused.json()) == {"detail"}
    assert not (tmp_path / "escape.txt").exists() and client.get("/api/products").json() == {"products": []}

    imported = client.post("/api/products/import?product_id=p2", content=package.content)
    assert imported.status_code == 201 and imported.json() == {"product_id": "p2"}
    assert client.get("/api/products/p2").json()["id"] == "p2"
    again = client.post("/api/products/import?product_id=p2", content=package.content)
    assert again.status_code == 409
    client.put("/api/settings/io", json={"io": software_io(tmp_path)})
    assert client.post("/api/runtime/start", json={"product_id": "p2"}).status_code == 200
    assert client.post("/runtime/trigger", json={}).status_code == 200
    # A stop may drop a trigger still queued: the frame's record is awaited first.
    (record,) = wait_for(lambda: client.get("/api/products/p2/logs").json()["records"], "the frame's record")
    client.post("/api/runtime/stop")
    assert record["verdict"] == "OK"


def software_io(folder: Path) -> dict:
    """The block write_site saved, its line folder filled in."""
    return {"camera": {"driver": "file", "params": {"path": str(folder / "line"), "loop": True}},
            "trigger": {"source": "software"}, "sinks": [{"type": "textdrain"}]}


def _zip(members: dict) -> bytes:
    import io
    import zipfile

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return buffer.getvalue()


@pytest.mark.parametrize("path", ["/api/health", "/openapi.json", "/API/health", "/%61pi/health", "/nope",
                                  "/system", "/runtime/trigger"])
def test_with_a_token_only_the_dashboard_files_are_open(site, path):
    with TestClient(create_app(token="t0k")) as client:
        answer = client.get(path)
        assert answer.status_code == 401 and "needs its token" in answer.json()["detail"]
        assert client.get(path, headers={"Authorization": "Bearer t0k"}).status_code != 401


# ------------------------------------------------ training

def test_the_readme_gives_the_refusal_of_a_teach_during_a_run_as_the_server_says_it(server):
    # The README's steps and HTTP example run beside the demo of run.sh, whose run is active from its start.
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    try:
        answer = server.request("POST", "/api/products/p1/teach", {"images": [png_b64(part(3))]})
    finally:
        assert server.request("POST", "/api/runtime/stop")[0] == 200
    readme = " ".join((Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8").split())
    assert answer[0] == 409 and answer[1]["detail"] in readme, answer


@pytest.fixture
def duduz_built(monkeypatch):
    """As in a build that holds the duduz training pipeline: the routes go on to the training and preview jobs."""
    from oxbel.inspection import registry

    monkeypatch.delitem(registry.NOT_IN_THIS_BUILD, "duduz")


def test_this_build_says_at_each_step_that_it_neither_trains_nor_inspects_duduz(client, site, tmp_path, previews):
    reason = "inspection module 'duduz' is not part of this build: this build holds no duduz training pipeline"
    instead = "use the module patchcore or anomaly"
    # Refused at creation, also in a region, and nothing is written.
    for chain in ({"modules": ["anomaly", "duduz"]},
                  {"modules": [{"type": "duduz", "sigma": 2}]}):
        answer = client.post("/api/products", json={"product_id": "d1", **chain})
        assert answer.status_code == 400 and answer.json()["detail"].startswith(f"product d1: {reason}")
        assert answer.json()["detail"].endswith(instead)
    assert client.get("/api/products/d1").status_code == 404
    # A product that came with a package (or was written by hand) is refused at teach and at the run's start,
    # never told it is unknown or sent to teach it.
    folder = site.parent / "art" / "products" / "d1"
    folder.mkdir(parents=True)
    (folder / "product.json").write_text(json.dumps({"id": "d1", "modules": ["anomaly"],
                                                     "regions": [{"name": "r", "modules": ["duduz"]}]}))
    taught = client.post("/api/products/d1/teach", json={"images": [png_b64(part(seed)) for seed in range(3)]})
    assert taught.status_code == 400 and taught.json()["detail"].startswith(
        f"product d1 cannot be taught: product d1: {reason}")
    assert not (folder / "models").exists()
    started = client.post("/api/runtime/start", json={"product_id": "d1"})
    assert started.status_code == 400 and started.json()["detail"].startswith(
        f"the run cannot start: product d1: {reason}")
    assert client.get("/api/runtime/status").json()["running"] is False
    # The Training screen hears the same, and neither a training nor a preview starts a child.
    client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"]})
    preflight = client.get("/api/training/preflight?product_id=p1").json()
    assert preflight == {"ok": False, "reason": preflight["reason"], "in_this_build": False}
    assert preflight["reason"].startswith(reason) and preflight["reason"].endswith(instead)
    images = [png_b64(part(1))] * 16
    for path, body, what in (("/api/training/p1/start", {"images": images}, "training product p1"),
                             ("/api/training/p1/preview", {"images": images, "prompt": "bolt"},
                              "the preview of product p1")):
        answer = client.post(path, json=body)
        assert answer.status_code == 409 and answer.json()["detail"] == f"{what} cannot start: {preflight['reason']}"
    assert client.get("/api/training/p1").status_code == 404 and previews._JOBS == {}


def test_a_patchcore_teach_without_its_backbone_says_where_to_place_it(client, home):
    import importlib.util

    spec = importlib.util.spec_from_file_location(
        "vit_models", Path(__file__).parents[1] / "inspection" / "modules" / "patchcore" / "vit_models.py")
    vit_models = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(vit_models)
    assert client.post("/api/products", json={"product_id": "pc", "modules": ["patchcore"]}).status_code == 201
    images = {"images": [png_b64(part(seed)) for seed in range(3)]}
    answer = client.post("/api/products/pc/teach", json=images)
    placed = vit_models.model_path(home / "weights")
    assert answer.status_code == 400 and answer.json()["detail"].startswith(
        f"product pc cannot be taught: product pc: modules[0].model_name (patchcore) 'patchcore' weights not found: "
        f"facebook__dinov2-small.onnx\n        looked in:\n          {placed}\n")
    assert "fix: place the file by hand at one of these paths (a file placed there counts as present;" in \
        answer.json()["detail"] and "oxbel models" not in answer.json()["detail"]
    # Placed there by hand, it is the backbone of the next teach.
    vit_models.tiny_vit(placed)
    taught = client.post("/api/products/pc/teach", json=images)
    assert taught.status_code == 200 and taught.json()["taught"] == ["patchcore"], taught.text
    # The bank it made is within what a teach of the entry makes, so it reads taught.
    assert client.get("/api/products/pc").json()["modules_taught"][0]["taught"] is True


def test_training_answers_why_it_cannot_start_here(client, duduz_built):
    client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"]})
    assert client.get("/api/training/preflight?product_id=nosuch").status_code == 404
    assert client.get("/api/training/p1").status_code == 404
    assert client.post("/api/training/p1/cancel").status_code == 409

    client.post("/api/runtime/start", json={"product_id": "p1"})
    during_run = client.get("/api/training/preflight?product_id=p1").json()
    refused = client.post("/api/training/p1/start", json={"images": [png_b64(part(1))]})
    client.post("/api/runtime/stop")
    assert during_run["ok"] is False and during_run["reason"].startswith("a run is active")
    assert refused.status_code == 409 and "a run is active" in refused.json()["detail"]

    idle = client.get("/api/training/preflight?product_id=p1").json()
    assert set(idle) == {"ok", "reason"} or idle["ok"] is True
    assert client.get("/api/training/p1").status_code == 404  # nothing was started


def test_a_training_start_gets_the_product_folders_and_assets_under_the_lock(client, site, monkeypatch, duduz_built):
    from oxbel import config
    from oxbel.api.routes import common
    from oxbel.inspection.modules.duduz import jobs

    client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"]})
    started = []

    class Job:
        def public(self):
            return {"product_id": "p1", "status": "running"}

    def start(product_id, images, out_dir, models_dir, **settings):
        started.append((product_id, [image.shape for image in images], out_dir, models_dir, settings,
                        common._operation_lock.locked()))  # no run can start meanwhile
        return Job()

    monkeypatch.setattr(jobs, "preflight", lambda product_id: {"gpu": "stand-in"})  # no GPU here
    monkeypatch.setattr(jobs, "start", start)
    answer = client.post("/api/training/p1/start", json={"images": [png_b64(part(1))] * 2, "salad_steps": 300})
    assert answer.status_code == 201 and answer.json() == {"product_id": "p1", "status": "running"}
    root = site.parent / "art" / "products" / "p1"
    assets = config.duduz_train_assets()
    assert started == [("p1", [(480, 640, 3)] * 2, str(root / "duduz"), str(root / "models"),
                        {"pretrained_dir": assets["sam_dir"], "teacher_weights": assets["teacher"],
                         "imagenet_path": assets["imagenet_dir"], "salad_steps": 300, "sigma": 1.0}, True)]


# ------------------------------------------------ segmentation preview

@pytest.fixture
def previews():
    """The preview registry lives as long as the process: each test starts without one and leaves none running.
    The tests that start previews ask for duduz_built as well."""
    from oxbel.inspection.modules.duduz import peekruns

    peekruns._JOBS.clear()
    yield peekruns
    for product_id in list(peekruns._JOBS):
        peekruns.cancel(product_id)
    peekruns._JOBS.clear()


def fake_preview(folder: Path, body: str) -> Path:
    script = folder / "fake_preview.py"
    script.write_text("import argparse, os, sys, time\n"
                      "p = argparse.ArgumentParser()\n"
                      "for name in ('good_dir', 'prompt', 'out_dir', 'n', 'box_threshold', 'max_hyper', 'no_sam',"
                      " 'background_prompt'):\n"
                      "    p.add_argument('--' + name)\n"
                      "p.add_argument('--reuse_features', action='store_true')\n"
                      "args = p.parse_args()\n" + body, encoding="utf-8")
    return script


def test_a_preview_ends_in_the_failure_its_script_names(client, previews, duduz_built):
    client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"]})
    images = [png_b64(part(seed)) for seed in range(3)]
    started = client.post("/api/training/p1/preview", json={"images": images, "prompt": "bolt", "n": 2})
    assert started.status_code == 201, started.json()
    job = started.json()
    assert list(job) == ["job_id", "product_id", "status", "stage", "current", "total", "eta_sec", "num_classes",
                         "samples", "error", "elapsed_sec", "log_tail"]
    assert job["job_id"].startswith("pv_") and job["product_id"] == "p1" and job["total"] == 2
    ended = wait_for(lambda: (lambda j: j if j["status"] != "running" else None)(
        client.get("/api/training/p1/preview").json()), "the shipped preview script to exit")
    assert ended["status"] == "error" and ended["error"].startswith("미리보기 실패:\n[PREVIEW]"), ended
    assert ended["samples"] == [] and ended["log_tail"][-1] in ended["error"]
    cancel = client.post("/api/training/p1/preview/cancel")
    assert cancel.status_code == 409 and cancel.json() == {"detail": "product p1 has no preview running"}


def test_a_preview_is_cancelled_and_its_successor_brings_its_sample_pictures(client, previews, tmp_path, monkeypatch,
                                                                                   duduz_built):
    peekruns = previews
    client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"]})
    body = {"images": [png_b64(part(1))], "prompt": "bolt"}
    monkeypatch.setattr(peekruns, "_SCRIPT", fake_preview(tmp_path, "print('[PREVIEW] STAGE full', flush=True)\n"
                                                                    "time.sleep(60)\n"))
    first = client.post("/api/training/p1/preview", json=body).json()
    wait_for(lambda: client.get("/api/training/p1/preview").json()["log_tail"], "the sleeping child's first line")
    cancelled = client.post("/api/training/p1/preview/cancel")
    assert cancelled.status_code == 200
    assert cancelled.json()["status"] == "cancelled" and cancelled.json()["error"] is None
    assert client.post("/api/training/p1/preview/cancel").status_code == 409

    picture = cv2.imencode(".png", np.full((4, 6, 3), 200, np.uint8))[1].tobytes()
    (tmp_path / "picture.png").write_bytes(picture)
    monkeypatch.setattr(peekruns, "_SCRIPT", fake_preview(tmp_path, (
        "import shutil\n"
        f"shutil.copy({str(tmp_path / 'picture.png')!r}, os.path.join(args.out_dir, '0_orig.png'))\n"
        "print('[PREVIEW-RESULT] {\"num_classes\": 3}', flush=True)\n")))
    second = client.post("/api/training/p1/preview", json=body).json()
    # A child this short may have ended by the time a loaded machine answers the start.
    assert second["status"] in ("running", "done") and second["job_id"] >= first["job_id"]
    done = wait_for(lambda: (lambda j: j if j["status"] != "running" else None)(
        client.get("/api/training/p1/preview").json()), "the second preview to end")
    assert done["status"] == "done" and done["num_classes"] == 3, done
    assert [list(sample) for sample in done["samples"]] == [["orig"]]
    assert base64.b64decode(done["samples"][0]["orig"].split(",", 1)[1]) == picture


def test_a_preview_that_cannot_launch_is_refused_and_leaves_nothing(client, previews, tmp_path, monkeypatch,
                                                                     duduz_built):
    import sys
    import tempfile

    client.post("/api/products", json={"product_id": "p1", "modules": ["anomaly"]})
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setattr(sys, "executable", str(tmp_path / "no-python"))
    answer = client.post("/api/training/p1/preview", json={"images": [png_b64(part(1))], "prompt": "bolt"})
    assert answer.status_code == 503 and answer.json()["detail"].startswith("the preview of product p1 cannot start: ")
    assert str(tmp_path / "no-python") in answer.json()["detail"]
    assert client.get("/api/training/p1/preview").status_code == 404
    assert not list(tmp_path.glob("duduz_pv_*"))


# -------------------------------------------------------- killed at each rename

NEW_IO = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": False}}, "trigger": {"source": "software"},
          "sinks": []}
# What the child does on a started server: a package streamed in over the product, the product sent out,
# the I/O block saved. `site` names the site's folder.
KILLED_REQUESTS = {
    "upload": """
        data = open(os.environ["PACKAGE"], "rb").read()
        answer = client.post("/api/products/import?force=true", content=(data[i:i + 500] for i in range(0, len(data), 500)))
        assert answer.status_code == 201, answer.text
    """,
    "export": """
        answer = client.get("/api/products/px/export")
        assert answer.status_code == 200 and answer.content[:2] == b"PK", answer.text
    """,
    "settings save": """
        io = json.loads(os.environ["NEW_IO"])
        assert client.put("/api/settings/io", json={"io": io}).status_code == 200
    """,
}


@pytest.mark.parametrize("operation", list(KILLED_REQUESTS))
def test_a_request_killed_at_any_rename_leaves_the_site_whole_and_nothing_behind(tmp_path, monkeypatch, operation):
    import json
    import shutil
    import textwrap

    from oxbel import portability

    from ..killpoints import B_OVER_A, PACKAGE_A, PACKAGE_B, assert_all_whole, assert_whole, cut_at_every_rename, \
        dateless

    for root, files in ((tmp_path / "template" / "art", PACKAGE_A), (tmp_path / "b", PACKAGE_B)):
        for name, data in files.items():
            (root / "products" / "px" / name).parent.mkdir(parents=True, exist_ok=True)
            (root / "products" / "px" / name).write_bytes(data)
    package = tmp_path / "b.zip"
    portability.export_product("px", package, with_images=True, root=tmp_path / "b")
    products = {"former product": PACKAGE_A}
    if operation == "upload":
        products["new product"] = B_OVER_A

    def prepare(site):
        shutil.copytree(tmp_path / "template", site, dirs_exist_ok=True)
        write_site(site, SOFTWARE_IO)
        (site / "tmp").mkdir()
        return {"OXBEL_CONFIG": str(site / "site.yaml"), "TMPDIR": str(site / "tmp"), "PACKAGE": str(package),
                "NEW_IO": json.dumps(NEW_IO).replace("@LINE@", str(site / "line"))}

    def check(site):
        settings = [yaml.safe_load((site / "site.yaml").read_text())["io"]]
        monkeypatch.setenv("OXBEL_CONFIG", str(site / "site.yaml"))
        context = deps.AppContext()
        context.init()  # the next start
        context.shutdown()
        assert_whole(site, site / "art", "px", products, leave_out={"logs/imported.json"}, read=dateless)
        former = json.loads(json.dumps(SOFTWARE_IO).replace("@LINE@", str(site / "line")))
        new = json.loads(json.dumps(NEW_IO).replace("@LINE@", str(site / "line")))
        assert settings[0] in ([former, new] if operation == "settings save" else [former]), "site.yaml is torn"

    script = """
        import json, os
        from fastapi.testclient import TestClient
        from oxbel.api.app import create_app
        with TestClient(create_app()) as client:
            arm()
    """ + textwrap.indent(textwrap.dedent(KILLED_REQUESTS[operation]), " " * 12)
    assert_all_whole(cut_at_every_rename(script, prepare, check, tmp_path / "cuts"), operation)


def test_a_server_killed_mid_upload_leaves_nothing_after_its_restart(tmp_path, serve):
    import socket

    from ..killpoints import leftovers

    site = write_site(tmp_path, SOFTWARE_IO)
    (tmp_path / "tmp").mkdir()
    server = serve(site, TMPDIR=str(tmp_path / "tmp"))
    with socket.create_connection(("127.0.0.1", server.port)) as upload:
        upload.sendall(b"POST /api/products/import HTTP/1.1\r\nHost: line-pc\r\nContent-Type: application/zip\r\n"
                       b"Content-Length: 1000000\r\n\r\nPK" + bytes(200_000))
        wait_for(lambda: any(tmp_path.rglob("package.zip")), "the upload on disk")
        server.process.kill()
        server.close()
    serve(site, TMPDIR=str(tmp_path / "tmp"))
    assert leftovers(tmp_path) == [] and not any((tmp_path / "tmp").iterdir())
