"""The oxbel command line.

Language flags (-ko, -hangul, ...) are taken out of argv before parsing, and
the finished parser tree is translated in place, so every help screen and
guide shows in Korean when asked for, wherever the flag stands.
"""

from __future__ import annotations

import argparse
import os
import select
import signal
import socket
import sys
import threading
import time
import traceback

import oxbel
from oxbel import langpick
from oxbel.argtypes import host_alone, whole_number

_SERVE_EXAMPLES = r"""Run the dashboard and the inspection server on this PC.

  The usual case. Then open http://127.0.0.1:8000 in a browser.
    oxbel serve

  8000 is taken, or another oxbel is already running? Use another port.
    oxbel serve --port 8010

  Let other PCs of the line connect. Outside loopback --token is mandatory: without a
  token, a server bound to 0.0.0.0 opens the dashboard and the API to everyone who can
  reach this PC.
    oxbel serve --host 0.0.0.0 --port 8000 --token <your-own-secret>

  A quiet console (polling requests are hidden already; this reduces the rest).
    oxbel serve --log-level warning

  A noisy console, to find out why something fails: it brings back the hidden polling
  lines and the raw library errors.
    set OXBEL_DEBUG=1                          PowerShell: $env:OXBEL_DEBUG = "1"
    oxbel serve

Running two servers at once:
  Different ports are not enough. The two still share the configuration file and the
  artefact folder, so saving the device I/O on one changes the other. Give the second
  server its own:
    set OXBEL_CONFIG_DIR=C:\oxbel-test\config
    set OXBEL_ARTIFACTS_DIR=C:\oxbel-test\artifacts
    oxbel serve --port 8010
  OXBEL_CACHE_DIR (the downloaded models) is safe to share, and better shared.

Default locations:
  config       %APPDATA%\oxbel\site.yaml
  artifacts    the images and logs that pile up while runs are active
  cache        the downloaded ONNX weights

To stop it, press Ctrl+C in the terminal that runs it.
`oxbel serve --help` lists every option.
"""


def _cmd_help(args: argparse.Namespace) -> int:
    args._parser.print_help()
    print()
    print(langpick.guide("recipebook.GUIDE", _recipebook_guide()))
    return 0


def _recipebook_guide() -> str:
    from oxbel import recipebook

    return recipebook.GUIDE


def _cmd_serve(args: argparse.Namespace) -> int:
    if args.topic == "help":
        print(langpick.guide("cli._SERVE_EXAMPLES", _SERVE_EXAMPLES))
        return 0
    from oxbel.api import serve

    return serve.run(args)


LANGUAGE_HINT = ("Korean: add --ko (or -ko, --hangul, -hangul) anywhere on the command line, "
                 "or set OXBEL_LANG=ko")


def _log_level(text: str) -> str:
    from oxbel.api.serve import LOG_LEVELS

    if text.lower() not in LOG_LEVELS:
        raise argparse.ArgumentTypeError(f"expected one of {', '.join(LOG_LEVELS)}, got {text!r}")
    return text


def build_parser() -> argparse.ArgumentParser:
    """The whole parser tree, English texts; translate_parser swaps them afterwards."""
    from oxbel import sitebench, teachcmd, upkeep

    parser = argparse.ArgumentParser(prog="oxbel", description="Machine vision inspection for production lines",
                                     epilog=LANGUAGE_HINT)
    parser.add_argument("--version", action="version", version=f"oxbel {oxbel.__version__}")
    parser.set_defaults(func=None, _parser=parser)
    sub = parser.add_subparsers(dest="command", metavar="<command>")

    help_parser = sub.add_parser("help", help="show this help, with worked examples")
    help_parser.set_defaults(func=_cmd_help)

    serve = sub.add_parser("serve", help="run the local server and dashboard")
    serve.add_argument("topic", nargs="?", choices=["help"], default=None,
                       help="`help` shows worked examples instead of starting the server")
    serve.add_argument("--host", default="127.0.0.1", type=host_alone, help="bind address (default: 127.0.0.1)")
    serve.add_argument("--port", type=whole_number(0, 65535), default=8000, help="bind port (default: 8000)")
    serve.add_argument("--token", default=None, help="every API request must carry this token, on loopback too; "
                       "required when not on loopback")
    serve.add_argument("--reload", action="store_true", help="reload on code changes (development)")
    serve.add_argument("--log-level", default=None, type=_log_level,
                       help="how much the console shows: critical, error, warning, info, debug or trace "
                            "(default: info)")
    serve.set_defaults(func=_cmd_serve)

    upkeep.add_parsers(sub)
    sitebench.add_parser(sub)
    teachcmd.add_parser(sub)
    return parser


