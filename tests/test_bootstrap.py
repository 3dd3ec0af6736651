"""scripts/bootstrap.sh and the package manager: another process's install is waited for, and under CI a
package that cannot be installed ends the run with apt-get's reason.

apt-get runs for real, on a root of its own (APT_CONFIG): no sources, so the package asked for is one it
cannot find, and lock files the test holds as another apt-get would."""

import fcntl
import os
import shutil
import signal
import subprocess
import threading
from pathlib import Path

import pytest

BOOTSTRAP = Path(__file__).resolve().parents[1] / "scripts" / "bootstrap.sh"
MISSING = "oxbel-test-no-such-package"

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("apt-get") is None,
                                reason="bootstrap installs Debian packages only as root, with apt-get")


@pytest.fixture
def apt_root(tmp_path) -> Path:
    root = tmp_path / "apt"
    for folder in ("etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d",
                   "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "var/lib/dpkg", "var/log/apt"):
        (root / folder).mkdir(parents=True)
    for empty in ("etc/apt/sources.list", "var/lib/dpkg/status"):
        (root / empty).touch()
    (root / "apt.conf").write_text(f'Dir "{root}/";\nDir::State::status "{root}/var/lib/dpkg/status";\n')
    return root


def held(root: Path) -> list[int]:
    """The package lists' and dpkg's locks, taken as apt-get takes them."""
    fds = []
    for lock in ("var/lib/apt/lists/lock", "var/lib/dpkg/lock-frontend"):
        fd = os.open(root / lock, os.O_RDWR | os.O_CREAT, 0o640)
        fcntl.lockf(fd, fcntl.LOCK_EX)
        fds.append(fd)
    return fds


def bootstrap(root: Path, ci: str, wait_s: int, when_waiting=lambda: None) -> subprocess.CompletedProcess:
    """The script run to its end; `when_waiting` is called once it says it waits for the package manager."""
    # No interpreter: the script ends after its Debian step, before it would build anything.
    env = {**os.environ, "APT_CONFIG": str(root / "apt.conf"), "OXBEL_DEBIAN_EXTRA": MISSING, "CI": ci,
           "OXBEL_APT_WAIT": str(wait_s), "PYTHON": str(root / "no-python3.11"), "OXBEL_VENV": str(root / "venv")}
    child = subprocess.Popen(["bash", str(BOOTSTRAP)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, start_new_session=True)
    out, err = [], []

    def read_err():
        for line in child.stderr:
            err.append(line)
            if line.startswith("bootstrap: waiting up to "):
                when_waiting()

    readers = [threading.Thread(target=lambda: out.extend(child.stdout)), threading.Thread(target=read_err)]
    for reader in readers:
        reader.start()
    try:
        child.wait(timeout=120)
    finally:
        if child.poll() is None:  # with the apt-get it runs, which holds the pipes open
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        for reader in readers:
            reader.join()
    return subprocess.CompletedProcess(child.args, child.returncode, "".join(out), "".join(err))


@pytest.mark.parametrize("ci", ["", "true"])
def test_bootstrap_waits_for_another_install_and_then_tries_its_own(apt_root, ci):
    # The other install ends once the bootstrap has said that it waits for it, however long a busy machine
    # takes to get there.
    locks = held(apt_root)

    def release():
        while locks:
            os.close(locks.pop())

    try:
        done = bootstrap(apt_root, ci, wait_s=60, when_waiting=release)
    finally:
        release()
    assert f"bootstrap: waiting up to 60 s for the package manager (Could not get lock {apt_root}" in done.stderr
    # Past the lock: apt-get's own answer about the package.
    assert f"E: Unable to locate package {MISSING}" in done.stderr, done.stderr
    if ci:
        assert done.returncode == 1 and f"bootstrap: could not install {MISSING} (apt-get's reason above); CI " \
            "needs every one" in done.stderr
        assert "no-python3.11 not found" not in done.stderr
    else:
        assert f"bootstrap: could not install {MISSING} - going on without them" in done.stderr
        assert done.returncode == 1 and "no-python3.11 not found" in done.stderr


def test_a_lock_held_too_long_is_given_up_with_its_reason(apt_root):
    locks = held(apt_root)
    try:
        done = bootstrap(apt_root, "true", wait_s=2)
    finally:
        for fd in locks:
            os.close(fd)
    assert done.returncode == 1, done.stderr
    assert f"E: Could not get lock {apt_root}/var/lib/apt/lists/lock. It is held by process {os.getpid()}" \
        in done.stderr.splitlines()[-3], done.stderr
    assert done.stderr.splitlines()[-1] == f"bootstrap: could not install {MISSING} (apt-get's reason above); " \
                                           f"CI needs every one"
