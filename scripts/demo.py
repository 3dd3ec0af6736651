"""The demo site: a line with no camera and no PLC, inspecting by itself.

Seeds a site of its own (configuration and artefacts under one folder, so the
machine's own site.yaml is never touched): generated 640x480 parts, good
ones and some with a defect, replayed in a loop by the folder camera; an
interval trigger once a second; the result log as the only sink; a product
"demo" whose "anomaly" module is taught on good parts. Then it starts
`oxbel serve` and the product's run, so results and the kept pictures of bad
parts appear without a click. A second start reuses what the first seeded.

    python scripts/demo.py [--folder demo] [--port 8000] [--host 127.0.0.1] [--token SECRET]

(`bash scripts/run.sh --port 8010` passes its options here.)
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import numpy as np

PRODUCT = "demo"
SIZE = (480, 640)
GOOD, BAD, TEACH = 6, 2, 20  # 20 good parts: fewer teach a threshold that may reject good ones


def part(seed: int, defect: bool) -> np.ndarray:
    """A grey part on a dark belt, lit a little differently each time; a defect is a dark gouge."""
    import cv2

    rng = np.random.default_rng(seed)
    image = np.full((*SIZE, 3), 40, np.uint8)
    shade = int(170 + rng.integers(-6, 7))
    cv2.rectangle(image, (140, 90), (500, 390), (shade, shade, shade), -1)
    cv2.circle(image, (320, 240), 60, (shade - 50,) * 3, -1)
    if defect:
        x, y = int(rng.integers(180, 300)), int(rng.integers(120, 330))
        cv2.line(image, (x, y), (x + 140, y + 40), (20, 20, 20), 9)
    noise = rng.normal(0, 3, image.shape)
    return np.clip(image + noise, 0, 255).astype(np.uint8)


def seed(folder: Path) -> dict:
    """Writes what is missing of the demo site; returns the environment that points oxbel at it."""
    import cv2

    folder = folder.resolve()
    env = {"OXBEL_CONFIG_DIR": str(folder / "config"), "OXBEL_ARTIFACTS_DIR": str(folder / "artifacts")}
    os.environ.update(env)
    os.environ.pop("OXBEL_CONFIG", None)

    line, teach = folder / "line", folder / "teach"
    for where, count, defect, offset in ((line, GOOD, False, 0), (line, BAD, True, 100), (teach, TEACH, False, 200)):
        where.mkdir(parents=True, exist_ok=True)
        for index in range(count):
            path = where / f"{'ng' if defect else 'ok'}_{index:02d}.png"
            if not path.exists():
                cv2.imwrite(str(path), part(offset + index, defect))

    from oxbel import config

    site = config.config_path()
    if not site.exists():
        config.save_raw({"io": {
            "camera": {"driver": "file", "params": {"path": str(line), "loop": True}},
            "trigger": {"source": "interval", "params": {"interval_ms": 1000}},
            "sinks": [{"type": "textdrain", "params": {}}],
        }})

    from oxbel.inspection.registry import load_builtin_modules
    from oxbel.inspection.service import InspectionService
    from oxbel.management.product import ProductStore

    load_builtin_modules()
    root = config.load_config().artifacts_dir
    products = ProductStore(root)
    if not products.exists(PRODUCT):
        products.create(PRODUCT, {"modules": ["anomaly"]})
    if products.load_state(PRODUCT, "anomaly") is None:
        images = [cv2.imread(str(path)) for path in sorted(teach.glob("*.png"))]
        InspectionService(products, root).teach(PRODUCT, images)
    return env


def _taken(host: str, port: int) -> bool:
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the server binds
        try:
            probe.bind((host.strip("[]"), port))
        except OSError:
            return True
    return False


def _headers() -> dict:
    token = os.environ.get("OXBEL_TOKEN")
    return {"Authorization": f"Bearer {token}"} if token else {}


def _post(url: str, body: dict) -> dict:
    request = urllib.request.Request(url, data=json.dumps(body).encode("utf-8"), method="POST",
                                     headers={"Content-Type": "application/json", **_headers()})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.load(reply)


def _wait_healthy(base: str, server: subprocess.Popen, limit_s: float = 60.0) -> bool:
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline and server.poll() is None:
        try:
            with urllib.request.urlopen(urllib.request.Request(f"{base}/api/health", headers=_headers()),
                                        timeout=2) as reply:
                if json.load(reply).get("status") == "ok":
                    return True
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    return False


def main(argv: list[str] | None = None) -> int:
    from oxbel.argtypes import host_alone

    parser = argparse.ArgumentParser(description="Run oxbel on a demo site: no camera, no PLC needed.")
    parser.add_argument("--folder", type=Path, default=Path(__file__).resolve().parents[1] / "demo",
                        help="where the demo site lives (default: demo/ in this tree)")
    parser.add_argument("--port", type=int, default=8000, help="bind port (default: 8000)")
    parser.add_argument("--host", default="127.0.0.1", type=host_alone,
                        help="bind address (default: 127.0.0.1; another one needs --token)")
    parser.add_argument("--token", default=os.environ.get("OXBEL_TOKEN"),
                        help="the server's token (default: OXBEL_TOKEN), needed on an address other PCs reach")
    args = parser.parse_args(argv)

    if _taken(args.host, args.port):
        # Whatever answers there would take the demo's run start as if it were the demo's own server.
        print(f"[!!] demo: {args.host}:{args.port} is already in use (another oxbel serve?); stop it, or: "
              f"{sys.executable} {Path(__file__).resolve()} --port 8010", file=sys.stderr, flush=True)
        return 1
    if args.token:
        os.environ["OXBEL_TOKEN"] = args.token  # to the server through its environment, never its command line
    print(f"demo site: {args.folder.resolve()}", flush=True)
    env = seed(args.folder)
    oxbel = Path(sys.executable).with_name("oxbel")
    # A session of its own: Ctrl+C in the terminal reaches this script only, which hands it on once.
    # In the terminal's group the server would hear it twice, and uvicorn takes a second Ctrl+C as
    # "exit now", skipping the shutdown that stops the run and closes the devices.
    server = subprocess.Popen([str(oxbel), "serve", "--host", args.host, "--port", str(args.port)],
                              env={**os.environ, **env}, start_new_session=True, stdout=subprocess.PIPE, text=True,
                              encoding="utf-8", errors="replace")

    def forward(signum, frame):
        server.send_signal(signum)

    signal.signal(signal.SIGINT, forward)
    signal.signal(signal.SIGTERM, forward)
    passing_on = None
    try:
        base = _listening(server)
        if base is None:
            return server.wait()
        passing_on = threading.Thread(target=_pass_on, args=(server.stdout,), name="server-output", daemon=True)
        passing_on.start()
        return _start_run(base, server, args.folder.resolve())
    finally:
        if server.poll() is None:  # this script ended otherwise than by the server's exit
            server.terminate()
            server.wait()
        if passing_on is not None:
            passing_on.join(10)


# The server's line that says where it listens: with --port 0, the port the system chose.
_OPEN = "oxbel serve: open "


def _listening(server: subprocess.Popen) -> str | None:
    """The server's address as it says it, its output passed on until then; None if it ended first."""
    for line in server.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        if line.startswith(_OPEN):
            return line[len(_OPEN):].split()[0].rstrip("/")
    return None


