"""The dashboard in a real browser (headless Chromium over the DevTools protocol) against `oxbel serve`."""

import base64
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import cv2
import pytest
import yaml


from ..conftest import GET_BROWSER, NO_BROWSER, oxbel_run, oxbel_start
from ..io.conftest import late_plc, plc  # noqa: F401
from .conftest import part, png_b64, toggle_until, wait_for, write_site
from .test_plc_records import plc_process, plcwire, run_settings  # noqa: F401

SOFTWARE_IO = {"camera": {"driver": "file", "params": {"path": "@LINE@", "loop": True}},
               "trigger": {"source": "software"}, "sinks": [{"type": "textdrain"}]}
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


# Counts the object URLs the page holds: each keeps a picture's bytes until it is revoked.
COUNT_BLOB_URLS = """
window.liveBlobUrls = new Set();
const create = URL.createObjectURL, revoke = URL.revokeObjectURL;
URL.createObjectURL = (blob) => { const url = create(blob); liveBlobUrls.add(url); return url; };
URL.revokeObjectURL = (url) => { liveBlobUrls.delete(url); revoke(url); };
"""


class Page:
    """One browser tab driven over the DevTools protocol; every network request is recorded."""

    def __init__(self, browser_url: str):
        from websockets.sync.client import connect

        self.ws = connect(browser_url, max_size=None, open_timeout=30)
        self.ids = itertools.count(1)
        self.requests: list[str] = []
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Network", "DOM"):
            self.send(f"{domain}.enable", session=self.session)

    def send(self, method: str, params: dict | None = None, session: str | None = None, timeout: float = 30):
        number = next(self.ids)
        message = {"id": number, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.ws.send(json.dumps(message))
        deadline = time.monotonic() + timeout
        while True:
            reply = json.loads(self.ws.recv(max(0.1, deadline - time.monotonic())))
            if reply.get("method") == "Network.requestWillBeSent":
                self.requests.append(reply["params"]["request"]["url"])
            if reply.get("id") == number:
                assert "error" not in reply, reply["error"]
                return reply["result"]

    def call(self, method: str, params: dict | None = None):
        return self.send(method, params, session=self.session)

    def js(self, expression: str):
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True})
        assert "exceptionDetails" not in result, result["exceptionDetails"]
        return result["result"].get("value")

    def wait(self, expression: str, what: str, limit_s: float = 20):
        try:
            return wait_for(lambda: self.js(expression), what, timeout=limit_s)
        except AssertionError as timed_out:
            message = self.js("$('message').textContent")
            raise AssertionError(f"{timed_out}; the page says: {message!r}") from None

    def open(self, url: str):
        self.call("Page.navigate", {"url": url})
        self.wait("document.readyState === 'complete' && typeof wire === 'function'", "the page to load")

    def shown(self, *ids: str) -> list[bool]:
        """Whether each element takes room on the screen (hidden, display: none or inside such: false)."""
        return self.js(f"{json.dumps(ids)}.map(id => $(id).getClientRects().length > 0)")

    def click(self, selector: str):
        self.js(f"document.querySelector({json.dumps(selector)}).click()")

    def set_files(self, selector: str, files: list[Path]):
        root = self.call("DOM.getDocument")["root"]["nodeId"]
        node = self.call("DOM.querySelector", {"nodeId": root, "selector": selector})["nodeId"]
        self.call("DOM.setFileInputFiles", {"nodeId": node, "files": [str(f) for f in files]})

    def screenshot(self, path: Path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        path.write_bytes(base64.b64decode(data))
        assert path.stat().st_size > 1000


@pytest.fixture
def browser(tmp_path):
    if CHROMIUM is None:
        if os.environ.get("CI") == "true":  # a green run would not show that the page went untested
            pytest.fail(f"{NO_BROWSER} on CI (see what scripts/bootstrap.sh said of it): {GET_BROWSER}")
        pytest.skip(f"{NO_BROWSER} ({GET_BROWSER}); the same steps run through the API in test_app.py and "
                    f"test_serve.py")
    process = subprocess.Popen([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                "--remote-debugging-port=0", f"--user-data-dir={tmp_path / 'chromium'}",
                                "--window-size=1024,768", "about:blank"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    url = None
    deadline = time.monotonic() + 60
    while url is None and time.monotonic() < deadline:
        line = process.stderr.readline()
        assert line or process.poll() is None, "chromium ended before it listened"
        found = re.search(r"DevTools listening on (ws://\S+)", line)
        url = found.group(1) if found else None
    assert url, "chromium did not open its DevTools port"
    page = Page(url)
    yield page
    page.ws.close()
    process.kill()
    process.communicate()


def test_the_dashboard_runs_the_line(tmp_path, serve, browser):
    shots = tmp_path / "screens"
    shots.mkdir()
    site = write_site(tmp_path, SOFTWARE_IO)
    server = serve(site)
    goods = []
    for seed in range(10, 22):
        goods.append(tmp_path / f"good_{seed}.png")
        cv2.imwrite(str(goods[-1]), part(seed))
    page = browser
    page.call("Page.addScriptToEvaluateOnNewDocument", {"source": COUNT_BLOB_URLS})
    page.open(server.base + "/")

    # Products: create and teach through the forms.
    page.click(".tab[data-screen=products]")
    page.js("""(() => { const f = $('product-form').elements; f.product_id.value = 'p1';
               f.modules.value = 'anomaly'; $('product-form').requestSubmit(); })()""")
    page.wait("[...document.querySelectorAll('#product-list td')].some(td => td.textContent === 'p1')",
              "p1 in the product list")
    page.wait("document.querySelector('#teach-form select').value === 'p1'", "p1 in the teach picker")
    page.set_files("#teach-form input[type=file]", goods)
    page.js("$('teach-form').requestSubmit()")
    page.wait("$('message').textContent.startsWith('taught p1')", "teaching to finish", limit_s=60)
    # Twelve good images teach, but fewer than a threshold wants: the operator is told so.
    assert page.js("$('message').className") == "message warn"
    assert "\nwarning: product p1 was taught from 12 good images" in page.js("$('message').textContent")
    page.screenshot(shots / "products.png")

    # Run: before any result the page says so in words, not with empty pictures.
    page.click(".tab[data-screen=run]")
    page.wait("$('run-product').value === 'p1'", "p1 in the run picker")
    page.wait("$('verdict').textContent === 'no result yet'", "the empty verdict")
    assert page.shown("ng-empty", "ng-pictures") == [True, False]
    page.screenshot(shots / "run-empty.png")
    # Start on p1, two frames (good, then bad): the newest verdict, the NG picture and heat map appear; stop.
    page.click("#run-start")
    page.wait("$('run-state').textContent === 'RUNNING'", "the run to start")
    page.wait("$('badge').textContent.startsWith('RUNNING p1 (anomaly)')", "the badge to name the run")
    assert page.js("$('badge').className") == "badge running"
    for number in (1, 2):
        assert server.request("POST", "/runtime/trigger", {"n": number}) == (200, {"status": "queued"})
        page.wait(f"$('results').rows.length === {number}", f"result row {number}")
        page.wait(f"$('verdict-caption').textContent.startsWith('frame {number} ')", f"the verdict of frame {number}")
    page.wait("$('ng-image').naturalWidth > 0 && $('ng-heat').naturalWidth > 0", "the NG picture and heat map")
    verdicts = page.js("[...$('results').rows].map(r => r.cells[2].textContent)")
    assert verdicts == ["NG", "OK"]
    assert page.js("[$('verdict').textContent, $('verdict').className]") == ["NG", "verdict is-ng"]
    assert page.shown("ng-empty", "ng-pictures") == [False, True]
    page.screenshot(shots / "run.png")
    # A later NG takes the place of the first: the pictures of the first are let go, not kept for ever.
    for number in (3, 4):
        assert server.request("POST", "/runtime/trigger", {"n": number}) == (200, {"status": "queued"})
    page.wait("$('ng-caption').textContent.startsWith('frame 4,') && $('ng-image').complete", "the second NG")
    assert page.js("liveBlobUrls.size") == 2
    page.click("#run-stop")
    # The status poll may show IDLE before the stop's own answer: its message would then replace the next one.
    page.wait("$('run-state').textContent === 'IDLE' && $('message').textContent === 'run stopped'", "the run to stop")

    # I/O: a refused save keeps the form and shows the route's detail; a good one lands in site.yaml.
    page.click(".tab[data-screen=io]")
    page.wait("$('io-form').elements.camera_params.value.includes('path=')", "the saved I/O block in the form")
    page.js("""(() => { const f = $('io-form').elements; f.camera_driver.add(new Option('nope', 'nope'));
               f.camera_driver.value = 'nope'; f.modbus_on.checked = true; f.modbus_port.value = '5030';
               $('io-form').requestSubmit(); })()""")
    page.wait("$('message').textContent.includes(\"unknown camera driver 'nope'\")", "the refusal's detail")
    assert page.js("$('io-form').elements.modbus_on.checked && $('io-form').elements.camera_driver.value")  == "nope"
    assert yaml.safe_load(site.read_text())["io"]["camera"]["driver"] == "file"
    page.js("""(() => { const f = $('io-form').elements; f.camera_driver.value = 'file';
               f.trigger_source.value = 'coilwatch'; f.trigger_port.value = '5020';
               $('io-form').requestSubmit(); })()""")
    page.wait("$('message').textContent.startsWith('I/O saved')", "the I/O block to be saved")
    saved = yaml.safe_load(site.read_text())["io"]
    assert saved["trigger"] == {"source": "coilwatch",
                                "params": {"host": "127.0.0.1", "port": 5020, "coil": 0, "edge": "rising"}}
    assert saved["sinks"] == [
        {"type": "plcwire", "params": {"host": "127.0.0.1", "port": 5030, "verdict_register": 100,
                                       "score_register": 101, "seq_register": 102, "product_register": 103}},
        {"type": "textdrain", "params": {}}]
    assert saved["camera"]["params"]["path"] == str(tmp_path / "line")
    # Nothing shown yet is no grey strip; the artefact folder's whole path is in view.
    assert page.shown("hand-output") == [False]
    assert page.js("(() => { const i = $('artifacts-form').elements.artifacts_dir; "
                   "return i.value.length > 30 && i.scrollWidth <= i.clientWidth; })()")
    page.click("#capture")
    page.wait("$('capture-image').naturalWidth === 640", "the captured frame")
    assert page.shown("hand-output") == [True]
    page.screenshot(shots / "io.png")

    page.click(".tab[data-screen=training]")
    page.wait(f"$('training-state').textContent.startsWith({json.dumps(TRAINING_NOT_BUILT)})", "the build's reason")
    assert page.js("$('train-start').disabled && $('preview-start').disabled")
    # A preview sent all the same (the form submitted by a script) gets the route's refusal, and no job.
    page.set_files("#train-form input[type=file]", goods[:2])
    page.js("""(() => { $('preview-form').elements.prompt.value = 'bolt';
               $('preview-form').requestSubmit(); })()""")
    page.wait("$('message').textContent.startsWith('the preview of product p1 cannot start: inspection module "
              "\\'duduz\\' is not part of this build')", "the preview's refusal")
    assert page.js("$('preview-progress').textContent") == "no preview since the server started"
    page.screenshot(shots / "training.png")

    outside = [url for url in page.requests
               if not url.startswith((server.base + "/", "blob:", "data:", "about:"))]
    assert page.requests and not outside


def test_the_last_ng_shows_a_heat_map_only_where_its_record_has_one(tmp_path, serve, browser):
    server = serve(write_site(tmp_path, SOFTWARE_IO))
    # A code module draws no overlay: its NG record keeps the frame alone.
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["barcode"]})[0] == 201
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    page = browser
    page.open(server.base + "/")
    assert server.request("POST", "/runtime/trigger", {})[0] == 200
    page.wait("$('ng-image').naturalWidth > 0", "the NG picture")
    assert page.shown("ng-image", "ng-heat") == [True, False]


def test_a_401_asks_for_the_token_and_keeps_it_for_the_tab(tmp_path, serve, browser):
    server = serve(write_site(tmp_path, SOFTWARE_IO), "--token", "tab-secret")
    server.token = "tab-secret"
    server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})
    page = browser
    page.open(server.base + "/")
    page.wait("$('token-dialog').open", "the token dialog")
    page.screenshot(tmp_path / "token.png")
    page.js("""(() => { $('token-form').elements.token.value = 'tab-secret';
               $('token-form').requestSubmit(); })()""")
    page.wait("$('run-product').value === 'p1'", "the product list after the token")
    assert page.js("sessionStorage.getItem('oxbel.token')") == "tab-secret"
    assert page.js("localStorage.length") == 0
    # The icon a browser asks for on every load is the dashboard's own, public like its other files.
    status, icon = server.request("GET", "/favicon.ico", authorize=False)
    assert status == 200 and icon[:4] == b"\x00\x00\x01\x00"


