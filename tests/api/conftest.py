import base64
import importlib.util
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import cv2
import pytest
import yaml

from ..conftest import cannot_mount, oxbel_start, wait_for  # noqa: F401

DEMO = Path(__file__).resolve().parents[2] / "scripts" / "demo.py"


def demo_module():
    spec = importlib.util.spec_from_file_location("oxbel_demo_script", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def part(seed: int, defect: bool = False):
    return demo_module().part(seed, defect)


def png_b64(image) -> str:
    return base64.b64encode(cv2.imencode(".png", image)[1].tobytes()).decode("ascii")


def write_site(folder: Path, io: dict, runtime: dict | None = None, **site) -> Path:
    """A site of its own under `folder`: site.yaml (with the run settings `runtime` and the `site` keys, if
    given), artefacts and a line folder with one good and one bad part."""
    line = folder / "line"
    line.mkdir(parents=True, exist_ok=True)
    cv2.imwrite(str(line / "a_ok.png"), part(1))
    cv2.imwrite(str(line / "b_ng.png"), part(2, defect=True))
    path = folder / "site.yaml"
    io = json.loads(json.dumps(io).replace("@LINE@", str(line)))
    raw = {"site": {"artifacts_dir": str(folder / "art"), **site}, "io": io}
    if runtime is not None:
        raw["runtime"] = runtime
    path.write_text(yaml.safe_dump(raw), encoding="utf-8")
    return path


def pulse_until(plc, arrived, what: str) -> None:
    """Raises coil 0 until `arrived`. A trigger whose first poll comes after the coil went up takes that
    level as its start and sees no edge; only then is the pulse repeated, so no frame is fired twice."""
    for _ in range(5):
        plc.set_coil(0, True)
        try:
            wait_for(arrived, what, timeout=5)
            return
        except AssertionError:
            continue
        finally:
            plc.set_coil(0, False)
            time.sleep(0.1)  # seen low before the next rising edge
    raise AssertionError(f"timed out waiting for {what}")


def toggle_until(toggle, arrived, what: str):
    """Toggles a coil by `toggle` (one pulse) until `arrived` gives its value. A trigger whose first poll comes
    within a pulse takes that level as its start and sees no edge; only then is the pulse repeated."""
    for _ in range(5):
        toggle()
        try:
            return wait_for(arrived, what, timeout=5)
        except AssertionError:
            continue
    raise AssertionError(f"timed out waiting for {what}")


class Server:
    """`oxbel serve` as a child process on the loopback port it chose and printed."""

    OPEN = "oxbel serve: open http://127.0.0.1:"

    def __init__(self, site: Path, *args: str, prefix: tuple[str, ...] = (), **env: str):
        # OXBEL_CONFIG="" in `env`: the server finds site.yaml in the configuration folder.
        self.process = oxbel_start("serve", "--port", "0", *args, prefix=prefix, **{"OXBEL_CONFIG": str(site), **env})
        # Its output is read all along: a server whose pipe fills up stops answering.
        self._out, self._err = [], []
        self._readers = [threading.Thread(target=_collect, args=(stream, lines), daemon=True)
                         for stream, lines in ((self.process.stdout, self._out), (self.process.stderr, self._err))]
        for reader in self._readers:
            reader.start()
        self.token = None

        opened = wait_for(lambda: self._running() and next((line for line in self._out
                                                            if line.startswith(self.OPEN)), None),
                          "oxbel serve to say where it listens", timeout=60)
        self.port = int(opened[len(self.OPEN):].split("/")[0])
        self.base = f"http://127.0.0.1:{self.port}"
        # The first answer is the sign that it serves and handles its signals (with --reload the port is only
        # bound again by the reloader after the line).
        wait_for(self._answers, "oxbel serve to answer", timeout=60)

    def _running(self) -> bool:
        assert self.process.poll() is None, f"oxbel serve ended with {self.process.returncode}: {self._ended()}"
        return True

    def _answers(self) -> bool:
        try:
            self.request("GET", "/api/health", authorize=False)
            return True
        except OSError:
            self._running()  # a server that has ended is reported with what it printed
            return False

    def request(self, method: str, path: str, body=None, raw: bytes | None = None, headers=None, authorize=True,
                timeout: float = 30):
        """(status, parsed JSON or bytes) of one request; HTTP errors are answers too."""
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode("utf-8"))
        headers = dict(headers or {})
        if data is not None:
            headers.setdefault("Content-Type", "application/json")
        if authorize and self.token:
            headers.setdefault("Authorization", f"Bearer {self.token}")
        request = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return reply.status, _body(reply)
        except urllib.error.HTTPError as error:
            return error.code, _body(error)

    def console(self) -> list[str]:
        """The lines the server has printed so far, both streams."""
        return [*self._out, *self._err]

    def stop(self, signal_number: int) -> tuple[int, str, str]:
        """Sends the signal; the exit status and all the server printed, once it has ended."""
        self.process.send_signal(signal_number)
        self.process.wait(timeout=30)
        out, err = self._ended()
        return self.process.returncode, out, err

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._ended()

    def _ended(self) -> tuple[str, str]:
        for reader in self._readers:
            reader.join(10)
        return "".join(self._out), "".join(self._err)


