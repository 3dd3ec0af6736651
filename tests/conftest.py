import contextlib
import errno
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import threading
import zlib
from pathlib import Path
from time import monotonic, sleep

import pytest

import oxbel

# Tesseract runs OpenMP threads of its own in every read. With one test worker per core, the threads of every
# worker's reads spun on every core, and a read that takes a tenth of a second took tens of seconds.
os.environ.setdefault("OMP_THREAD_LIMIT", "1")

_MOVED = {
    "OXBEL_CONFIG_DIR": ".config/oxbel",
    "OXBEL_CACHE_DIR": ".cache/oxbel",
    "OXBEL_ARTIFACTS_DIR": "artifacts",
    "OXBEL_WEIGHTS_DIR": "weights",
}


def wait_for(condition, what: str = "the condition", timeout: float = 20.0):
    """The first true value of condition(), asked again and again (soon at first, then every 50 ms at most);
    AssertionError naming `what` once `timeout` seconds have passed without one."""
    deadline, pause = monotonic() + timeout, 0.001
    while not (value := condition()):
        if monotonic() >= deadline:
            raise AssertionError(f"timed out waiting for {what}")
        # The clock and sleep of the time module as imported: a test may replace time.sleep.
        sleep(pause)
        pause = min(2 * pause, 0.05)
    return value


def fastest(timed, tries: int = 5) -> float:
    """The shortest of `tries` runs of timed(), each returning the seconds its step took: a fault that holds the
    step back shows in every run, a stall of a loaded machine seldom in all of them. For bounds below a
    second; a longer one is simply set far above what the machine may stall."""
    return min(timed() for _ in range(tries))