# What a shell reports for a program that a closed pipe ended (`oxbel help | head`).
CLOSED_PIPE_STATUS = 128 + getattr(signal, "SIGPIPE", 13)


def _closed_outputs() -> list:
    """stdout and stderr where they are pipes whose reader has gone.

    A BrokenPipeError may as well come from a socket a command talks to; that
    one is a failure to report, not a reader that has seen enough.
    """
    closed = []
    for stream in (sys.stdout, sys.stderr):
        try:
            fd = stream.fileno()
        except (AttributeError, OSError, ValueError):
            continue
        if not hasattr(select, "poll"):
            closed.append(fd)  # no poll on pipes there; the console's pipe is the likely one
            continue
        poller = select.poll()
        poller.register(fd, select.POLLOUT)
        if any(events & select.POLLERR for _, events in poller.poll(0)):
            closed.append(fd)
    return closed


def _end_on_closed_output(closed: list) -> int:
    # What is still buffered must not fail again when the interpreter flushes it at exit.
    devnull = os.open(os.devnull, os.O_WRONLY)
    for fd in closed:
        os.dup2(devnull, fd)
    os.close(devnull)
    return CLOSED_PIPE_STATUS


def main(argv: list[str] | None = None) -> int:
    try:
        return _main(argv)
    except BrokenPipeError:
        closed = _closed_outputs()
        if not closed:
            raise
        return _end_on_closed_output(closed)


def _main(argv: list[str] | None) -> int:
    args_in = langpick.consume_lang_flags(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    langpick.translate_parser(parser)
    args = parser.parse_args(args_in)
    if args.func is None:
        parser.print_help()
        return 0
    actions = (getattr(args, f"{group}_command", None) for group in ("io", "models", "product"))
    command = " ".join(part for part in (args.command, *actions) if part)
    if args.command == "serve":
        # The server has its own Ctrl+C: a graceful stop that may take its time.
        return _run(args, command)
    with _CtrlC(command) as ctrl_c:
        try:
            return _run(args, command, ctrl_c)
        except KeyboardInterrupt:
            ctrl_c.say()
            return INTERRUPTED_STATUS


def _run(args: argparse.Namespace, command: str, ctrl_c: "_CtrlC | None" = None) -> int:
    try:
        return int(_called(args, ctrl_c))
    except Exception as exc:  # noqa: BLE001 - one line for the technician, the trace on request
        if ctrl_c is not None and ctrl_c.fired:
            raise KeyboardInterrupt from exc  # a native module that was starting reports it as a failed import
        if isinstance(exc, BrokenPipeError) and _closed_outputs():
            raise
        if os.environ.get("OXBEL_DEBUG"):
            traceback.print_exc()
        print(f"[!!] {command}: {_disk_fault(exc) or str(exc) or type(exc).__name__}", file=sys.stderr)
        return 1


def _called(args: argparse.Namespace, ctrl_c: "_CtrlC | None"):
    """args.func(args); for a command that works on folders that may be on a share (`on_shares`), on a thread of
    its own while the main thread waits for it. A call that waits in the kernel on a share that does not answer
    then holds that thread: the main thread, which alone runs the signal handlers, still takes Ctrl+C, and passes
    it on to the command, which winds down as it would have; one left in the kernel ends with the process."""
    if ctrl_c is None or not ctrl_c.active or not getattr(args, "on_shares", False):
        return args.func(args)
    outcome, ended = {}, threading.Event()

    def work():
        try:
            outcome["done"] = args.func(args)
        except BaseException as exc:  # noqa: BLE001 - raised again on the main thread
            outcome["failed"] = exc
        finally:
            ended.set()

    worker = threading.Thread(target=work, name="command", daemon=True)
    worker.start()
    # Not Thread.join: interrupted, it takes a thread that still runs for one that has ended.
    try:
        ended.wait()
    except KeyboardInterrupt:
        # Then its wind-down; the Ctrl+C's watcher ends the process if it does not come back in time.
        _interrupt(worker, ended)
        raise
    if "failed" in outcome:
        raise outcome["failed"]
    return outcome["done"]


def _interrupt(thread: threading.Thread, ended: threading.Event) -> None:
    """KeyboardInterrupt raised in `thread` until it reaches the command there, while `ended` is waited for.

    An interrupt that lands while the thread runs a finaliser (the collector runs them on whichever thread it
    happens to be on) is reported as unraisable there and never reaches the command: it is sent again."""
    lost = threading.Event()
    previous_hook = sys.unraisablehook

    def hook(unraisable) -> None:
        if isinstance(unraisable.exc_value, KeyboardInterrupt) and threading.current_thread() is thread:
            lost.set()
        else:
            previous_hook(unraisable)

    sys.unraisablehook = hook
    try:
        _send_interrupt(thread)
        while not ended.is_set():
            # One that has ended as the report came in would take it at its very end, outside any handler.
            if lost.wait(0.01) and not ended.is_set():
                lost.clear()
                _send_interrupt(thread)
    finally:
        sys.unraisablehook = previous_hook


def _send_interrupt(thread: threading.Thread) -> None:
    """KeyboardInterrupt raised in `thread` as soon as it runs Python again.

    The interpreter finds the thread by its ident, which a thread being started also carries, its starter's,
    until it first runs; it would take the interrupt at its start instead. So it is sent while no thread is being
    started (the lock held keeps any from beginning to), or, should one never run, once the wind-down is over."""
    import ctypes

    give_up = time.monotonic() + WIND_DOWN_S
    while True:
        with threading._active_limbo_lock:
            if not threading._limbo or time.monotonic() > give_up:
                ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread.ident),
                                                           ctypes.py_object(KeyboardInterrupt))
                return
        time.sleep(0.001)


