import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from oxbel import cli, hangulpage, recipebook

from .api.test_watch_folder import watched
from .conftest import INTERRUPTED_START, OXBEL, child_env, first_line, oxbel_run, oxbel_start, wait_for
from .syscalls import STRACE, needs_strace


def test_help_prints_the_main_help_then_the_installation_check():
    done = oxbel_run("help")
    assert done.returncode == 0 and done.stderr == ""
    main_help, guide = done.stdout.split("\n\n" + recipebook.GUIDE)
    assert main_help.startswith("usage: oxbel")
    assert "Machine vision inspection for production lines" in main_help
    assert guide == "\n"


def test_help_in_korean():
    done = oxbel_run("help", "-hangul")
    assert done.returncode == 0
    assert "생산 라인을 위한 머신비전 검사" in done.stdout
    assert "이 도움말을 보고 끝낸다" in done.stdout
    assert done.stdout.endswith(hangulpage.RECIPEBOOK_GUIDE + "\n")


@pytest.mark.parametrize("args, guide", [
    (["serve", "help"], cli._SERVE_EXAMPLES),
    (["serve", "help", "-ko"], hangulpage.SERVE_EXAMPLES),
    (["--ko", "serve", "help"], hangulpage.SERVE_EXAMPLES),
])
def test_serve_help(args, guide):
    done = oxbel_run(*args)
    assert (done.returncode, done.stdout, done.stderr) == (0, guide + "\n", "")


@pytest.mark.parametrize("args, page, shown", [
    # The language switch is told where every command is listed, in the language it switches away from.
    (["--help"], "usage: oxbel ", "or set OXBEL_LANG=ko"),
    (["help"], "usage: oxbel ", "Korean: add --ko (or -ko, --hangul, -hangul) anywhere on the command line"),
    (["help", "--ko"], "usage: oxbel ", "명령줄 아무 곳에나 --ko (또는 -ko, --hangul, -hangul)"),
    (["io", "trigger", "--help"], "usage: oxbel io trigger", "set OXBEL_TOKEN to it"),
    # Every group has its `help`.
    (["doctor", "help"], "usage: oxbel doctor", "`help` shows this page instead of running the checks"),
    (["models", "help"], "usage: oxbel models", "verify"),
    (["product", "help"], "usage: oxbel product", "export"),
])
def test_help_pages_name_what_a_technician_cannot_guess(args, page, shown):
    done = oxbel_run(*args, COLUMNS="200")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith(page) and shown in done.stdout


@pytest.mark.parametrize("args", [
    ["--Ko", "help"], ["help", "-hangul=1"], ["--korean", "duduz"], ["serve", "other"], ["io", "nope"],
])
def test_refused_by_the_parser(args):
    done = oxbel_run(*args)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("usage: oxbel")


@pytest.mark.parametrize("option, flag, shown", [
    ("--log-level LOG_LEVEL", "",
     "how much the console shows: critical, error, warning, info, debug or trace (default: info)"),
    ("--log-level LOG_LEVEL", "-ko", "콘솔에 보이는 정도: critical, error, warning, info, debug, trace (기본값: info)"),
    # A server started with a token asks every caller for it, on loopback as well.
    ("--token TOKEN", "", "every API request must carry this token, on loopback too; required when not on loopback"),
    ("--token TOKEN", "-ko", "모든 API 요청에 이 토큰이 있어야 한다. 루프백에서도 마찬가지다. 루프백이 아니면 반드시 준다"),
])
def test_every_serve_option_is_explained(option, flag, shown):
    done = oxbel_run("serve", "--help", *filter(None, [flag]))
    assert done.returncode == 0
    assert " ".join(done.stdout.split(option)[-1].split()).startswith(shown)


def test_version():
    done = oxbel_run("--version")
    assert (done.returncode, done.stdout.strip()) == (0, "oxbel 0.1.0")


def test_an_error_a_command_lets_through_is_one_line():
    done = oxbel_run("io", "trigger", "--url", "nosuch://x")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "[!!] io trigger: <urlopen error unknown url type: nosuch>\n"
    traced = oxbel_run("io", "trigger", "--url", "nosuch://x", OXBEL_DEBUG="1")
    assert "Traceback" in traced.stderr and traced.stderr.endswith("nosuch>\n")


@pytest.mark.parametrize("args", [["help"], ["serve", "help"], ["doctor"]])
def test_a_reader_that_has_gone_ends_the_command_quietly(args):
    # `oxbel help | head -1`: the reader is gone before the command writes at all.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run([OXBEL, *args], env=child_env(), stdout=write_end, stderr=subprocess.PIPE, text=True,
                              timeout=60)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (cli.CLOSED_PIPE_STATUS, "")


# ------------------------------------------------------------------ Ctrl+C