def test_the_page_follows_the_server_away_and_back(tmp_path, serve, browser):
    site = write_site(tmp_path, SOFTWARE_IO)
    server = serve(site)
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    page = browser
    page.open(server.base + "/")
    page.wait("$('run-state').textContent === 'RUNNING'", "the run on the page")

    server.stop(signal.SIGTERM)
    page.wait("$('run-state').textContent === 'UNKNOWN'", "the state to become unknown")
    assert "does not answer" in page.js("$('message').textContent")
    assert page.js("[$('badge').textContent, $('badge').className]") == ["the server does not answer",
                                                                         "badge broken"]
    page.screenshot(tmp_path / "lost.png")
    # A button pressed meanwhile says the same in its own words; that too goes once the server is back.
    page.click("#run-stop")
    page.wait("$('message').textContent.startsWith('the server does not answer (')", "the button's failure")

    # The same port again: the first answer clears the banner and redraws the badge from the new server.
    server.process = oxbel_start("serve", "--port", str(server.port), OXBEL_CONFIG=str(site))
    page.wait("$('run-state').textContent === 'IDLE'", "the state of the new server", limit_s=60)
    page.wait("$('message').hidden && $('badge').textContent.includes('inference:')", "the banner to clear")
    assert page.js("$('badge').className") == "badge idle"


def test_an_answer_asked_for_before_the_server_went_away_leaves_the_lost_message(tmp_path, serve, browser):
    # A server that shuts down still answers what it was asked before; that answer can land after a later
    # request failed, and says nothing of whether the server is back.
    server = serve(write_site(tmp_path, SOFTWARE_IO))
    page = browser
    page.open(server.base + "/")
    page.wait("$('run-state').textContent === 'IDLE'", "the page's first status")
    page.js("""(() => { const plain = window.fetch;
        window.held = new Promise((done) => { window.release = done; });
        window.away = false;
        window.fetch = async (path, options) => {
            if (window.away) throw new TypeError('Failed to fetch');
            if (path !== '/api/products?held') return plain(path, options);
            const reply = await plain('/api/products', options);
            window.answered = true;
            await window.held;
            return reply;
        };
        window.late = api('GET', '/api/products?held'); })()""")
    page.wait("window.answered === true", "the answer that is held back")
    page.js("window.away = true")
    page.click("#run-stop")
    page.wait("$('message').textContent.startsWith('the server does not answer (')", "the button's failure")
    assert page.js("window.release(); window.late.then(() => $('message').textContent)").startswith(
        "the server does not answer (")
    # An answer to a request sent while the message showed is the server back.
    page.js("window.away = false")
    page.wait("$('message').hidden", "the message to clear")


def test_a_badge_asked_for_while_the_server_is_away_says_it_does_not_answer(tmp_path, serve, browser):
    # The badge's own request can be the one that finds the server gone; the lost words stand whoever drew last.
    server = serve(write_site(tmp_path, SOFTWARE_IO))
    page = browser
    page.open(server.base + "/")
    page.wait("$('run-state').textContent === 'IDLE'", "the page's first status")
    page.js("window.fetch = async () => { throw new TypeError('Failed to fetch'); }")
    assert page.js("refreshBadge().then(() => [$('badge').textContent, $('badge').className])") == [
        "the server does not answer", "badge broken"]


def test_the_io_screen_shows_the_fields_of_the_chosen_source(tmp_path, serve, browser):
    # Settings the key=value lines must give back as they were, whatever else is saved.
    camera_params = {"path": "@LINE@", "loop": True, "serial": "0123", "index": "7", "features": {"Gain": 2.5},
                     "extensions": ["png", "tif"], "cti_path": None, "timeout_s": 2.5}
    site = write_site(tmp_path, {**SOFTWARE_IO, "camera": {"driver": "file", "params": camera_params}})
    camera_params["path"] = str(tmp_path / "line")
    server = serve(site)
    page = browser
    page.open(server.base + "/")
    page.click(".tab[data-screen=io]")
    page.wait("$('io-form').elements.camera_params.value.includes('path=')", "the saved I/O block in the form")
    # The walkthroughs name the coil test in English; the button keeps its Korean words beside them.
    assert page.js("$('coil-toggle').textContent") == "Toggle coil (test) · 코일 토글(시험)"
    fields = ["trigger_host", "trigger_port", "trigger_coil", "trigger_edge", "trigger_interval_ms"]
    # The software trigger last: the folder camera saved below has no trigger input for the hardware one.
    cases = {"coilwatch": [True, True, True, True, False], "interval": [False, False, False, False, True],
             "hardware": [False] * 5, "software": [False] * 5}
    shown = {}
    for source in cases:
        shown[source] = page.js(f"""(() => {{ const f = $('io-form').elements; f.trigger_source.value = '{source}';
            f.trigger_source.dispatchEvent(new Event('change'));
            return {json.dumps(fields)}.map(name => f[name].getClientRects().length > 0); }})()""")
    assert shown == cases
    # The pre-filled ports are the walkthrough's fake PLC's; beside each, the port a real PLC listens on.
    page.js("""(() => { const f = $('io-form').elements; f.trigger_source.value = 'coilwatch';
               f.trigger_source.dispatchEvent(new Event('change')); f.modbus_on.checked = true;
               f.modbus_on.dispatchEvent(new Event('change')); })()""")
    assert page.shown("trigger-port-note", "modbus-port-note") == [True, True]
    assert page.js("[$('io-form').elements.trigger_port.value, $('io-form').elements.modbus_port.value, "
                   "$('trigger-port-note').textContent, $('modbus-port-note').textContent]"
                   ".map(t => t.replace(/\\s+/g, ' '))") == [
        "5020", "5030", "5020 is the port of the fake PLC in oxbel io help --walkthrough; a real PLC usually "
        "listens on 502.", "5030 is the port of the fake PLC in oxbel io help --walkthrough; a real PLC usually "
        "listens on 502."]

    # Every register box has its name beside it; the heartbeat register is written only when given.
    page.js("""(() => { const f = $('io-form').elements; f.modbus_on.checked = true;
               f.modbus_on.dispatchEvent(new Event('change')); })()""")
    labels = page.js("[...document.querySelectorAll('.registers input')].filter(i => i.getClientRects().length)"
                     ".map(i => i.closest('label').textContent.trim())")
    assert labels == ["verdict", "score", "sequence", "product", "heartbeat"]
    page.screenshot(tmp_path / "io.png")
    for typed, expected in (("110", 110), ("", None)):
        page.js(f"""(() => {{ const f = $('io-form').elements; f.reg_heartbeat.value = '{typed}';
                   $('message').hidden = true; $('io-form').requestSubmit(); }})()""")
        page.wait("$('message').textContent.startsWith('I/O saved') && !$('message').hidden", "the save")
        # Saved, with what the folder camera does not read named beneath.
        assert page.js("$('message').className") == "message warn"
        assert "\nwarning: Diskshot: io.camera.params.serial is not a setting it reads; it reads: path, loop" \
            in page.js("$('message').textContent")
        saved = yaml.safe_load(site.read_text())["io"]
        assert saved["sinks"][0]["params"].get("heartbeat_register") == expected
        assert saved["sinks"][0]["params"]["verdict_register"] == 100
        assert saved["camera"]["params"] == camera_params