def _collect(stream, lines: list) -> None:
    for line in stream:
        lines.append(line)


def _body(reply):
    data = reply.read()
    if reply.headers.get("Content-Type", "").startswith("application/json"):
        return json.loads(data)
    return data


@pytest.fixture
def serve():
    """Starts servers; whatever is still running at the end is killed."""
    started = []

    def start(site, *args, prefix=(), **env):
        server = Server(site, *args, prefix=prefix, **env)
        started.append(server)
        return server

    yield start
    for server in started:
        server.close()


STORED_SITE = Path(__file__).with_name("stored_site")
# The folder the site was made in, which its site.yaml and the product.json of `lot.` name.
STORED_AT = "/tmp/oxbel-previous-site"


@pytest.fixture
def stored_site(tmp_path) -> Path:
    """The site.yaml of a copy of a site as the build before the tighter ids, region names and settings stored
    it, for what such a site keeps to go on holding: products `CON`, `lot.` (its own camera block, `loop: 0`),
    `p:1` (an OCR pattern), the case pair `Label`/`label`, and regions `CON` (OCR and anomaly), `aux`, `nul`
    and `com1`, each taught; result logs of a few parts with their kept pictures; a folder camera on line/
    with `loop: 1`, the software trigger.

    Made with that build (commit 0e988fe, built by scripts/devbuild.sh in a worktree of its own, on PYTHONPATH)
    through its `oxbel serve` on a site in /tmp/oxbel-previous-site: the I/O block saved with PUT
    /api/settings/io, the products created with POST /api/products, their roi, regions and io written into
    product.json by hand with the server stopped, each taught from 20 good 128x96 pictures (feature_size 16
    keeps the states small), then runs of 2 to 4 parts fired by the software trigger for CON, Label, regs and
    p:1. Only the folder the site was made in is rewritten in the copy."""
    site = tmp_path / "site"
    shutil.copytree(STORED_SITE, site)
    for path in (site / "site.yaml", *(site / "art" / "products").glob("*/product.json")):
        text = path.read_text(encoding="utf-8")
        if STORED_AT in text:
            path.write_text(text.replace(STORED_AT, str(site)), encoding="utf-8")
    return site / "site.yaml"


HANGMOUNT = Path(__file__).resolve().parents[1] / "hangmount.py"


def _can_hang_shares() -> str | None:
    """Why this machine cannot make a share hang for a test (None when it can)."""
    if os.geteuid() != 0:
        return "mounting a share that hangs needs root"
    if not os.path.exists("/dev/fuse") or shutil.which("unshare") is None or shutil.which("nsenter") is None:
        return "mounting a share that hangs needs /dev/fuse, unshare and nsenter (util-linux)"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"no mount namespace can be made here: {probe.stderr.strip()}"
    return None


class Shares:
    """Servers in a mount namespace of their own, in which a folder can be made to stop answering (`hang`) as
    a network share does (`hold`: all but looks at it), fail every call while it stays mounted (`gone`: its
    server went away for good), and come back (`release`: the calls waiting on it fail, and the folder it hid is
    there again). Nothing outside the servers' namespace meets the hung folders; every one is released when its
    server ends."""

    def __init__(self, serve, folder: Path):
        self._serve = serve
        self._folder = folder
        self.socket = folder / "hangmount.sock"  # where hangmount.py takes its requests
        self.server = None

    def serve(self, site: Path, *args: str, **env: str) -> Server:
        assert self.server is None, "one server per namespace; a second process joins it with enter()"
        self.server = self._serve(site, *args, prefix=("unshare", "-m", "--propagation", "private", sys.executable,
                                                       str(HANGMOUNT), str(self.socket)), **env)
        return self.server

    def enter(self) -> tuple[str, ...]:
        """The prefix of a command that runs in the server's namespace, where it meets the same shares."""
        return ("nsenter", f"--mount=/proc/{self.server.process.pid}/ns/mnt", "--")

    def _ask(self, request: str) -> None:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as channel:
            channel.settimeout(10)
            channel.connect(str(self.socket))
            channel.sendall(request.encode() + b"\n")
            answer = channel.makefile(encoding="utf-8").readline().strip()
        assert answer == "ok", f"{request}: {answer}"

    def hang(self, path: Path) -> None:
        self._ask(f"hang {path}")

    def release(self, path: Path) -> None:
        self._ask(f"release {path}")

    def gone(self, path: Path) -> None:
        self._ask(f"gone {path}")

    def hold(self, path: Path) -> None:
        """As hang, but looks at what lies under `path` are answered, as a network mount answers them from its
        cache, while every read and write waits."""
        self._ask(f"hold {path}")


@pytest.fixture
def shares(serve, tmp_path_factory):
    folder = tmp_path_factory.mktemp("shares")
    reason = _can_hang_shares()
    if reason:
        cannot_mount(folder, reason)
    return Shares(serve, folder)
