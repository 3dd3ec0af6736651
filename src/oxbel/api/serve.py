"""`oxbel serve`: the HTTP server on one address, until Ctrl+C or SIGTERM."""

from __future__ import annotations

import atexit
import errno
import ipaddress
import logging
import os
import signal
import socket
import sys
import threading
import time
from pathlib import Path

import uvicorn

from oxbel import config
from oxbel.api.app import TOKEN_ENV, quiet_logs

BAD = "[!!] "
LOG_LEVELS = ("critical", "error", "warning", "info", "debug", "trace")


def is_loopback(host: str) -> bool:
    if host.strip().lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _bind(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host.strip("[]"), port))
        sock.listen(2048)
    except BaseException:
        sock.close()
        raise
    sock.set_inheritable(True)
    return sock


def _url(host: str, port: int) -> str:
    shown = "127.0.0.1" if host in ("0.0.0.0", "") else ("[::1]" if host == "::" else host)
    if ":" in shown and not shown.startswith("["):
        shown = f"[{shown}]"
    return f"http://{shown}:{port}/"


class _Ends(Exception):
    """`oxbel serve` ends before it serves with the exit status `code`; why was said."""

    def __init__(self, code: int):
        super().__init__(code)
        self.code = code


def run(args) -> int:
    try:
        token, level = _arguments(args)
        sock = _listening(args.host, args.port)
        # Port 0 lets the system choose: the address to open is the one it chose.
        port = sock.getsockname()[1]
        quiet_logs()
        if args.reload:
            return _serve_reloading(sock, args.host, port, level)
        server = _checked_site(sock, args.host, port, token, level)
    except _Ends as ended:
        return ended.code
    return _serve(server, sock)


def _arguments(args) -> tuple[str | None, str]:
    """The token (put where the application finds it) and the log level; _Ends when either cannot be used."""
    host, port = args.host, args.port
    token = args.token or os.environ.get(TOKEN_ENV) or None
    if not is_loopback(host) and not token:
        print(f"{BAD}serve: refusing to listen on {host} without a token: everyone who can reach this PC "
              f"could run and reconfigure the line\n"
              f"        fix: oxbel serve --host {host} --port {port} --token <your-own-secret>"
              f"  (or set {TOKEN_ENV})", file=sys.stderr)
        raise _Ends(1)
    if token and (problem := config.token_problem(token)):
        print(f"{BAD}serve: {problem}", file=sys.stderr)
        raise _Ends(1)
    level = (args.log_level or "info").lower()
    if level not in LOG_LEVELS:
        print(f"{BAD}serve: unknown --log-level {args.log_level!r}; use one of: {', '.join(LOG_LEVELS)}",
              file=sys.stderr)
        raise _Ends(1)
    if token:
        # Handed to the application (and to the reloader's child) through the environment,
        # never on a command line where the process list would show it.
        os.environ[TOKEN_ENV] = token
    return token, level


def _listening(host: str, port: int) -> socket.socket:
    try:
        return _bind(host, port)
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE:
            print(f"{BAD}serve: {host}:{port} is already in use (another oxbel serve?); "
                  f"try: oxbel serve --port 8010", file=sys.stderr)
        else:
            print(f"{BAD}serve: cannot listen on {host}:{port}: {exc.strerror or exc}", file=sys.stderr)
        raise _Ends(1) from None


def _serve_reloading(sock: socket.socket, host: str, port: int, level: str) -> int:
    sock.close()
    try:
        _announce_site(config.load_config())
    except config.ConfigError:
        pass  # the application in the reloader's child says so
    print(f"oxbel serve: open {_url(host, port)} in a browser  (Ctrl+C stops the server)", flush=True)
    uvicorn.run("oxbel.api.app:create_app", factory=True, host=host.strip("[]"), port=port, log_level=level,
                reload=True, reload_dirs=[str(Path(__file__).resolve().parents[1])])
    return 0