def test_a_font_on_this_pc_holds_the_pages_korean_words():
    # Chromium finds its fonts through fontconfig and draws a letter no font holds as an empty box: the coil
    # button's Korean words need a font with Hangul, which scripts/bootstrap.sh installs (fonts-nanum).
    page = (Path(__file__).resolve().parents[2] / "src" / "oxbel" / "api" / "static" / "index.html").read_text(
        encoding="utf-8")
    hangul = sorted({letter for letter in page if "\uac00" <= letter <= "\ud7a3"})
    assert hangul, "the coil button's Korean words are gone from the page"
    fc_list = shutil.which("fc-list")
    charset = ":charset=" + " ".join(f"{ord(letter):x}" for letter in hangul)
    holding = subprocess.run([fc_list, charset, "family"], capture_output=True, text=True,
                             check=True).stdout.split() if fc_list else []
    if not holding:
        if os.environ.get("CI") == "true":
            pytest.fail("no font on this PC holds the page's Korean words (see what scripts/bootstrap.sh said of "
                        "fonts-nanum)")
        pytest.skip("no font with Hangul is installed: apt-get install fonts-nanum (scripts/bootstrap.sh does "
                    "so when run as root)")


def test_results_that_came_with_a_package_are_not_shown_as_this_lines(tmp_path, serve, browser):
    server = serve(write_site(tmp_path, SOFTWARE_IO))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    # An untaught product gives ERROR results, which the log keeps with their pictures: enough history.
    run_frames(server, "p1", 2)
    status, package = server.request("GET", "/api/products/p1/export")
    assert status == 200
    assert server.request("POST", "/api/products/import?product_id=p2", raw=package,
                          headers={"Content-Type": "application/zip"}) == (201, {"product_id": "p2"})
    (tmp_path / "p1.zip").write_bytes(package)
    assert oxbel_run("product", "import", str(tmp_path / "p1.zip"), "--as", "p3",
                     OXBEL_CONFIG=str(tmp_path / "site.yaml")).returncode == 0
    logs = {pid: server.request("GET", f"/api/products/{pid}/logs")[1] for pid in ("p1", "p2", "p3")}
    assert "package_until" not in logs["p1"]
    for pid in ("p2", "p3"):
        assert [r["frame_id"] for r in logs[pid]["records"]] == [2, 1]
        assert logs[pid]["package_until"] >= logs[pid]["records"][0]["ts"]

    page = browser
    page.open(server.base + "/")
    page.wait("$('run-product').options.length === 3", "the products")
    page.js("$('run-product').value = 'p2'; $('run-product').dispatchEvent(new Event('change'))")
    page.wait("!$('results-note').hidden", "the note on the package's results")
    assert page.js("[...$('results').rows].map(r => r.className)") == ["from-package"] * 2
    assert page.shown("results-note", "ng-empty") == [True, True]
    assert page.js("$('verdict').textContent") == "no result yet"
    page.screenshot(tmp_path / "imported.png")

    run_frames(server, "p2", 1)
    page.wait("$('results').rows.length === 3", "the first result of this line")
    assert page.js("[...$('results').rows].map(r => r.className)") == ["", "from-package", "from-package"]
    assert page.js("[$('verdict').textContent, $('verdict').className]") == ["ERROR", "verdict is-error"]


def run_frames(server, product_id: str, count: int) -> None:
    assert server.request("POST", "/api/runtime/start", {"product_id": product_id})[0] == 200
    for number in range(1, count + 1):
        assert server.request("POST", "/runtime/trigger", {"n": number})[0] == 200
        wait_for(lambda: len(server.request("GET", f"/api/products/{product_id}/logs")[1]["records"]) >= number,
                 f"result {number} of {product_id}")
    assert server.request("POST", "/api/runtime/stop")[0] == 200


def started_on_the_run_screen(server, page, product_id: str) -> list:
    """Opens the page, starts the product the Run screen picks first (`product_id`), and gives the class and
    text of what the start said."""
    page.open(server.base + "/")
    page.wait(f"$('run-product').value === '{product_id}'", f"{product_id} in the run picker")
    page.click("#run-start")
    page.wait("$('message').textContent.startsWith('run started')", "the start")
    return page.js("[$('message').className, $('message').textContent]")


def test_a_late_answer_for_the_product_picked_before_never_replaces_the_one_picked_now(tmp_path, serve, browser):
    server = serve(write_site(tmp_path, SOFTWARE_IO))
    for product_id in ("p1", "p2"):
        assert server.request("POST", "/api/products", {"product_id": product_id, "modules": ["anomaly"]})[0] == 201
    run_frames(server, "p1", 2)
    page = browser
    page.open(server.base + "/")
    page.wait("$('run-product').value === 'p1' && $('results').rows.length === 2", "p1's results")
    # From now on p1's result log answers late, and every rendering of the results is noted.
    page.js("""
        window.p1Asked = 0; window.p1Answered = 0; window.rowsShown = [];
        const plain = window.fetch;
        window.fetch = async (path, options) => {
            if (!String(path).includes('/products/p1/logs')) return plain(path, options);
            window.p1Asked++;
            const reply = await plain(path, options);
            await new Promise((done) => setTimeout(done, 1500));
            window.p1Answered++;
            return reply;
        };
        new MutationObserver(() => window.rowsShown.push($('results').rows.length))
            .observe($('results'), { childList: true });
    """)
    page.wait("window.p1Asked > 0", "a read of p1's log under way", limit_s=10)
    # Renderings are counted from the switch on: a read of p1's log that was under way before fetch was wrapped
    # may still show p1's rows while p1 is the product picked, as it should.
    page.js("window.rowsShown = []; $('run-product').value = 'p2'; "
            "$('run-product').dispatchEvent(new Event('change'))")
    page.wait("window.p1Answered > 0", "p1's late answer", limit_s=10)
    time.sleep(0.5)
    assert page.js("window.rowsShown").count(2) == 0  # p2 holds no result: p1's two rows were never shown again
    assert page.js("$('results').rows.length") == 0


@pytest.mark.parametrize("kind", ["sink", "trigger"])
def test_the_badge_shows_a_link_that_is_down(tmp_path, serve, browser, kind, late_plc):
    closed = late_plc.port
    plc_params = {"host": "127.0.0.1", "port": closed, "timeout_s": 0.2}
    if kind == "sink":
        io, target = {**SOFTWARE_IO, "sinks": [{"type": "plcwire", "params": plc_params}, {"type": "textdrain"}]}, \
            f"plcwire 127.0.0.1:{closed}"
    else:
        io, target = {**SOFTWARE_IO, "trigger": {"source": "coilwatch", "params": plc_params}}, \
            f"coilwatch 127.0.0.1:{closed}"
    server = serve(write_site(tmp_path, io))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    page = browser
    # The product was never taught: the start says so, and why every part will be ERROR.
    assert started_on_the_run_screen(server, page, "p1") == [
        "message warn", "run started\nwarning: product p1: not taught: anomaly; every part is ERROR (not_taught) "
                        "until it is: stop the run and teach the product"]
    if kind == "sink":
        assert server.request("POST", "/runtime/trigger", {})[0] == 200
    page.wait(f"$('badge').textContent.includes('{target} DOWN')", "the link in the badge")
    assert page.js("$('badge').className") == "badge broken"
    links = page.js("[...$('run-links').children].map(li => [li.className, li.textContent])")
    assert [(state, text.startswith(f"{target}: down - ")) for state, text in links if target in text] == [
        ("down", True)]
    page.screenshot(tmp_path / "link-down.png")

    # The PLC comes up: the link is had again, and the badge says so in the colour of a good run.
    plc = late_plc.start()
    try:
        if kind == "sink":  # the sink connects at its next result
            assert server.request("POST", "/runtime/trigger", {})[0] == 200
        page.wait(f"$('badge').textContent.includes('{target} up')", "the link back up")
        assert page.js("$('badge').className") == "badge running"
    finally:
        plc.stop()


