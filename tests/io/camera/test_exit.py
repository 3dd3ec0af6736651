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


# A pull camera blocks in its library call on the caller's thread; a daemon
# thread grabbing while the interpreter exits must not crash the process.
PULL_SCRIPT = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    from oxbel.io.camera import diskshot, uvcgrab

    class SlowCapture:
        def __init__(self, *args):
            pass
        def isOpened(self):
            return True
        def set(self, *args):
            return True
        def read(self):
            time.sleep(0.002)
            return True, np.zeros((4, 4, 3), np.uint8)
        def release(self):
            pass

    class SlowDecoder:
        IMREAD_COLOR = 1
        def imdecode(self, data, flags):
            time.sleep(0.002)
            return np.zeros((4, 4, 3), np.uint8)

    import cv2
    cv2.VideoCapture = SlowCapture
    diskshot.cv2 = SlowDecoder()
    folder = sys.argv[1]
    cameras = [uvcgrab.Uvcgrab({"url": "rtsp://cam/live"}), diskshot.Diskshot({"path": folder})]
    for camera in cameras:
        camera.open()

    def grab_for_ever(camera):
        while True:
            try:
                camera.grab()
            except Exception:
                pass

    for camera in cameras:
        for _ in range(2):
            threading.Thread(target=grab_for_ever, args=(camera,), daemon=True).start()
    time.sleep(0.05)
    print("exiting")
""")


def test_process_exits_cleanly_with_pull_cameras_grabbing(tmp_path, exits_cleanly):
    (tmp_path / "a.png").write_bytes(b"not decoded: the stand-in decoder answers")
    exits_cleanly(PULL_SCRIPT, str(tmp_path), runs=20)