@pytest.fixture(autouse=True)
def home(tmp_path_factory, monkeypatch) -> Path:
    """Every test runs with a home of its own and never sees the machine's real folders."""
    home = tmp_path_factory.mktemp("home")
    for name in list(os.environ):
        if name.startswith(("OXBEL_", "TOLVARK_", "XDG_")) or name in ("LOCALAPPDATA", "APPDATA"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("HOME", str(home))
    for name, relative in _MOVED.items():
        monkeypatch.setenv(name, str(home / relative))
    return home


# What a dashboard test says when it cannot run for want of a browser; the run's summary counts these.
NO_BROWSER = "headless Chromium is not installed"
GET_BROWSER = ("scripts/test.sh installs the Debian package 'chromium' when run as root (or: apt-get install "
               "chromium), then run the tests again")


def pytest_terminal_summary(terminalreporter):
    """A run that skipped the dashboard tests says so at its end, where it is read, with how to run them."""
    skipped = [report for report in terminalreporter.stats.get("skipped", []) if NO_BROWSER in str(report.longrepr)]
    if skipped:
        terminalreporter.write_sep("=", "browser tests skipped", yellow=True)
        terminalreporter.write_line(f"{len(skipped)} dashboard test(s) in a browser did not run: {NO_BROWSER}. "
                                    f"To run them: {GET_BROWSER}.", yellow=True)


def pytest_collection_modifyitems(items):
    for item in items:
        if "exits_cleanly" in item.fixturenames:
            item.add_marker(pytest.mark.exits)


@pytest.fixture
def exits_cleanly():
    return _assert_exits_cleanly


# How UndefinedBehaviorSanitizer's reports begin, after the place in the source.
_SANITIZER_REPORT = ": runtime error: "


def _assert_exits_cleanly(script: str, *args: str, runs: int = 3) -> None:
    """Runs `script` in `runs` fresh interpreters at once; each must print "exiting" and exit with 0, with no
    sanitizer report.

    Daemon threads that sit in C++ code when the interpreter tears down are
    the risk: a crash there only shows as the exit status of the process. The
    children share two cores that are kept fully busy, as on a small CI runner,
    where such races show: busy processes fill what other work leaves idle.
    """
    import oxbel

    env = dict(os.environ, PYTHONPATH=str(Path(oxbel.__file__).resolve().parents[1]))
    cores = sorted(os.sched_getaffinity(0))[:2]
    pinned = dict(preexec_fn=lambda: os.sched_setaffinity(0, cores))
    idle = round(len(cores) * _idle_share(cores))
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"], **pinned) for _ in range(idle)]
    try:
        # A crash prints every thread's Python stack: which call the crashed thread was in.
        children = [subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", script, *args], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **pinned)
                    for _ in range(runs)]
        outcomes = []
        for child in children:
            try:
                out, err = child.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                child.kill()
                out, err = child.communicate()
            outcomes.append((child.returncode, out.strip(), err[-6000:], _SANITIZER_REPORT in err))
    finally:
        for process in busy:
            process.kill()
            process.wait()
    # A sanitizer's report in a daemon thread races the main thread's exit: the status may stay 0.
    failed = [outcome[:3] for outcome in outcomes if outcome[:2] != (0, "exiting") or outcome[3]]
    assert not failed, f"{len(failed)} of {runs} runs failed; first: {failed[0]}"


def _idle_share(cores: list[int], seconds: float = 0.3) -> float:
    """How much of the time `cores` were idle over `seconds`, from 0 to 1 (1 where /proc/stat cannot tell)."""
    def times() -> tuple[int, int]:
        try:
            rows = Path("/proc/stat").read_text().splitlines()
        except OSError:
            return 0, 0
        idle = total = 0
        for row in rows:
            name, *ticks = row.split()
            if name in {f"cpu{core}" for core in cores}:
                idle += int(ticks[3]) + int(ticks[4])  # idle, iowait
                total += sum(int(tick) for tick in ticks[:8])
        return idle, total

    idle_before, total_before = times()
    sleep(seconds)
    idle_after, total_after = times()
    return (idle_after - idle_before) / (total_after - total_before) if total_after > total_before else 1.0


# ------------------------------------------------------------ loopback ports

def threads_started_on_one_processor(action) -> tuple[set[int], list[set[int]]]:
    """Calls action() on this thread confined to one processor (the first this process may use) and gives
    that processor and, for each thread the call started, the processors the thread may run on."""
    mine = os.sched_getaffinity(0)
    if len(mine) < 2:
        pytest.skip("one processor: a thread confined to it cannot be told from a free one")
    one = {min(mine)}
    before = set(os.listdir("/proc/self/task"))
    os.sched_setaffinity(0, one)
    try:
        action()
    finally:
        os.sched_setaffinity(0, mine)
    return one, [_allowed_processors(task) for task in set(os.listdir("/proc/self/task")) - before]


def _allowed_processors(task: str) -> set[int]:
    status = Path(f"/proc/self/task/{task}/status").read_text()
    listed = next(line.split(":", 1)[1].strip() for line in status.splitlines() if line.startswith("Cpus_allowed_list"))
    processors = set()
    for span in listed.split(","):
        first, _, last = span.partition("-")
        processors.update(range(int(first), int(last or first) + 1))
    return processors


def held_port() -> socket.socket:
    """A loopback socket bound (never listening) to a free port below the range from which the system picks the
    ports of connections and of port 0. A peer stopped and started again on that port finds it free: no other
    test's connection can be given it meanwhile, as it can be a port of that range."""
    try:
        first_picked = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        first_picked = 32768
    pick, lowest = random.Random(), max(1024, first_picked - 10000)  # not the seeded random of a test
    for _ in range(1000 if lowest < first_picked else 0):
        held = socket.socket()
        try:
            held.bind(("127.0.0.1", pick.randrange(lowest, first_picked)))
            return held
        except OSError:
            held.close()
    raise RuntimeError(f"no free loopback port between {lowest} and {first_picked}: "
                       f"see /proc/sys/net/ipv4/ip_local_port_range")


def restartable_port() -> int:
    """A port of held_port(), let go: for a peer that binds it itself at once."""
    with held_port() as held:
        return held.getsockname()[1]


@pytest.fixture
def closed_port() -> int:
    """A loopback port that refuses connections: bound and never listening, and held for the whole test, so
    that no other process can start listening there meanwhile (a port only picked and let go could be)."""
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        yield held.getsockname()[1]


# ------------------------------------------------ the installed console script

OXBEL = str(Path(sys.executable).with_name("oxbel"))
SRC = str(Path(oxbel.__file__).resolve().parents[1])


def child_env(**extra: str) -> dict:
    env = dict(os.environ, PYTHONPATH=SRC, PYTHONUTF8="1")
    env.pop("OXBEL_LANG", None)
    env.update(extra)
    return env


# A sitecustomize under which Ctrl+C lands while a native module (the watch-folder camera's) starts: the module
# reports it as an import that failed, as its bindings do. With SIGINT_IGNORED set the process starts with SIGINT
# ignored, as a script's background job does.
INTERRUPTED_START = """
import importlib.abc, importlib.util, os, signal, sys, time

if os.environ.get("SIGINT_IGNORED"):
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class InterruptedStart(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name != "oxbel.io.camera.hotdir":
            return None
        sys.meta_path.remove(self)
        spec = importlib.util.find_spec(name)
        start = spec.loader.create_module

        def create_module(spec):
            try:
                os.kill(os.getpid(), signal.SIGINT)
                time.sleep(5)
            except KeyboardInterrupt as exc:
                raise ImportError("initialization failed") from exc
            return start(spec)

        spec.loader.create_module = create_module
        return spec


sys.meta_path.insert(0, InterruptedStart())
"""


def oxbel_run(*args: str, timeout: float = 60, **env: str) -> subprocess.CompletedProcess:
    return subprocess.run([OXBEL, *args], env=child_env(**env), capture_output=True, text=True,
                          encoding="utf-8", timeout=timeout)


def oxbel_start(*args: str, prefix: tuple[str, ...] = (), **env: str) -> subprocess.Popen:
    """`oxbel *args` as a child with its output piped; `prefix` runs it through another command (a namespace)."""
    return subprocess.Popen([*prefix, OXBEL, *args], env=child_env(PYTHONUNBUFFERED="1", **env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, encoding="utf-8")


def first_line(child: subprocess.Popen, starting: str = "") -> str:
    """The first line of the child's output that begins with `starting` (what it says once it is ready: where
    it listens); the lines before it are read and dropped. AssertionError with its output if it ends first."""
    while (line := child.stdout.readline()) and not line.startswith(starting):
        pass
    assert line, child.communicate()
    return line


# ------------------------------------------------------------------ pictures

def png_of_zeros(width: int, height: int) -> bytes:
    """A real PNG of a black picture (a height in whole 16 rows): a few hundred KB that decode to gigabytes.

    Its rows are all alike, so the compressed stream is one block of rows,
    compressed once and repeated: a full flush leaves nothing of one block for
    the next to refer to. Compressing every row takes seconds, minutes on the
    emulated AArch64 interpreter.
    """
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    row = 1 + 3 * width
    rows_per_block = 16
    assert height % rows_per_block == 0
    block = zlib.compressobj(9, zlib.DEFLATED, -15)
    deflated = block.compress(b"\0" * row * rows_per_block) + block.flush(zlib.Z_FULL_FLUSH)
    # The zlib stream: its header, the blocks, an empty last block, and the Adler-32 of the zeros, which is
    # 1 in its low half and their count in its high half.
    stream = (b"\x78\xda" + deflated * (height // rows_per_block) + zlib.compressobj(9, zlib.DEFLATED, -15).flush()
              + struct.pack(">I", (row * height % 65521) << 16 | 1))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", stream) + chunk(b"IEND", b""))


# ------------------------------------------------- bit-identical numeric results

@pytest.fixture
def assert_identical():
    return _assert_identical


def _assert_identical(module, got, want) -> None:
    """`got` (from `module`) must equal `want` in shape, type and every bit; NaN matches NaN.

    A failure names the module and the first element that differs, with the
    bits of both sides: one ulp on one platform is the fault being looked for.
    """
    import numpy as np

    name = getattr(module, "__name__", module)
    got, want = np.asarray(got), np.asarray(want)
    assert (got.shape, got.dtype) == (want.shape, want.dtype), \
        f"{name}: shape and type {got.shape} {got.dtype}, expected {want.shape} {want.dtype}"
    floats = got.dtype.kind == "f"
    if floats:
        bits = np.dtype(f"u{got.dtype.itemsize}")
        differs = (got.view(bits) != want.view(bits)) & ~(np.isnan(got) & np.isnan(want))
    else:
        differs = got != want
    if differs.any():
        first = tuple(int(i) for i in np.argwhere(differs)[0])

        def shown(a):
            value = a[first]
            return f"{value!s} (bits {value.view(bits):#x})" if floats else str(value)

        raise AssertionError(f"{name}: {int(differs.sum())} of {differs.size} elements differ; first at "
                             f"{list(first)}: {shown(got)}, expected {shown(want)}")


# ------------------------------------------------- a PLC that never answers

class SilentPlc:
    """A PLC whose Modbus task hangs: its port accepts connections and takes every request, and nothing ever
    answers."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    @staticmethod
    def _serve(connection) -> None:
        """What the PLC does with a connection: takes every request, answers none."""
        try:
            while connection.recv(4096):
                pass
        except OSError:
            pass

    def close(self) -> None:
        self.listener.close()
        for connection in self.connections:
            connection.close()


@pytest.fixture
def silent_plc():
    plc = SilentPlc()
    yield plc
    plc.close()


def cannot_mount(folder: Path, reason: str):
    """Skips a test that needs a file system of its own at `folder` where none can be mounted; under CI, where
    the tests run as root on a machine set up by scripts/bootstrap.sh, fails instead: a green run would not show
    that the test never ran."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"cannot mount a file system of its own at {folder} on CI: {reason}")
    pytest.skip(f"cannot mount a file system of its own at {folder}: {reason}")


@contextlib.contextmanager
def mounted(folder: Path, *command: str):
    """`folder` with the file system that `command folder` mounts there, unmounted again however the test ends.
    Where it cannot be mounted the test skips (fails under CI), with mount's reason; a kernel built without that
    file system skips it everywhere."""
    folder.mkdir(exist_ok=True)
    done = subprocess.run([*command, str(folder)], capture_output=True, text=True)
    if "unknown filesystem type" in done.stderr:
        # The kernel's own make-up, which no install on the machine changes.
        pytest.skip(f"the kernel of this machine cannot mount it at {folder}: {done.stderr.strip()}")
    if done.returncode != 0:
        cannot_mount(folder, done.stderr.strip())
    try:
        yield folder
    finally:
        if subprocess.run(["umount", str(folder)]).returncode != 0:
            subprocess.run(["umount", "-l", str(folder)], check=True)


@contextlib.contextmanager
def small_file_system(folder: Path, size: str):
    """`folder` on a tmpfs of its own, `size` large (a small partition, a share): a disk that fills up."""
    with mounted(folder, "mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs") as inside:
        yield inside


@contextlib.contextmanager
def coarse_file_system(folder: Path, kind: str):
    """`folder` on a file system of its own whose file times are coarse, in an image file beside it: "ext4" with
    128-byte inodes keeps whole seconds, "vfat" (a FAT stick) two seconds."""
    make = {"ext4": ["mkfs.ext4", "-q", "-F", "-I", "128"], "vfat": ["mkfs.vfat"]}[kind]
    if shutil.which(make[0]) is None:
        cannot_mount(folder, f"{make[0]} is not installed (scripts/bootstrap.sh installs it)")
    image = folder.with_name(f"{folder.name}.img")
    with open(image, "wb") as disk:
        disk.truncate(32 << 20)
    made = subprocess.run([*make, str(image)], capture_output=True, text=True)
    if made.returncode != 0:
        cannot_mount(folder, f"{make[0]}: {made.stderr.strip()}")
    with mounted(folder, "mount", "-t", kind, "-o", "loop", str(image)) as inside:
        yield inside


def fill(folder: Path, leave: int = 0) -> Path:
    """Fills the file system at `folder` until about `leave` bytes are free (0: every byte); the file that
    holds them, to remove for the room to come back."""
    filler = folder / "filler"
    stat = os.statvfs(folder)
    wanted = max(0, stat.f_bavail * stat.f_frsize - leave)
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    try:
        while wanted > 0 or leave == 0:
            wanted -= os.write(fd, b"\0" * min(1 << 16, max(wanted, 4096)))
    except OSError as exc:
        assert exc.errno == errno.ENOSPC, exc
    finally:
        os.close(fd)
    return filler