def on_screen(tmp_path, serve, page, io: dict, screen: str, before=None):
    """A server, what `before(server)` does with it, and the page open on `screen`."""
    server = serve(write_site(tmp_path, io))
    if before is not None:
        before(server)
    page.open(server.base + "/")
    page.click(f".tab[data-screen={screen}]")
    return server


def run_untaught_p1(server) -> None:
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200


def on_a_run(tmp_path, serve, page, io: dict, screen: str):
    """A server whose untaught product p1 runs, and the page open on `screen`."""
    return on_screen(tmp_path, serve, page, io, screen, run_untaught_p1)


def test_the_coil_toggle_during_a_run_inspects_one_part(tmp_path, serve, browser, plc):
    io = {**SOFTWARE_IO, "trigger": {"source": "coilwatch", "params": {"host": "127.0.0.1", "port": plc.port}}}
    page = browser
    server = on_a_run(tmp_path, serve, page, io, "io")
    page.wait("$('io-form').elements.trigger_source.value === 'coilwatch'", "the saved trigger in the form")

    def toggle():
        page.js("$('message').textContent = ''")
        page.click("#coil-toggle")
        page.wait("$('message').textContent !== ''", "the toggle's answer")
        assert page.js("$('message').textContent") == "coil pulsed"

    logs = lambda: server.request("GET", "/api/products/p1/logs")[1]["records"]  # noqa: E731
    toggle_until(toggle, logs, "the inspection of the pulse")
    assert f"pulsed coil 0 on 127.0.0.1:{plc.port}" in page.js("$('hand-output').textContent")
    page.click(".tab[data-screen=run]")
    page.wait("$('results').rows.length === 1", "the part in the run's results")
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    # One pulse, one part: its falling edge fired nothing.
    assert server.request("GET", "/api/runtime/status")[1]["triggers"] == 1 and len(logs()) == 1


TRAINING_NOT_BUILT = ("This server cannot train: inspection module 'duduz' is not part of this build: this build "
                      "holds no duduz training pipeline")


def test_the_training_screen_says_what_this_build_does_not_do_during_a_run_and_after(tmp_path, serve, browser):
    page = browser
    server = on_a_run(tmp_path, serve, page, SOFTWARE_IO, "training")
    page.wait(f"$('training-state').textContent.startsWith({json.dumps(TRAINING_NOT_BUILT)})", "the build's reason")
    assert page.js("$('training-state').textContent").endswith("use the module patchcore or anomaly")
    controls = ["train-start", "train-cancel", "preview-start", "preview-cancel"]
    assert page.js(f"{json.dumps(controls)}.map(id => $(id).disabled)") == [True] * 4
    asked = page.requests.count(server.base + "/api/training/preflight?product_id=p1")
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    # The screen asks again once the run has stopped: the reason is this build's all the same.
    wait_for(lambda: page.js("true") and
             page.requests.count(server.base + "/api/training/preflight?product_id=p1") > asked, "the new look")
    assert page.js("$('training-state').textContent").startswith(TRAINING_NOT_BUILT)
    assert page.js(f"{json.dumps(controls)}.map(id => $(id).disabled)") == [True] * 4


def fill_io(page, fields: dict) -> dict:
    """Sets the I/O form's fields (a box by true or false) as a user would, each change said; gives what they held."""
    return page.js(f"""(() => {{ const f = $('io-form').elements, before = {{}};
        for (const [name, value] of Object.entries({json.dumps(fields)})) {{
            const box = f[name].type === 'checkbox';
            before[name] = box ? f[name].checked : f[name].value;
            if (box) f[name].checked = value; else f[name].value = value;
            f[name].dispatchEvent(new Event('change'));
        }}
        return before; }})()""")


def submit_io(page, fields: dict) -> dict:
    before = fill_io(page, fields)
    page.js("$('message').hidden = true; $('io-form').requestSubmit()")
    return before


def test_the_io_form_saves_nothing_that_cannot_work(tmp_path, serve, browser):
    # A fresh site: a camera and the software trigger, no sink chosen yet.
    site = write_site(tmp_path, {key: SOFTWARE_IO[key] for key in ("camera", "trigger")})
    as_written = site.read_text()
    server = serve(site)
    page = browser
    page.open(server.base + "/")
    page.click(".tab[data-screen=io]")
    page.wait("$('io-form').elements.camera_params.value.includes('path=')", "the saved I/O block in the form")
    assert page.js("$('io-form').elements.log_on.checked"), "a first save would keep no result"

    # A blank or impossible number of the block a save writes is refused on the page, naming its field.
    cases = [
        ({"trigger_source": "interval", "trigger_interval_ms": ""}, "(2) Trigger: Interval ms is empty"),
        ({"trigger_source": "interval", "trigger_interval_ms": "0"}, "(2) Trigger: Interval ms is out of range"),
        ({"trigger_source": "coilwatch", "trigger_coil": ""}, "(2) Trigger: Coil is empty"),
        ({"trigger_source": "coilwatch", "trigger_port": ""}, "(2) Trigger: Port is empty"),
        ({"modbus_on": True, "reg_verdict": "70000"}, "(3) Output: verdict is out of range"),
        # A register of the record left blank: the PLC would read a new part beside the last verdict written.
        ({"modbus_on": True, "reg_verdict": ""}, "(3) Output: verdict is empty"),
        ({"modbus_on": True, "reg_seq": " "}, "(3) Output: sequence is empty"),
        # A PLC address the link could never reach.
        ({"modbus_on": True, "modbus_host": ""}, "(3) Output: PLC IP is empty"),
        ({"modbus_on": True, "modbus_host": "127.0.0.1:502"},
         "(3) Output: PLC IP 127.0.0.1:502 has a port in it; enter the address alone (127.0.0.1) and the port"),
        ({"trigger_source": "coilwatch", "trigger_host": " "}, "(2) Trigger: PLC IP is empty"),
        ({"trigger_source": "coilwatch", "trigger_host": "[::1]:502"}, "(2) Trigger: PLC IP [::1]:502 has a port"),
        # A camera setting its driver cannot use, refused by the server naming the key.
        ({"camera_params": f"path={tmp_path / 'line'}\nloop=maybe"}, "the I/O block cannot be used: Diskshot: "
                                                                       "io.camera.params.loop must be true or false"),
    ]
    for fields, expected in cases:
        typed_before = submit_io(page, fields)
        page.wait("!$('message').hidden", f"the answer to {fields}")
        kind, said = page.js("[$('message').className, $('message').textContent]")
        assert kind == "message error" and said.startswith(expected), (fields, said)
        assert site.read_text() == as_written, fields
        fill_io(page, typed_before)

    # The last refusal is not left standing once a later action succeeds.
    page.click("#capture")
    page.wait("$('capture-image').naturalWidth === 640", "the captured frame")
    page.wait("$('message').hidden", "the refusal to go")

    # A field of a block not chosen holds what the browser calls invalid: it does not stop the save.
    fill_io(page, {"trigger_source": "interval", "trigger_interval_ms": "0"})
    submit_io(page, {"trigger_source": "software"})
    page.wait("$('message').textContent.startsWith('I/O saved') && !$('message').hidden", "the save")
    saved = yaml.safe_load(site.read_text())["io"]
    assert saved["trigger"] == {"source": "software", "params": {}}
    assert saved["sinks"] == [{"type": "textdrain", "params": {}}]

    # The PLC alone, without the result log: saved, and the page says what is then not kept.
    submit_io(page, {"modbus_on": True, "log_on": False, "modbus_host": "fe80::1"})
    page.wait("$('message').textContent.startsWith('I/O saved') && !$('message').hidden", "the save")
    assert page.js("$('message').className") == "message warn"
    assert "\nwarning: io.sinks: there is no result log (type textdrain), so no result and no picture of an NG " \
        "part is kept" in page.js("$('message').textContent")
    assert yaml.safe_load(site.read_text())["io"]["sinks"] == [{"type": "plcwire", "params": {
        "host": "fe80::1", "port": 5030, "verdict_register": 100, "score_register": 101, "seq_register": 102,
        "product_register": 103}}]


def test_an_id_with_blanks_at_its_ends_reads_as_such(tmp_path, serve, browser):
    server = serve(write_site(tmp_path, SOFTWARE_IO))
    for product_id in ("p1", " p1"):
        assert server.request("POST", "/api/products", {"product_id": product_id, "modules": ["anomaly"]})[0] == 201
    # A blank at the end no new id takes (a Windows disk drops it): one an earlier build stored.
    (tmp_path / "art" / "products" / "p1 ").mkdir()
    (tmp_path / "art" / "products" / "p1 " / "product.json").write_text('{"modules": ["anomaly"]}')
    page = browser
    page.open(server.base + "/")
    page.wait("$('run-product').options.length === 3", "the products")
    # What the screen shows: an option's text and a cell's rendered text both drop blanks at the ends.
    shown = {"p1", "p1\u2423", "\u2423p1"}
    assert set(page.js("[...$('run-product').options].map(o => o.text)")) == shown
    page.js("$('run-product').value = ' p1'")
    page.click("#run-start")
    page.wait("$('run-product-now').innerText === 'product \u2423p1'", "the running product")
    page.click(".tab[data-screen=products]")
    page.wait("$('product-list').rows.length === 3", "the product list")
    assert set(page.js("[...$('product-list').rows].map(r => r.cells[0].innerText)")) == shown