def _disk_fault(exc: Exception) -> str | None:
    """A write the disk refused, or a share that cannot be reached, said as such with its file; an error that
    words its own sentence keeps it."""
    if not isinstance(exc, OSError) or exc.errno is None or exc.strerror != os.strerror(exc.errno):
        return None
    from oxbel import config

    return config.disk_refusal(exc) or config.disk_unreachable(exc)


# What a shell reports for a program that Ctrl+C ended.
INTERRUPTED_STATUS = 128 + signal.SIGINT
# How long a command has after Ctrl+C to wind down by itself (close a camera, switch a coil off) before
# the process ends without it: a library call that never returns to Python (a stream being opened)
# would otherwise hold the console for its whole time-out.
WIND_DOWN_S = 1.5


class _CtrlC:
    """Ctrl+C ends a command within WIND_DOWN_S with one line and INTERRUPTED_STATUS.

    The first Ctrl+C raises KeyboardInterrupt as usual; later ones are ignored to the very end of the
    process, so the command's own clean-up is not interrupted in turn (ignored, not caught by a function:
    the interpreter puts a function's signals back to their default as it finalises, and a Ctrl+C then
    would end the process by the signal instead of its own exit). A watcher thread sees each signal
    through the interpreter's wake-up descriptor and ends the process once the command has had its time.
    """

    def __init__(self, command: str):
        self.command = command
        self.done = threading.Event()
        self.said = threading.Lock()
        self.active = threading.current_thread() is threading.main_thread()
        self.fired = False

    def __enter__(self) -> "_CtrlC":
        if not self.active:
            return self
        # A socket pair, not a pipe: Windows takes only a socket as the wake-up descriptor.
        self.reader, self.writer = socket.socketpair()
        self.writer.setblocking(False)
        self.previous_handler = signal.signal(signal.SIGINT, self._first)
        self.previous_fd = signal.set_wakeup_fd(self.writer.fileno(), warn_on_full_buffer=False)
        threading.Thread(target=self._watch, name="ctrl-c", daemon=True).start()
        return self

    def __exit__(self, *exc_info) -> None:
        if not self.active:
            return
        self.done.set()
        signal.set_wakeup_fd(self.previous_fd)
        # After a Ctrl+C the process is on its way out: a later, impatient one stays ignored to the end.
        if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            signal.signal(signal.SIGINT, self.previous_handler)
        self.writer.close()  # the watcher reads the end and leaves

    def _first(self, signum, frame) -> None:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        self.fired = True
        raise KeyboardInterrupt

    def _watch(self) -> None:
        try:
            while signal.SIGINT not in (received := self.reader.recv(64)):
                if not received:
                    return
            if self.done.wait(WIND_DOWN_S):
                return
            self.say(direct=True)
            # What the command printed is kept, unless the stuck call holds a stream's lock.
            flusher = threading.Thread(target=_flush_outputs, name="ctrl-c-flush", daemon=True)
            flusher.start()
            flusher.join(0.2)
            os._exit(INTERRUPTED_STATUS)
        finally:
            self.reader.close()

    def say(self, direct: bool = False) -> None:
        """The one line, once; `direct` writes it to the descriptor, past a stream the command may hold."""
        if not self.said.acquire(blocking=False):
            return
        line = f"[--] {self.command}: interrupted (Ctrl+C)"
        try:
            if direct:
                os.write(sys.stderr.fileno(), f"{line}\n".encode())
            else:
                print(line, file=sys.stderr, flush=True)
        except (OSError, ValueError, AttributeError):
            pass


def _flush_outputs() -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:  # noqa: BLE001 - the process ends anyway
            pass


if __name__ == "__main__":
    sys.exit(main())