def _checked_site(sock: socket.socket, host: str, port: int, token: str | None, level: str) -> _Server:
    """The server, once the site it works on has loaded; _Ends (the socket closed) when it cannot be used or
    Ctrl+C came meanwhile."""
    from oxbel import deps
    from oxbel.api.app import create_app

    # Once serving, uvicorn answers SIGINT whatever the server inherited; a server started with it ignored
    # (a script's background job) answers it the same while its site is checked.
    signal.signal(signal.SIGINT, _on_ctrl_c)
    try:
        try:
            # Before the server starts, so that a site.yaml it cannot use is one line, not a traceback.
            deps.get_context().init()
            config.read_site_from(lambda: deps.get_context().config)
        except Exception as exc:
            _raise_if_interrupted(exc)
            sock.close()
            print(f"{BAD}serve: cannot start: {exc}", file=sys.stderr)
            raise _Ends(1) from None
        # The site as the server loaded it: a reading of its own would say each warning of the loading twice.
        _announce_site(deps.get_context().config)
        print(f"oxbel serve: open {_url(host, port)} in a browser  (Ctrl+C stops the server)", flush=True)
        server = _Server(uvicorn.Config(create_app(token), log_level=level, timeout_graceful_shutdown=10))
        _raise_if_interrupted()
    except KeyboardInterrupt:
        # Ctrl+C while the site is checked (a share that takes its time to answer): the server ends as it
        # would once serving.
        sock.close()
        print("[--] serve: interrupted (Ctrl+C) before it served", file=sys.stderr, flush=True)
        raise _Ends(0) from None
    except _Ends:
        raise
    except BaseException as exc:
        _raise_if_interrupted(exc)
        raise
    return server


def _serve(server: _Server, sock: socket.socket) -> int:
    try:
        server.run(sockets=[sock])
    finally:
        sock.close()
    code = 0 if server.started else 1
    _leave_stuck_threads(code)
    return code


# How long the ended server waits for its request threads to go once their event loop has closed.
_THREADS_END_S = 1.0


def _leave_stuck_threads(code: int) -> None:
    """Ends the process without the request threads that still wait in the kernel (a disk or share that does
    not answer) once the server has ended: the interpreter would wait for them at its exit, for ever. The exit
    handlers run first (the run stopped, the devices closed)."""
    deadline = time.monotonic() + _THREADS_END_S
    others = [thread for thread in threading.enumerate() if thread is not threading.current_thread()
              and not thread.daemon]
    for thread in others:
        thread.join(max(0.0, deadline - time.monotonic()))
    stuck = [thread.name for thread in others if thread.is_alive()]
    if not stuck:
        return
    logging.getLogger("oxbel.api").warning("%d request thread(s) still wait on a disk or share that does not "
                                           "answer: left behind as the server ends (%s)", len(stuck),
                                           ", ".join(stuck))
    atexit._run_exitfuncs()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)


# Ctrl+C before the server serves. A native module that is starting when it comes reports it as an import that
# failed, which would read as a broken site and let the server serve on: every check asks this first.
_ctrl_c = threading.Event()


def _on_ctrl_c(signum, frame) -> None:
    _ctrl_c.set()
    raise KeyboardInterrupt


def _raise_if_interrupted(cause: BaseException | None = None) -> None:
    if _ctrl_c.is_set():
        raise KeyboardInterrupt from cause


def _announce_site(site: config.SiteConfig) -> None:
    """Which site this server works on, and what of its I/O block a hand edit got wrong (a save refuses or
    answers the same)."""
    from oxbel.io import factory

    state = "" if site.path.is_file() else " (not there yet: the defaults apply until a save writes it)"
    print(f"oxbel serve: site configuration {site.path}{state}; artefacts (products, models, result logs) "
          f"in {site.artifacts_dir}", flush=True)
    log = logging.getLogger("oxbel.config")
    for unread in config.unread_keys(site.raw):
        log.warning("%s: %s", site.path, unread)
    try:
        for warning in factory.validate(site.io):
            log.warning("%s: %s", site.path, warning)
    except (ValueError, TypeError, AttributeError, ImportError) as exc:
        _raise_if_interrupted(exc)
        log.warning("%s: no run can start with this I/O block: %s", site.path, exc)
    try:
        config.runtime_settings(site)
    except ValueError as exc:
        log.warning("no run can start with this runtime block: %s", exc)


class _Server(uvicorn.Server):
    def handle_exit(self, sig, frame) -> None:
        # Ctrl+C and SIGTERM end the server the same way: run stopped, devices closed, exit 0.
        # uvicorn would raise the signal again once it has finished, which turns a clean stop
        # into a traceback or a kill status.
        super().handle_exit(sig, frame)
        self._captured_signals.clear()
        # The run is stopped now, not after the requests under way: a run start among them (its devices
        # opening, or a disk that does not answer) is answered within the grace instead of being cut off.
        if not getattr(self, "_stopping", None):
            self._stopping = threading.Thread(target=_stop_the_run, args=(signal.Signals(sig).name,),
                                              name="serve-stop", daemon=True)
            self._stopping.start()


def _stop_the_run(signal_name: str) -> None:
    from oxbel import deps

    engine = deps.get_context().engine
    if engine is None or not engine.is_running():
        return
    try:
        engine.stop(reason=f"the server is ending ({signal_name})")
    except Exception as exc:  # the application's shutdown stops it again and says so
        logging.getLogger("oxbel.api").warning("stopping the run at %s failed: %s", signal_name, exc)