@pytest.mark.parametrize("content", [b"not a picture\n", b""], ids=["text", "empty"])
def test_a_refused_picture_is_named_by_its_file(tmp_path, serve, browser, content):
    server = serve(write_site(tmp_path, SOFTWARE_IO))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    files = [tmp_path / "good_1.png", tmp_path / "notes.png", tmp_path / "good_2.png"]
    cv2.imwrite(str(files[0]), part(1))
    files[1].write_bytes(content)
    cv2.imwrite(str(files[2]), part(2))
    page = browser
    page.open(server.base + "/")
    # The teach sends the chosen files as a list (as a preview does, in a build that has one); the refusal
    # names the second by its place.
    page.click(".tab[data-screen=products]")
    page.wait("[...document.querySelectorAll('.product-picker')].every(s => s.value === 'p1')", "p1 picked")
    page.set_files("#teach-form input[type=file]", files)
    page.js("$('message').hidden = true; $('teach-form').requestSubmit()")
    page.wait("!$('message').hidden", "the answer on the products screen")
    said = page.js("$('message').textContent")
    assert "image 2 of 3 (notes.png)" in said and "good_" not in said, said


def test_the_training_screen_asks_for_no_job_that_is_not_there(tmp_path, serve, browser):
    server = serve(write_site(tmp_path, SOFTWARE_IO))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    page = browser
    page.open(server.base + "/")
    page.click(".tab[data-screen=training]")
    page.wait(f"$('training-state').textContent.startsWith({json.dumps(TRAINING_NOT_BUILT)})", "the build's reason")
    polls = page.requests.count(server.base + "/api/runtime/status")
    # Three polls of the status after the first look; a build without the pipeline has no job to ask for, so
    # neither the look nor the polls ask (each ask would be a 404 in the browser's console).
    wait_for(lambda: page.js("true") and page.requests.count(server.base + "/api/runtime/status") >= polls + 3,
             "three polls", timeout=30)
    asked = [page.requests.count(server.base + path) for path in ("/api/training/p1", "/api/training/p1/preview")]
    assert asked == [0, 0]
    assert page.js("[$('training-progress').textContent, $('preview-progress').textContent]") == [
        "no training job since the server started", "no preview since the server started"]


@pytest.mark.parametrize("ci", ["", "true"])
def test_a_run_without_a_browser_never_passes_in_silence(ci):
    """Without Chromium a developer's run skips the dashboard tests and says so at its end, with how to get
    them; under CI the run fails, naming the reason."""
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:xdist", "-q",
                           f"{__file__}::test_an_id_with_blanks_at_its_ends_reads_as_such"],
                          cwd=Path(__file__).resolve().parents[2], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PATH": str(Path(sys.executable).parent), "CI": ci})
    if ci:
        assert done.returncode == 1 and "1 error" in done.stdout, done.stdout + done.stderr
        assert f"Failed: {NO_BROWSER} on CI" in done.stdout
    else:
        assert done.returncode == 0 and "1 skipped" in done.stdout, done.stdout + done.stderr
        assert done.stdout.split("browser tests skipped", 1)[-1].split("\n")[1] == (
            f"1 dashboard test(s) in a browser did not run: {NO_BROWSER}. To run them: {GET_BROWSER}.")


def test_the_product_form_offers_the_modules_and_their_settings(tmp_path, serve, browser):
    page = browser
    server = on_screen(tmp_path, serve, page, SOFTWARE_IO, "products")
    page.wait("[...$('module-picker').options].some(o => o.value === 'barcode')", "the modules in the picker")
    assert "max_delta_e" in page.js("$('module-settings').textContent")
    # Each module's settings as docs/site.md gives them, also those of a module that reads its own.
    rows = page.js("""(() => { const rows = {};
        for (const title of $('module-settings').querySelectorAll('h3')) {
            rows[title.textContent] = [...title.nextElementSibling.rows].map(r => [...r.cells].map(c => c.textContent));
        }
        return rows; })()""")
    assert [row[:2] for row in rows["patchcore"]] == [
        ["model_name", '"facebook/dinov2-small"'], ["img_size", "224"], ["layers", "[-1]"], ["neighborhood", "3"],
        ["coreset_ratio", "0.25"], ["coreset_max", "8000"], ["top_k", "3"], ["sigma", "3"]]
    assert all(row[3] for row in rows["patchcore"])
    assert {row[0]: row[3] for row in rows["count"]}["min_area_frac"].endswith("as a fraction of the region's area")
    assert "datamatrix up to 300 ms more where the part has none" in page.js("$('module-settings').textContent")
    page.js("""(() => { const f = $('product-form').elements; f.product_id.value = 'p1'; f.modules.value = '';
               $('module-picker').value = 'barcode'; $('module-add').click();
               f.settings.value = '{"expected": "LOT-4711"}'; $('product-form').requestSubmit(); })()""")
    page.wait("[...document.querySelectorAll('#product-list td')].some(td => td.textContent === 'p1')",
              "p1 in the product list")
    assert server.request("GET", "/api/products/p1")[1]["modules"] == [{"type": "barcode", "expected": "LOT-4711"}]
    # A part without its code: the results say why it is NG.
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    assert server.request("POST", "/runtime/trigger", {})[0] == 200
    page.click(".tab[data-screen=run]")
    page.wait("$('results').rows.length === 1", "the result row")
    assert page.js("$('results').rows[0].cells[5].textContent") == "barcode NG: read no code"


def submit_product(page, fields: dict) -> None:
    page.js(f"""(() => {{ const f = $('product-form').elements;
        for (const [name, value] of Object.entries({json.dumps(fields)})) f[name].value = value;
        $('message').hidden = true; $('product-form').requestSubmit(); }})()""")


def test_the_product_form_keeps_every_settings_line_or_refuses(tmp_path, serve, browser):
    page = browser
    server = on_screen(tmp_path, serve, page, SOFTWARE_IO, "products")
    page.wait("[...$('module-picker').options].some(o => o.value === 'barcode')", "the modules in the picker")
    label = page.js("$('product-form').elements.settings.closest('label').textContent").split("\n")[0]
    assert "one line per module of the chain, in its order" in label and "an empty line: its defaults" in label

    # A line no module is left for (a module taken out of the chain, its line left behind) is never dropped.
    cases = [
        ('{"expected": "LOT-4713"}\n{"count": 2}', "barcode",
         "settings: 2 lines for 1 module (barcode); "),
        ('\n{"count": 2}', "barcode", "settings: 2 lines for 1 module (barcode); "),
        ('{}\n{}\n{"count": 2}', "barcode, color", "settings: 3 lines for 2 modules (barcode, color); "),
        ('{"count": 2}', "", "settings: 1 line for 0 modules (none); "),
        # A line that is JSON but no object would give its module the defaults without a word.
        ('2', "barcode", "settings: line 1 must be a JSON object such as {\"expected\": \"LOT-4711\"}"),
    ]
    for settings, chain, expected in cases:
        submit_product(page, {"product_id": "p1", "modules": chain, "settings": settings})
        page.wait("!$('message').hidden", f"the answer to {settings!r}")
        kind, said = page.js("[$('message').className, $('message').textContent]")
        assert kind == "message error" and said.startswith(expected), (settings, said)
        assert server.request("GET", "/api/products")[1]["products"] == []

    # Lines for the first modules alone, and blank lines at the end, leave the rest their defaults.
    submit_product(page, {"product_id": "p1", "modules": "barcode, color", "settings": '{"count": 2}\n\n'})
    page.wait("$('message').textContent === 'created p1'", "the creation")
    assert server.request("GET", "/api/products/p1")[1]["modules"] == [{"type": "barcode", "count": 2}, "color"]


def test_a_blank_box_of_the_region_of_interest_reaches_the_edge(tmp_path, serve, browser):
    page = browser
    server = on_screen(tmp_path, serve, page, SOFTWARE_IO, "products")
    page.wait("[...$('module-picker').options].some(o => o.value === 'anomaly')", "the modules in the picker")
    # Only x filled in: the region runs from there to the right and bottom edges, as a teach that finds a region
    # past the frame advises.
    submit_product(page, {"product_id": "p1", "modules": "anomaly", "x": "10", "y": "", "w": "", "h": ""})
    page.wait("$('message').textContent === 'created p1'", "the creation")
    assert server.request("GET", "/api/products/p1")[1]["roi"] == {"x": 10}
    assert page.js("['x', 'y', 'w', 'h'].map(k => $('product-form').elements[k].placeholder)") == [
        "0", "0", "edge", "edge"]


