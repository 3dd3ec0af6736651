"""A process must exit cleanly while push cameras are open and busy: their
receivers are daemon threads that run C++ code."""

import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import sys, threading, time
    import cv2, numpy as np
    from oxbel.io.camera.hotdir import HotdirCamera

    folder = sys.argv[1]
    ok, png = cv2.imencode(".png", np.zeros((32, 32, 3), np.uint8))

    def write(i):
        with open(f"{folder}/f{i:09d}.png", "wb") as handle:
            handle.write(png.tobytes())

    def keep_sending():  # so that the receiver is still at work when the process exits
        for i in range(300, 10**9):
            write(i)
            time.sleep(0.001)

    for i in range(300):
        write(i)
    camera = HotdirCamera({"path": folder, "poll_ms": 1, "ready_policy": "none", "after": "move"})
    idle = HotdirCamera({"path": folder + "/idle", "poll_ms": 1})
    camera.open()
    idle.open()
    grabbed = []

    def consume():
        while True:
            if camera.grab() is not None:
                grabbed.append(1)

    threading.Thread(target=keep_sending, daemon=True).start()
    threading.Thread(target=consume, daemon=True).start()
    deadline = time.monotonic() + 20
    while len(grabbed) < 20 and time.monotonic() < deadline:
        time.sleep(0.001)
    print("exiting" if len(grabbed) >= 20 else f"only {len(grabbed)} frames decoded")
""")


def test_process_exits_cleanly_with_receivers_at_work(tmp_path, exits_cleanly):
    for run in range(3):
        folder = tmp_path / str(run)
        (folder / "idle").mkdir(parents=True)
        exits_cleanly(SCRIPT, str(folder), runs=1)


# A pull camera decodes on the caller's thread, inside OpenCV, which takes
# the GIL back in a destructor: daemon threads grabbing while the interpreter
# exits must not crash the process. Real files, real decoders.
PULL_SCRIPT = textwrap.dedent("""
    import sys, threading, time
    from oxbel.io.camera import diskshot, uvcgrab

    source, kind = sys.argv[1], sys.argv[2]
    if kind == "uvcgrab":
        camera = uvcgrab.Uvcgrab({"url": source})
    else:
        camera = diskshot.Diskshot({"path": source})
    camera.open()

    def grab_for_ever():
        while True:
            try:
                camera.grab()
            except Exception:
                pass

    for _ in range(4):
        threading.Thread(target=grab_for_ever, daemon=True).start()
    time.sleep(0.1)
    print("exiting")
""")


@pytest.fixture(scope="module")
def pull_sources(tmp_path_factory):
    import cv2
    import numpy as np

    root = tmp_path_factory.mktemp("pull")
    rng = np.random.default_rng(0)
    frames = [rng.integers(0, 256, (480, 640, 3), dtype=np.uint8) for _ in range(3)]
    for i, frame in enumerate(frames):
        cv2.imwrite(str(root / f"p{i}.png"), frame)
    video = root / "line.avi"
    writer = cv2.VideoWriter(str(video), cv2.VideoWriter_fourcc(*"MJPG"), 25, (640, 480))
    for _ in range(40):
        for frame in frames:
            writer.write(frame)
    writer.release()
    return {"diskshot": str(root), "uvcgrab": str(video)}


@pytest.mark.parametrize("kind", ["uvcgrab", "diskshot"])
def test_process_exits_cleanly_with_pull_cameras_grabbing(pull_sources, exits_cleanly, kind):
    exits_cleanly(PULL_SCRIPT, pull_sources[kind], kind, runs=20)


# A receiver must never be left running at exit: not after a close cut short
# by Ctrl-C (and repeated, as a finally block does), not after a close that
# gave up waiting. Each scan of the folder is long, so the receiver is inside
# C++ code when the process ends.
RECEIVER_SCRIPT = textwrap.dedent("""
    import signal, sys, time
    from oxbel.io.camera import push
    from oxbel.io.camera.hotdir import HotdirCamera

    folder, how = sys.argv[1], sys.argv[2]
    if how == "abandoned":
        push._JOIN_TIMEOUT_S = 0.001
    camera = HotdirCamera({"path": folder, "after": "keep", "poll_ms": 1})
    camera.open()
    time.sleep(0.1)
    if how == "interrupted":
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        try:  # a close done within the 2 ms meets the interrupt just after it instead
            try:
                # Armed inside the try: on a loaded machine the 2 ms can pass before the next line runs.
                signal.setitimer(signal.ITIMER_REAL, 0.002)
                camera.close()
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            pass
    camera.close()
    print("exiting")
""")


@pytest.fixture(scope="module")
def busy_folder(tmp_path_factory):
    import cv2
    import numpy as np

    folder = tmp_path_factory.mktemp("busy")
    png = cv2.imencode(".png", np.zeros((8, 8, 3), np.uint8))[1].tobytes()
    for i in range(3000):
        (folder / f"f{i:05d}.png").write_bytes(png)
    return folder


@pytest.mark.parametrize("how", ["interrupted", "abandoned"])
def test_no_receiver_is_left_running_at_exit(busy_folder, exits_cleanly, how):
    exits_cleanly(RECEIVER_SCRIPT, str(busy_folder), how, runs=20)
