"""A process must exit cleanly while daemon threads still wait inside the
runtime pieces: queue waits, heartbeat pauses and retry pauses."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import oxbel

SCRIPT = textwrap.dedent("""
    import threading, time
    from oxbel.runtime.backpressure import BackpressureQueue
    from oxbel.runtime.heartbeat import Heartbeat
    from oxbel.runtime.recovery import retry_with_backoff

    full = BackpressureQueue(1, "block")
    full.put(0)
    empty = BackpressureQueue()

    def poll(queue, timeout):
        while True:
            queue.get(timeout)

    def fail():
        raise OSError("link down")

    for _ in range(3):
        threading.Thread(target=full.put, args=(1,), daemon=True).start()
        threading.Thread(target=poll, args=(empty, 0.001), daemon=True).start()
        Heartbeat(0.2, lambda t: None).start()
        threading.Thread(target=retry_with_backoff, args=(fail, 10**6, 0.001), daemon=True).start()
        threading.Thread(target=retry_with_backoff, args=(fail, 10**6, 0.001, threading.Event()),
                         daemon=True).start()
    time.sleep(0.1)
    print("exiting")
""")


def test_process_exits_cleanly_with_daemon_threads_waiting():
    env = dict(os.environ, PYTHONPATH=str(Path(oxbel.__file__).resolve().parents[1]))
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout.strip()) == (0, "exiting"), done.stderr[-2000:]
