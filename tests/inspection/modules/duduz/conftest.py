import os
import sys
import subprocess
import textwrap
from pathlib import Path

import pytest

from ....conftest import wait_for

# A job's child that starts a helper of its own, writes both process ids and hangs.
HANGING = """\
import os, subprocess, sys, time
helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
with open(os.environ["PIDS_FILE"] + ".tmp", "w") as f:
    f.write(f"{os.getpid()} {helper.pid}")
os.replace(os.environ["PIDS_FILE"] + ".tmp", os.environ["PIDS_FILE"])
time.sleep(600)
"""


class HangingChild:
    def __init__(self, folder: Path):
        self.folder = folder
        self.script = folder / "hang.py"
        self.script.write_text(HANGING)
        self.pids = folder / "pids"

    def server_exits(self, start: str, what: str) -> None:
        """Runs a server whose code `start` starts a job running self.script, and exits it once the child
        is up: the child and its helper must end with it."""
        server = ("import sys, time\nfrom pathlib import Path\n" + textwrap.dedent(start)
                  + f"while not Path({str(self.pids)!r}).exists():\n    time.sleep(0.01)\nprint('exiting')\n")
        import oxbel
        # The temporary folders of a job the server leaves behind at exit stay in the test's folder.
        env = dict(os.environ, PYTHONPATH=str(Path(oxbel.__file__).resolve().parents[1]), TMPDIR=str(self.folder),
                   PIDS_FILE=str(self.pids))
        done = subprocess.run([sys.executable, "-c", server], env=env, capture_output=True, text=True, timeout=60)
        # A sanitizer's report begins with what went wrong, its stack follows: both ends of a long one are shown.
        said = done.stderr if len(done.stderr) <= 6000 else done.stderr[:3000] + "\n...\n" + done.stderr[-3000:]
        assert (done.returncode, done.stdout.strip()) == (0, "exiting"), said
        wait_for(lambda: all(_gone(int(pid)) for pid in self.pids.read_text().split()),
                 f"{what} to end with the server", timeout=10)


def _gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.fixture
def hanging_child(tmp_path):
    return HangingChild(tmp_path)