class Silent:
    """A loopback listener that takes every connection and never answers."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.taken: list = []
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        while True:
            try:
                self.taken.append(self.sock.accept()[0])
            except OSError:
                return

    def close(self):
        self.sock.close()
        for conn in self.taken:
            conn.close()


def _download_with_manifest(tmp_path, mirror: str) -> list:
    """`oxbel models download` with a manifest of one file, fetched from `mirror` first."""
    data = b"weights"
    manifest = tmp_path / "manifest.json"
    manifest.write_text(json.dumps({"sets": {"v1": {"repo": "x/y", "tag": "t", "modules": {"detect": {"files": {
        "m.onnx": {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}}}}}}}))
    script = ("import pathlib, sys; from oxbel import weights; weights._MANIFEST_PATH = pathlib.Path(sys.argv[1]); "
              "from oxbel.cli import main; sys.exit(main(sys.argv[2:]))")
    return [sys.executable, "-c", script, str(manifest), "models", "download", "--mirror"]


def test_ctrl_c_ends_every_command_at_once_with_one_line(tmp_path):
    # Each command is interrupted once it waits: on a peer that never answers, on a folder with no image,
    # or inside a library call (the stream's open) that does not return to Python by itself. A command is
    # ready for its Ctrl+C once it says so: the fake PLC prints where it listens; the others print nothing
    # before they wait, and show it by what they do, a connection the silent peer takes or the folder the
    # camera makes when it opens.
    listeners = {name: Silent() for name in ("trigger", "sink", "pulse", "stream", "download")}
    port = {name: str(listener.port) for name, listener in listeners.items()}
    watched = tmp_path / "watched"
    watched.mkdir()
    # The fake PLC's line is read on a thread of its own: waiting for it must not hold back the signal of a
    # command that is ready, which its peer's time-out (2 s for the coil pulse) may end first.
    banner = threading.Event()

    def read_banner(stream):
        for line in stream:
            if line.startswith("fake PLC on 127.0.0.1:"):
                banner.set()
                return

    commands = {
        "io capture": (["io", "capture", "--driver", "hotdir", "--path", str(watched)],
                       lambda: (watched / "_processed").is_dir()),
        "io trigger": (["io", "trigger", "--url", f"http://127.0.0.1:{port['trigger']}", "--timeout", "60"],
                       lambda: listeners["trigger"].taken),
        "io sink-test": (["io", "sink-test", "plcwire", "--host", "127.0.0.1", "--port", port["sink"],
                          "--param", "timeout_s=60"], lambda: listeners["sink"].taken),
        "io coil-pulse": (["io", "coil-pulse", "--host", "127.0.0.1", "--port", port["pulse"]],
                          lambda: listeners["pulse"].taken),
        "io capture opencv": (["io", "capture", "--driver", "opencv", "--path",
                               f"http://127.0.0.1:{port['stream']}/stream"], lambda: listeners["stream"].taken),
        "models download": (None, lambda: listeners["download"].taken),
        "io fake-plc": (["io", "fake-plc", "--port", "0"], banner.is_set),
    }
    env = child_env(PYTHONUNBUFFERED="1", OXBEL_CACHE_DIR=str(tmp_path / "cache"),
                    OXBEL_WEIGHTS_DIR=str(tmp_path / "w"), OXBEL_WEIGHTS_BASE_URL=f"http://127.0.0.1:{port['download']}")
    children = {}
    for name, (args, _) in commands.items():
        argv = [OXBEL, *args] if args else _download_with_manifest(tmp_path, "")
        children[name] = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    threading.Thread(target=read_banner, args=(children["io fake-plc"].stdout,), daemon=True).start()
    interrupted, ended = {}, {}
    try:
        def waiting_ones_interrupted():
            for name, child in children.items():
                if name in interrupted:
                    continue
                if commands[name][1]():
                    interrupted[name] = time.monotonic()
                    child.send_signal(signal.SIGINT)
                    if name == "io fake-plc":
                        child.send_signal(signal.SIGINT)  # a second, impatient one lands in its shutdown
                assert child.poll() is None or name in interrupted, (name, child.communicate())
            return len(interrupted) == len(children)

        wait_for(waiting_ones_interrupted, "every command to wait", timeout=60)

        def all_ended():
            ended.update({name: time.monotonic() for name, child in children.items()
                          if name not in ended and child.poll() is not None})
            return len(ended) == len(children)

        wait_for(all_ended, "every command to end", timeout=60)
        outcome = {name: child.communicate() for name, child in children.items()}
    finally:
        for child in children.values():
            child.kill()
            child.wait()
        for listener in listeners.values():
            listener.close()
    for name, child in children.items():
        out, err = outcome[name]
        if name == "io fake-plc":
            assert (child.returncode, err) == (0, ""), name
            assert out.endswith("shutting down...\n")
        else:
            assert (child.returncode, err) == (130, f"[--] {name.removesuffix(' opencv')}: interrupted (Ctrl+C)\n"), \
                (name, out)
        # The stream's open is left after the wind-down time; everything else ends at once. Left waiting, each
        # would hold on for 30 s (the stream's open) or 60 s (its time-out): the bound leaves a loaded machine
        # time to schedule the exits.
        assert ended[name] - interrupted[name] < cli.WIND_DOWN_S + 15, name


class _Finalised:
    def __del__(self):
        sum(range(300))  # long enough for an interrupt to land in it now and then


def _start_a_thread():
    started = threading.Thread(target=lambda: None)
    started.start()
    started.join()


def _leave_cycles_with_finalisers():
    for _ in range(50):
        garbage = _Finalised()
        garbage.itself = garbage


# A thread being started carries the ident of the one that starts it until it first runs: an interrupt sent to that
# ident then lands in the new thread. One that lands in a finaliser the collector runs on the command's thread is
# reported as unraisable there. Either way it would not reach the command, which would go on.
@pytest.mark.parametrize("step, tries", [(_start_a_thread, 300), (_leave_cycles_with_finalisers, 100)],
                         ids=["starting threads", "collecting"])
def test_a_ctrl_c_passed_to_a_command_reaches_the_command(monkeypatch, step, tries):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    for _ in range(tries):
        interrupted, ended = threading.Event(), threading.Event()
        give_up = time.monotonic() + 5

        def command():
            try:
                while time.monotonic() < give_up:
                    step()
            except KeyboardInterrupt:
                interrupted.set()
            finally:
                ended.set()

        worker = threading.Thread(target=command, daemon=True)
        worker.start()
        time.sleep(0.002)
        cli._interrupt(worker, ended)
        worker.join(5)
        assert interrupted.is_set() and not unraisable, [hook.exc_value for hook in unraisable]


def test_ctrl_c_while_a_native_module_starts_is_said_as_ctrl_c(tmp_path):
    done = oxbel_run("io", "capture", "--driver", "hotdir", "--path", str(tmp_path), timeout=30,
                     **watched(tmp_path, INTERRUPTED_START))
    assert (done.returncode, done.stderr) == (130, "[--] io capture: interrupted (Ctrl+C)\n")


@needs_strace
def test_a_ctrl_c_after_the_first_stays_ignored_to_the_end_of_the_process(tmp_path):
    # A second Ctrl+C that comes while the interpreter finalises, late on a loaded machine, must not end the
    # process by the signal: the disposition of SIGINT that the process last set, before it exits, is "ignore".
    silent = Silent()
    log = tmp_path / "strace.log"
    child = subprocess.Popen([STRACE, "-f", "-qq", "-e", "trace=rt_sigaction", "-o", str(log), OXBEL, "io", "trigger",
                              "--url", f"http://127.0.0.1:{silent.port}", "--timeout", "60"],
                             env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: silent.taken, "the trigger's connection", timeout=60)
        os.kill(_traced_pid(log), signal.SIGINT)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
        silent.close()
    assert (child.returncode, err) == (130, "[--] io trigger: interrupted (Ctrl+C)\n")
    handlers = re.findall(r"rt_sigaction\(SIGINT, \{sa_handler=(\w+)", log.read_text())
    assert handlers[-1] == "SIG_IGN", handlers


def _traced_pid(log) -> int:
    """The process strace runs (the first pid of its log): a signal to strace itself would not reach it."""
    wait_for(lambda: log.exists() and log.stat().st_size > 0, "the traced process")
    return int(log.read_text().split(None, 1)[0])


# ------------------------------------------------------------------ port 0

def test_port_0_prints_the_port_really_bound(tmp_path):
    serve = oxbel_start("serve", "--port", "0", OXBEL_CONFIG=str(tmp_path / "site.yaml"))
    fake = oxbel_start("io", "fake-plc", "--port", "0")
    try:
        opened = first_line(serve, "oxbel serve: open")
        assert opened.startswith("oxbel serve: open http://127.0.0.1:") and ":0/" not in opened
        served = int(opened.split("127.0.0.1:")[1].split("/")[0])
        with urllib.request.urlopen(f"http://127.0.0.1:{served}/api/health", timeout=20) as reply:
            assert reply.status == 200

        banner = first_line(fake)
        assert banner.startswith("fake PLC on 127.0.0.1:") and ":0 " not in banner
        plc = int(banner.split("127.0.0.1:")[1].split(" ")[0])
        pulse = oxbel_run("io", "coil-pulse", "--host", "127.0.0.1", "--port", str(plc), "--hold-ms", "0")
        assert pulse.returncode == 0, pulse.stderr
    finally:
        for child in (serve, fake):
            child.send_signal(signal.SIGINT)
            child.communicate(timeout=30)
