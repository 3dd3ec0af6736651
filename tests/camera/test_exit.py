"""A process must exit cleanly while push cameras are open and busy: their
receivers are daemon threads that run C++ code."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import oxbel

SCRIPT = textwrap.dedent("""
    import sys, threading, time
    import cv2, numpy as np
    from oxbel.io.camera.hotdir import HotdirCamera

    folder = sys.argv[1]
    ok, png = cv2.imencode(".png", np.zeros((32, 32, 3), np.uint8))
    for i in range(300):
        with open(f"{folder}/f{i:04d}.png", "wb") as handle:
            handle.write(png.tobytes())
    camera = HotdirCamera({"path": folder, "poll_ms": 1, "ready": "none", "after": "move"})
    idle = HotdirCamera({"path": folder + "/idle", "poll_ms": 1})
    camera.open()
    idle.open()

    def consume():
        while True:
            camera.grab()

    threading.Thread(target=consume, daemon=True).start()
    time.sleep(0.03)
    print("exiting")
""")


def test_process_exits_cleanly_with_receivers_at_work(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(Path(oxbel.__file__).resolve().parents[1]))
    for run in range(3):
        folder = tmp_path / str(run)
        (folder / "idle").mkdir(parents=True)
        done = subprocess.run([sys.executable, "-c", SCRIPT, str(folder)], env=env, capture_output=True,
                              text=True, timeout=60)
        assert (done.returncode, done.stdout.strip()) == (0, "exiting"), done.stderr[-2000:]