def test_a_create_starts_the_next_product_afresh(tmp_path, serve, browser):
    page = browser
    server = on_screen(tmp_path, serve, page, SOFTWARE_IO, "products")
    page.wait("[...$('module-picker').options].some(o => o.value === 'count')", "the modules in the picker")
    submit_product(page, {"product_id": "p1", "modules": "barcode", "settings": '{"expected": "LOT-4711"}',
                          "x": "10", "y": "20", "w": "300", "h": "200"})
    page.wait("$('message').textContent === 'created p1'", "the creation of p1")
    assert server.request("GET", "/api/products/p1")[1]["roi"] == {"x": 10, "y": 20, "w": 300, "h": 200}
    fields = "['product_id', 'modules', 'settings', 'x', 'y', 'w', 'h'].map(k => $('product-form').elements[k].value)"
    assert page.js(fields) == ["", "anomaly", "", "", "", "", ""]

    # The next product with only its id and chain given: the whole frame, none of p1's region.
    page.js("(() => { $('module-picker').value = 'count'; $('module-add').click(); })()")
    submit_product(page, {"product_id": "p2"})
    page.wait("$('message').textContent === 'created p2'", "the creation of p2")
    p2 = server.request("GET", "/api/products/p2")[1]
    assert (p2["modules"], p2.get("roi")) == (["count"], None)


def test_a_create_the_form_refuses_says_why_in_place_of_the_last_answer(tmp_path, serve, browser):
    page = browser
    server = on_screen(tmp_path, serve, page, SOFTWARE_IO, "products")
    page.wait("$('module-picker').options.length > 0", "the modules in the picker")
    cases = [
        ({"product_id": ""}, "Id is empty. Nothing was created."),
        ({"product_id": "r1", "w": "0"},
         "Region of interest: w is out of range; enter a whole number of 1 or more. Nothing was created."),
        ({"product_id": "r1", "x": "2.5"},
         "Region of interest: x is not a whole number; enter a whole number of 0 or more. Nothing was created."),
    ]
    created = []
    for fields, said in cases:
        created.append(f"s{len(created) + 1}")
        # What the last refusal left in the form is taken out, as a user would.
        submit_product(page, {"product_id": created[-1], "x": "", "y": "", "w": "", "h": ""})
        page.wait(f"$('message').textContent === 'created {created[-1]}'", f"the creation of {created[-1]}")
        page.js(f"""(() => {{ const f = $('product-form').elements;
            for (const [name, value] of Object.entries({json.dumps(fields)})) f[name].value = value;
            $('product-form').requestSubmit(); }})()""")
        page.wait(f"$('message').textContent !== 'created {created[-1]}'", f"the answer to {fields}", limit_s=5)
        assert page.js("[$('message').className, $('message').textContent]") == ["message error", said], fields
        assert server.request("GET", "/api/products")[1]["products"] == created


def test_a_fresh_run_screen_shows_the_log_its_counters_are_of(tmp_path, serve, browser):
    site = write_site(tmp_path, SOFTWARE_IO)
    line = tmp_path / "line"
    for old in line.iterdir():
        old.unlink()
    # One NG part, then more good ones than the results table holds: the last NG is not among them.
    cv2.imwrite(str(line / "a_ng.png"), part(2, defect=True))
    for number in range(21):
        cv2.imwrite(str(line / f"b_{number:02}.png"), part(10 + number % 12))
    server = serve(site)
    for product_id in ("a0", "p2"):
        assert server.request("POST", "/api/products", {"product_id": product_id, "modules": ["anomaly"]})[0] == 201
    goods = [png_b64(part(seed)) for seed in range(10, 22)]
    assert server.request("POST", "/api/products/p2/teach", {"images": goods})[0] == 200
    run_frames(server, "p2", 22)

    page = browser
    page.open(server.base + "/")
    page.wait("$('results').rows.length === 20", "the last results of the product that ran")
    assert page.js("$('run-product').value") == "p2"
    page.wait("!$('ng-pictures').hidden && $('ng-image').naturalWidth > 0", "the last NG picture of the product's log")
    assert page.shown("ng-empty", "ng-pictures", "counters") == [False, True, True]
    assert page.js("['count-ok', 'count-ng'].map(id => $(id).textContent)") == ["21", "1"]
    assert page.js("$('ng-caption').textContent").startswith("frame 1,")
    page.screenshot(tmp_path / "after-stop.png")

    # Another product's log beside them: the counters of p2's run are not shown.
    page.js("$('run-product').value = 'a0'; $('run-product').dispatchEvent(new Event('change'))")
    page.wait("$('results').rows.length === 0 && $('ng-pictures').hidden", "the log of a0")
    assert page.shown("ng-empty", "counters") == [True, False]
    assert page.js("$('verdict').textContent") == "no result yet"


def test_the_run_screen_triggers_one_part_and_says_why_it_is_error(tmp_path, serve, browser):
    line = tmp_path / "line"
    io = {**SOFTWARE_IO, "camera": {"driver": "hotdir", "params": {"path": str(line)}}}
    site = write_site(tmp_path, io)
    (line / "b_ng.png").unlink()
    server = serve(site)
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    page = browser
    page.open(server.base + "/")
    page.wait("$('run-product').value === 'p1' && $('run-state').textContent === 'IDLE'", "p1 in the run picker")
    assert page.shown("run-trigger") == [False]
    page.click("#run-start")
    page.wait("$('message').textContent.startsWith('run started')", "the run to start")
    page.wait("$('run-state').textContent === 'RUNNING'", "the running state")
    assert page.shown("run-start", "run-trigger", "run-stop") == [True, True, True]
    page.click("#run-trigger")
    page.wait("$('results').rows.length === 1", "the part the button triggered")
    assert page.js("$('message').textContent") == "one part triggered"
    # A part that is ERROR before any module saw it: its picture cannot be read.
    (line / "c_bad.png").write_bytes(b"not a picture")
    assert server.request("POST", "/runtime/trigger", {})[0] == 200
    page.wait("$('results').rows.length === 2", "the second part")
    record = server.request("GET", "/api/products/p1/logs")[1]["records"][0]
    assert record["verdict"] == "ERROR" and "chain" not in record["details"]
    assert page.js("[...$('results').rows].map(r => [r.cells[2].textContent, r.cells[5].textContent])") == [
        ["ERROR", record["details"]["error"]], ["ERROR", "anomaly ERROR: product is not taught yet (run teach first)"]]
    page.screenshot(tmp_path / "run-software.png")
    page.click("#run-stop")
    page.wait("$('run-state').textContent === 'IDLE'", "the run to stop")
    assert page.shown("run-trigger") == [False]

    # A run of another trigger source has no such button.
    io["trigger"] = {"source": "interval", "params": {"interval_ms": 600000}}
    assert server.request("PUT", "/api/settings/io", {"io": io})[0] == 200
    page.click("#run-start")
    page.wait("$('run-state').textContent === 'RUNNING'", "the interval run to start")
    assert page.shown("run-trigger") == [False]


def test_parts_a_stop_left_uninspected_stay_on_the_run_screen(tmp_path, serve, browser):
    # An empty watch folder: the first trigger waits 5 s for a picture that never comes, the second behind it;
    # the stop waits at most 2 s for a trigger accepted, so it ends the run before the second is taken.
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    io = {**SOFTWARE_IO, "camera": {"driver": "hotdir", "params": {"path": str(inbox), "timeout_s": 5}}}
    server = serve(write_site(tmp_path, io))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["barcode"]})[0] == 201
    page = browser
    page.open(server.base + "/")
    page.wait("$('run-product').value === 'p1' && $('run-state').textContent === 'IDLE'", "p1 in the run picker")
    assert page.shown("run-not-inspected") == [False]
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    for _ in range(2):
        assert server.request("POST", "/runtime/trigger", {})[0] == 200
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    status = server.request("GET", "/api/runtime/status")[1]
    assert status["not_inspected"] > 0 and status["triggers"] == 2, json.dumps(status)
    for look in ("after the stop", "after a reload"):
        if look == "after a reload":
            page.open(server.base + "/")
        page.wait(f"$('count-not-inspected').textContent === '{status['not_inspected']}'", f"the count {look}")
        assert page.shown("run-not-inspected") == [True], look
        assert page.js("$('run-not-inspected').textContent").startswith(
            f"not inspected {status['not_inspected']}: triggered"), look
    page.screenshot(tmp_path / "not-inspected.png")


def test_the_start_warns_of_the_pictures_waiting_in_the_watch_folder(tmp_path, serve, browser):
    # A changeover with the camera's own trigger: the last product's pictures still wait in the folder.
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    for n in range(2):
        cv2.imwrite(str(inbox / f"old{n}.png"), part(n))
    io = {**SOFTWARE_IO, "camera": {"driver": "hotdir", "params": {"path": str(inbox), "after": "keep"}},
          "trigger": {"source": "hardware"}}
    server = serve(write_site(tmp_path, io))
    assert server.request("POST", "/api/products", {"product_id": "p2", "modules": ["barcode"]})[0] == 201
    page = browser
    assert started_on_the_run_screen(server, page, "p2") == [
        "message warn", "run started\nwarning: 2 pictures already in the watch folder are judged at once by "
                        "product p2: old0.png, old1.png; move another product's pictures out of the folder before "
                        "a start"]


