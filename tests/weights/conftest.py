"""Fixtures of the weights tests: a manifest of the test's own and a real
HTTP server on loopback whose answers each test sets per path."""

import hashlib
import http.server
import json
import threading
from pathlib import Path

import pytest

from oxbel import weights


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def entry(data: bytes, **extra) -> dict:
    return {"sha256": digest(data), "size": len(data), **extra}


@pytest.fixture
def use_manifest(tmp_path, monkeypatch):
    """Writes a manifest (a dict, or raw text) and points the module at it, with an empty cache."""
    path = tmp_path / "manifest" / "weights_manifest.json"

    def write(content):
        path.parent.mkdir(exist_ok=True)
        path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
        return path

    monkeypatch.setattr(weights, "_MANIFEST_PATH", path)
    monkeypatch.setattr(weights, "_manifest_cache", None)
    return write


@pytest.fixture
def cache(home):
    """The module cache root as the lookup forms it (OXBEL_CACHE_DIR is set per test)."""
    return home / ".cache" / "oxbel" / "models"


@pytest.fixture
def wroot(home):
    return home / "weights"


class Route:
    def __init__(self, body: bytes, mode: str = "plain", cut: int = 0):
        self.body, self.mode, self.cut = body, mode, cut


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        server.log.append({"path": self.path, "range": self.headers.get("Range"),
                           "agent": self.headers.get("User-Agent"),
                           "auth": self.headers.get("Authorization")})
        route = server.routes.get(self.path)
        if route is None or route.mode == "404":
            self.send_error(404)
            return
        if route.mode == "416":
            self.send_error(416)
            return
        if route.mode == "redirect":
            self.send_response(302)
            self.send_header("Location", route.body.decode())
            self.end_headers()
            return
        body, status = route.body, 200
        wanted = self.headers.get("Range")
        if route.mode == "range" and wanted:
            start = int(wanted.removeprefix("bytes=").rstrip("-"))
            if start >= len(body):
                self.send_error(416)
                return
            body, status = body[start:], 206
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if route.mode == "cut":
            # Announces the whole body, sends part of it and hangs up.
            self.wfile.write(body[:route.cut])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.routes: dict[str, Route] = {}
        self.log: list[dict] = []

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}{path}"

    def serve(self, path: str, body: bytes, mode: str = "plain", cut: int = 0) -> str:
        self.routes[path] = Route(body, mode, cut)
        return self.url(path)

    def ranges(self, path: str) -> list:
        return [r["range"] for r in self.log if r["path"] == path]


@pytest.fixture
def server():
    srv = Server()
    thread = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
    thread.start()
    yield srv
    srv.shutdown()
    srv.server_close()


class FakeTerminal:
    """An error stream that says it is a terminal and keeps what was written."""

    def __init__(self):
        self.parts: list[str] = []

    def isatty(self):
        return True

    def write(self, text):
        self.parts.append(text)

    def flush(self):
        pass

    @property
    def text(self):
        return "".join(self.parts)


@pytest.fixture
def terminal(monkeypatch):
    """Call inside the test: pytest's own capture replaces sys.stderr between set-up and the test."""
    def install():
        term = FakeTerminal()
        monkeypatch.setattr("sys.stderr", term)
        return term
    return install


def listing(folder: Path) -> list[str]:
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


@pytest.fixture
def wk():
    """The helpers above, for the test modules (conftest is not importable by name)."""
    import types
    return types.SimpleNamespace(digest=digest, entry=entry, listing=listing, Route=Route)
