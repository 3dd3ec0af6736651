"""A process must exit cleanly while daemon threads still wait inside the
runtime pieces: queue waits, heartbeat pauses and retry pauses."""

import textwrap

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


def test_process_exits_cleanly_with_daemon_threads_waiting(exits_cleanly):
    exits_cleanly(SCRIPT)