def test_the_chain_holds_the_modules_picked(tmp_path, serve, browser):
    page = browser
    server = on_screen(tmp_path, serve, page, SOFTWARE_IO, "products")
    page.wait("[...$('module-picker').options].some(o => o.value === 'ocr')", "the modules in the picker")
    # The box starts with the default chain, which the first pick replaces; a chain typed is added to.
    add = "(() => {{ $('module-picker').value = '{}'; $('module-add').click(); }})()"
    assert page.js("$('product-form').elements.modules.value") == "anomaly"
    for key in ("barcode", "ocr"):
        page.js(add.format(key))
    assert page.js("$('product-form').elements.modules.value") == "barcode, ocr"
    submit_product(page, {"product_id": "p1", "settings": '{"expected": "LOT-4711"}\n{"expected": "LOT 4711"}'})
    page.wait("$('message').textContent === 'created p1'", "the creation")
    assert server.request("GET", "/api/products/p1")[1]["modules"] == [
        {"type": "barcode", "expected": "LOT-4711"}, {"type": "ocr", "expected": "LOT 4711"}]

    # After a Create the next product's chain starts from the default again, its settings with it.
    assert page.js("[$('product-form').elements.modules.value, $('product-form').elements.settings.value]") == [
        "anomaly", ""]
    page.js(add.format("count"))
    assert page.js("$('product-form').elements.modules.value") == "count"
    submit_product(page, {"product_id": "p2"})
    page.wait("$('message').textContent === 'created p2'", "the creation")
    assert server.request("GET", "/api/products/p2")[1]["modules"] == ["count"]

    page.js("""(() => { const chain = $('product-form').elements.modules; chain.value = 'anomaly';
               chain.dispatchEvent(new Event('input')); })()""")
    page.js(add.format("color"))
    assert page.js("$('product-form').elements.modules.value") == "anomaly, color"


def test_teaching_a_product_that_learns_nothing_says_so(tmp_path, serve, browser):
    chain = [{"type": "barcode", "expected": "LOT-4711"}, "ocr"]
    page = browser
    server = on_screen(tmp_path, serve, page, SOFTWARE_IO, "products", lambda server: server.request(
        "POST", "/api/products", {"product_id": "lot", "modules": chain}))
    files = []
    for seed in range(3):
        files.append(tmp_path / f"good_{seed}.png")
        cv2.imwrite(str(files[-1]), part(seed))
    page.wait("[...document.querySelectorAll('.product-picker')].every(s => s.value === 'lot')", "lot picked")
    page.set_files("#teach-form input[type=file]", files)
    page.js("$('message').hidden = true; $('teach-form').requestSubmit()")
    page.wait("!$('message').hidden", "the teach's answer")
    need_none = "product lot: its modules (barcode, ocr) need no teaching: they judge each part by their settings " \
                "alone, so nothing was taught"
    assert page.js("[$('message').className, $('message').textContent]") == ["message ok", need_none]
    status, answer = server.request("POST", "/api/products/lot/teach", {"images": [png_b64(part(1))]})
    assert (status, answer) == (200, {"product_id": "lot", "taught": [], "images": 1, "warning": None,
                                      "note": need_none})


def test_the_io_screen_names_each_camera_key_and_the_badge_follows_a_save(tmp_path, serve, browser):
    from oxbel.io.factory import READS

    page = browser
    on_screen(tmp_path, serve, page, SOFTWARE_IO, "io")
    page.wait("$('io-form').elements.camera_params.value.includes('path=')", "the saved I/O block in the form")
    page.wait("$('badge').textContent.includes('camera: file')", "the badge")
    # The hint under the settings names every key the chosen driver reads.
    for driver, reads in READS["camera"].items():
        hint = page.js(f"""(() => {{ const f = $('io-form').elements; f.camera_driver.value = '{driver}';
            f.camera_driver.dispatchEvent(new Event('change')); return $('camera-hint').textContent; }})()""")
        named = set(re.findall(r"[a-z][a-z0-9_]*", hint))
        assert not set(reads) - named, (driver, set(reads) - named, hint)

    # The saved driver is in the badge at once, not after the next half-minute look or a reload.
    fill_io(page, {"camera_driver": "hotdir", "camera_params": f"path={tmp_path / 'line'}\nafter=keep"})
    page.js("$('message').hidden = true; $('io-form').requestSubmit()")
    page.wait("$('message').textContent.startsWith('I/O saved')", "the save")
    page.wait("$('badge').textContent.includes('camera: hotdir')", "the saved driver in the badge", limit_s=5)


def test_the_io_screen_pairs_a_watch_folder_with_the_hardware_trigger(tmp_path, serve, browser):
    # A newcomer who picks the watch folder learns which trigger inspects each picture as it arrives, from the
    # camera's help and from the trigger's.
    page = browser
    on_screen(tmp_path, serve, page, SOFTWARE_IO, "io")
    page.wait("$('io-form').elements.camera_params.value.includes('path=')", "the saved I/O block in the form")
    fill_io(page, {"camera_driver": "hotdir", "trigger_source": "hardware"})
    camera, trigger = page.js("""[$('camera-hint').textContent, [...document.querySelectorAll('.for-source')]
        .find(p => p.getClientRects().length).textContent.replace(/\\s+/g, ' ')]""")
    assert "trigger hardware: each picture that arrives is one part" in camera, camera
    assert "A watch folder (hotdir) takes each picture that arrives as one part" in trigger, trigger


def test_an_older_product_list_that_answers_last_does_not_hide_a_new_product(tmp_path, serve, browser):
    page = browser
    server = serve(write_site(tmp_path, SOFTWARE_IO))
    page.open(server.base + "/")
    # The list asked for when the screen opens answers a second late, after the one asked for by the creation.
    page.js("""(() => { const fetched = window.fetch; let first = true;
        window.fetch = (path, options) => {
            const late = first && path === '/api/products' && (!options || options.method === 'GET');
            if (late) first = false;
            const reply = fetched(path, options);  // asked now, answered a second later
            return late ? reply.then((answer) => new Promise((done) => setTimeout(() => done(answer), 1000))) : reply;
        }; })()""")
    page.click(".tab[data-screen=products]")
    page.js("""(() => { const f = $('product-form').elements; f.product_id.value = 'p1';
               f.modules.value = 'anomaly'; $('product-form').requestSubmit(); })()""")
    page.wait("document.querySelector('#teach-form select').value === 'p1'", "p1 in the teach picker")
    time.sleep(1.5)  # the older list has answered by now
    assert page.js("document.querySelector('#teach-form select').value") == "p1"
    assert server.request("GET", "/api/products")[1]["products"] == ["p1"]


def test_the_products_screen_calibrates_a_product_that_missed_its_defects(tmp_path, serve, browser):
    from .test_calibration import CALIBRATION, TAUGHT, textured

    def taught_p1(server):
        assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
        assert server.request("POST", "/api/products/p1/teach",
                              {"images": [png_b64(textured(seed)) for seed in TAUGHT]})[0] == 200
        # A line's other products fill the list above: the Calibrate button is further down than one screen.
        for number in range(12):
            assert server.request("POST", "/api/products", {"product_id": f"q{number:02}",
                                                            "modules": ["anomaly"]})[0] == 201

    page = browser
    on_screen(tmp_path, serve, page, SOFTWARE_IO, "products", taught_p1)
    files = {kind: [] for kind in CALIBRATION}
    for kind, seeds in CALIBRATION.items():
        for seed in seeds:
            files[kind].append(tmp_path / f"{kind}_{seed}.png")
            cv2.imwrite(str(files[kind][-1]), textured(seed, kind == "defect"))
    notes = tmp_path / "notes.png"
    notes.write_bytes(b"not a picture\n")
    state = tmp_path / "art" / "products" / "p1" / "models" / "anomaly.json"
    taught = json.loads(state.read_text())["threshold"]
    page.wait("[...document.querySelectorAll('.product-picker')].every(s => s.value === 'p1')", "p1 picked")

    # A line PC's screen: the Calibrate button is far down the Products screen, and its answer is read there.
    page.call("Emulation.setDeviceMetricsOverride", {"width": 1366, "height": 768, "deviceScaleFactor": 1,
                                                     "mobile": False})
    button = "document.querySelector('#calibrate-form button[type=submit]')"
    answer = "document.querySelector('.message:not([hidden])')"
    in_view = "(rect => rect.top >= 0 && rect.top < innerHeight)({}.getBoundingClientRect())"

    def calibrate(good, defect) -> list[str]:
        page.set_files("#calibrate-form input[name=good]", good)
        page.set_files("#calibrate-form input[name=defect]", defect)
        page.js(f"""{button}.scrollIntoView({{block: 'end'}});
            for (const box of document.querySelectorAll('.message')) box.hidden = true;
            $('calibrate-form').requestSubmit()""")
        page.wait(f"{answer} !== null", "the calibration's answer", limit_s=60)
        assert page.js(f"[{in_view.format(button)}, {in_view.format(answer)}]") == [True, True], \
            "the answer is not shown where the Calibrate button is"
        return page.js(f"[{answer}.className, {answer}.textContent]")

    # A picture the server cannot read is named by its file, in the list it was chosen for.
    kind, said = calibrate(files["good"], [files["defect"][0], notes])
    assert kind == "message error" and said.startswith("defect image 2 of 2 (notes.png) cannot be decoded: "), said
    assert json.loads(state.read_text())["threshold"] == taught

    def shown(found, used, other) -> str:
        """The page's line of the anomaly entry whose new threshold was put in: what it misjudges ((good NG,
        defects OK) of `found`'s pictures), and what the one before misjudges."""
        good, defect = found["n_good"], found["n_defect"]

        def misjudged(judged):
            return f"{judged[0]} of {good} good NG, {judged[1]} of {defect} defects OK"

        return (f"anomaly: threshold {round(found['used'], 3)} (before {round(found['other'], 3)}): "
                f"{misjudged(used)} (with the one before: {misjudged(other)}); good up to "
                f"{round(found['good_max'], 3)}, defects from {round(found['defect_min'], 3)}")

    said = calibrate(files["good"], files["defect"])
    found = json.loads(state.read_text())
    metrics = found["params"]["calibration"]
    assert found["threshold"] < taught and metrics["youden_j"] == 1.0
    # The taught threshold let every defect through; the new one judges every picture right.
    assert said == ["message ok", "calibrated p1 on 20 good and 10 defect images\n" + shown(
        {**metrics, "n_good": 20, "n_defect": 10, "used": found["threshold"], "other": taught}, (0, 0), (0, 10))]
    # Defect pictures among which good parts hide: the threshold cannot part them, and the page says what the
    # new one misjudges, as the one before, and that it lets defects through.
    said = calibrate(files["good"][:10], files["defect"] + files["good"][10:])
    before, found = found["threshold"], json.loads(state.read_text())
    metrics = found["params"]["calibration"]
    assert metrics["youden_j"] < 1
    assert said == ["message warn", "calibrated p1 on 10 good and 20 defect images\n" + shown(
        {**metrics, "n_good": 10, "n_defect": 20, "used": found["threshold"], "other": before}, (1, 5), (0, 10)) +
        f"\nproduct p1: anomaly's new threshold {found['threshold']:g} passes 5 of 20 defect pictures as OK and "
        f"rejects 1 of 10 good ones as NG (the one before, {before:g}, passes 10 of 20 defect pictures as OK and "
        f"rejects 0 of 10 good ones as NG)"]
    # The same pictures as good and as defects: nothing parts them, and the threshold stays.
    said = calibrate(files["good"][:2], files["good"][:2])
    assert json.loads(state.read_text())["threshold"] == found["threshold"]
    assert said[0] == "message warn" and said[1].split("\n")[1].startswith(
        f"anomaly: threshold {round(found['threshold'], 3)} kept, "), said


