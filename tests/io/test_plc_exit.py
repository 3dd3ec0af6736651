"""A process must exit cleanly while daemon threads still wait inside the
triggers or write through the Modbus sink, as the engine's threads do when
the server is stopped."""

import textwrap

SCRIPT = textwrap.dedent("""
    import threading, time
    from oxbel.io.sink.plcwire import PlcwireSink
    from oxbel.io.trigger.coilwatch import CoilwatchTrigger
    from oxbel.io.trigger.interval import IntervalTrigger
    from oxbel.io.trigger.software import SoftwareTrigger
    from oxbel.schemas.common import InspectionResult, Verdict

    class SteadyCoil(CoilwatchTrigger):
        def _read_bit(self):
            return False

    class SlowClient:
        def connect(self):
            time.sleep(0.005)
            return True

        def write_register(self, *args, **kwargs):
            time.sleep(0.005)

        def close(self):
            pass

    def forever(trigger):
        while True:
            trigger.wait_for_trigger()

    def fire_now_and_then(trigger):
        while True:
            trigger.fire({"n": 1})
            time.sleep(0.005)

    def send_forever(sink):
        result = InspectionResult(score=0.5, verdict=Verdict.OK, threshold=0.5, module="m")
        while True:
            sink.send(result, {"product_id": "p"})

    for _ in range(3):
        threading.Thread(target=forever, args=(IntervalTrigger({"interval_ms": 5}),), daemon=True).start()
        software = SoftwareTrigger()
        threading.Thread(target=forever, args=(software,), daemon=True).start()
        threading.Thread(target=fire_now_and_then, args=(software,), daemon=True).start()
        threading.Thread(target=forever, args=(SteadyCoil({"poll_ms": 5}),), daemon=True).start()
        sink = PlcwireSink()
        sink._client, sink._connected = SlowClient(), True
        threading.Thread(target=send_forever, args=(sink,), daemon=True).start()
    time.sleep(0.1)
    print("exiting")
""")


def test_process_exits_cleanly_with_daemon_threads_waiting(exits_cleanly):
    exits_cleanly(SCRIPT)