def _pass_on(stream) -> None:
    for line in stream:
        sys.stdout.write(line)
        sys.stdout.flush()


def _start_run(base: str, server: subprocess.Popen, folder: Path) -> int:
    if _wait_healthy(base, server):
        try:
            _post(f"{base}/api/runtime/start", {"product_id": PRODUCT})
            print(f"demo: product '{PRODUCT}' is running, one part a second; results: "
                  f"{base}/api/products/{PRODUCT}/logs", flush=True)
        except urllib.error.HTTPError as exc:
            detail = exc.read().decode("utf-8", "replace")
            if exc.code == 409 and "in another process" in detail:
                # A second line on the same parts would write its own records into the first one's log.
                print(f"[!!] demo: product '{PRODUCT}' already runs in another process on the demo site "
                      f"{folder} (another demo?); this one stops. Stop the other first, or give this one a site "
                      f"of its own: --folder {folder.parent / 'demo2'}", file=sys.stderr, flush=True)
                server.send_signal(signal.SIGTERM)
                server.wait()
                return 1
            if "already active" not in detail:
                print(f"[!!] demo: the run did not start: {exc.code} {detail}", file=sys.stderr, flush=True)
        except OSError as exc:
            print(f"[!!] demo: the run did not start: {exc}", file=sys.stderr, flush=True)
    return server.wait()


if __name__ == "__main__":
    sys.exit(main())