def test_the_run_screen_follows_the_run_while_the_result_log_hangs(tmp_path, shares, browser):
    # The result log's share stops answering: the log's read waits, and the Run screen still follows the run.
    server = shares.serve(write_site(tmp_path, SOFTWARE_IO))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    page = browser
    page.open(server.base + "/")
    page.wait("$('run-product').value === 'p1' && $('run-state').textContent === 'IDLE'", "p1 in the run picker")
    shares.hang(tmp_path / "art" / "products" / "p1" / "logs")
    time.sleep(3)  # a poll has asked for the log by now, and waits on it
    assert server.request("POST", "/api/runtime/start", {"product_id": "p1"})[0] == 200
    page.wait("$('run-state').textContent === 'RUNNING'", "the run on the Run screen")


def test_the_page_offers_every_product_that_answers_and_names_the_one_that_does_not(tmp_path, shares, browser):
    server = shares.serve(write_site(tmp_path, SOFTWARE_IO))
    for product_id in ("p1", "p2"):
        assert server.request("POST", "/api/products", {"product_id": product_id, "modules": ["anomaly"]})[0] == 201
    product = tmp_path / "art" / "products" / "p1"
    shares.hang(product)
    page = browser
    page.open(server.base + "/")
    page.wait("[...$('run-product').options].map((o) => o.value).join() === 'p2'", "p2 alone in the run picker")
    page.wait("$('message').textContent.startsWith('product p1 could not be read: ')", "the page to name p1")
    assert f"{product} did not answer within" in page.js("$('message').textContent")
    page.click(".tab[data-screen=products]")
    rows = "[...$('product-list').rows].map((row) => [...row.cells].map((c) => c.textContent).join('|'))"
    page.wait(f"{rows}.length === 2", "both products in the list")
    listed = page.js(rows)
    assert listed[0] == "p2|Export" and listed[1].startswith(f"p1|could not be read: {product} did not"), listed


# The page asks for the product list and the status at once; whichever answers first, the Run picker is never
# seen, nor started, with a product other than the one that ran last. A Start clicked the moment the picker is
# first filled starts what the picker shows then.
FIRST_FILL_STARTS = """
window.firstPicked = null;
const late = new Set([LATE]);
const fetched = window.fetch;
window.fetch = (path, options) => {
    const slow = late.delete(path) && (!options || !options.method || options.method === 'GET');
    const reply = fetched(path, options);
    return slow ? reply.then((answer) => new Promise((done) => setTimeout(() => done(answer), 1000))) : reply;
};
document.addEventListener('DOMContentLoaded', () => {
    const picker = document.getElementById('run-product');
    new MutationObserver(() => {
        if (window.firstPicked !== null || !picker.options.length) return;
        window.firstPicked = picker.value;
        document.getElementById('run-start').click();
    }).observe(picker, { childList: true });
});
"""


@pytest.mark.parametrize("late", ["/api/products", "/api/runtime/status"])
def test_a_reload_after_a_run_offers_and_starts_the_product_that_ran(tmp_path, serve, browser, late):
    server = serve(write_site(tmp_path, SOFTWARE_IO))
    goods = [png_b64(part(seed)) for seed in range(10, 16)]
    for product_id in ("bad1", "lbl2"):  # the list's first is not the one that ran
        assert server.request("POST", "/api/products", {"product_id": product_id, "modules": ["anomaly"]})[0] == 201
        assert server.request("POST", f"/api/products/{product_id}/teach", {"images": goods})[0] == 200
    run_frames(server, "lbl2", 2)

    page = browser
    page.call("Page.addScriptToEvaluateOnNewDocument", {"source": FIRST_FILL_STARTS.replace("LATE", repr(late))})
    page.open(server.base + "/")
    page.wait("window.firstPicked !== null", "the run picker filled")
    assert page.js("window.firstPicked") == "lbl2"
    page.wait("$('message').textContent.startsWith('run started')", "the start")
    assert server.request("GET", "/api/runtime/status")[1]["product_id"] == "lbl2"
    page.wait("$('results').rows.length === 2", "the results of lbl2")


# What the Run screen says of a sink's records: on its link's row while the run lasts, on a row of its own after.
NOT_SENT = re.compile(r"(\d+) not sent \((\d+) skipped: back-log full\)")
WAITING = re.compile(r"(\d+) waiting")
SINK_ROWS = "[...$('run-links').children].map(li => [li.className, li.textContent])"


def test_the_run_screen_counts_the_records_a_slow_plc_was_not_sent(tmp_path, serve, browser, plc_process):
    # Each register write answered after 50 ms (a record takes 0.2 s), a trigger every 10 ms: the line outruns
    # the PLC within a second, and the records of the frames the queue drops are skipped.
    plc = plc_process(write_s=0.05).start()
    io = {**SOFTWARE_IO, "trigger": {"source": "interval", "params": {"interval_ms": 10}},
          "sinks": [plcwire(plc, hold_s=0), {"type": "textdrain"}]}
    server = serve(write_site(tmp_path, io, runtime=run_settings(heartbeat_s=600, join_timeout_s=2.0)))
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    page = browser
    started_on_the_run_screen(server, page, "p1")
    target = f"plcwire 127.0.0.1:{plc.port}"
    link_row = f"{SINK_ROWS}.find(([, text]) => text.startsWith('{target}: up'))"
    page.wait(f"(({link_row}) || [, ''])[1].includes('skipped')", "the records skipped on the link's row")

    # Counts only grow: the page's, drawn from a poll after `before` was read, lie between it and `after`.
    before = server.request("GET", "/api/runtime/status")[1]
    asked = page.requests.count(server.base + "/api/runtime/status")
    wait_for(lambda: page.js("true") and page.requests.count(server.base + "/api/runtime/status") >= asked + 2,
             "a poll after it")
    # The row and the badge, read at once: both are drawn from the same poll.
    kind, text, badge_kind, badge = page.js(f"[...{link_row}, $('badge').className, $('badge').textContent]")
    after = server.request("GET", "/api/runtime/status")[1]
    failures, overflow = (int(n) for n in NOT_SENT.search(text).groups())
    assert before["sink_failures"]["0:PlcwireSink"] <= failures <= after["sink_failures"]["0:PlcwireSink"], text
    assert before["sink_overflow"]["0:PlcwireSink"] <= overflow <= after["sink_overflow"]["0:PlcwireSink"], text
    assert 0 < int(WAITING.search(text).group(1)) <= 64, text
    # Up, but losing records: neither the row nor the badge reads as a line that is all well.
    assert kind != "up" and badge_kind != "badge running", (kind, text, badge_kind)
    assert f"{target} up, {failures} not sent" in badge
    page.screenshot(tmp_path / "plc-outrun.png")

    page.click("#run-stop")
    page.wait("$('run-state').textContent === 'IDLE' && $('message').textContent === 'run stopped'", "the stop")
    final = server.request("GET", "/api/runtime/status")[1]
    shown = (f"sink 0:PlcwireSink: {final['sink_failures']['0:PlcwireSink']} not sent "
             f"({final['sink_overflow']['0:PlcwireSink']} skipped: back-log full)")
    for look in ("after the stop", "after a reload"):
        if look == "after a reload":
            page.open(server.base + "/")
        page.wait(f"{SINK_ROWS}.some(([, text]) => text === {json.dumps(shown)})", f"the final counts {look}")
        [(kind, text)] = page.js(SINK_ROWS)
        assert text == shown and kind != "up", look
    page.screenshot(tmp_path / "plc-after-stop.png")
