"""A process must exit cleanly while push cameras are open and busy: their
receivers are daemon threads that run C++ code."""

import textwrap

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


def test_process_exits_cleanly_with_receivers_at_work(tmp_path, exits_cleanly):
    for run in range(3):
        folder = tmp_path / str(run)
        (folder / "idle").mkdir(parents=True)
        exits_cleanly(SCRIPT, str(folder), runs=1)
