"""Results per second into a fake PLC on loopback: the native Modbus result
sink against a plain-Python sink making the same pymodbus calls.

Both write the same four holding registers per result (verdict, scaled score,
sequence, product hash) through one connected client, so the ratio shows what
the sink adds over the library calls themselves.

    python bench/bench_plcwire.py [--quick] [--sends N] [--repeats R]
"""

from __future__ import annotations

import argparse
import logging
import multiprocessing
import statistics
import time
import zlib

from oxbel.io import plcshim
from oxbel.io.sink.modbus_sim import ModbusServerSim
from oxbel.io.sink.plcwire import PlcwireSink
from oxbel.schemas.common import InspectionResult, Verdict

CODES = {Verdict.OK: 1, Verdict.NG: 2, Verdict.ERROR: 3}


class PythonSink:
    """The reference: the same register map written with plain pymodbus calls."""

    def __init__(self, host, port, unit_id=1):
        from pymodbus.client import ModbusTcpClient

        self.client = ModbusTcpClient(host=host, port=port, timeout=1.0)
        self.unit_id = unit_id
        self.seq = 0

    def open(self):
        assert self.client.connect()

    def send(self, result, context):
        self.seq = (self.seq + 1) & 0xFFFF
        x = result.score * 1000.0
        if 65535.0 < x:
            x = 65535.0
        if not x > 0.0:
            x = 0.0
        product = zlib.crc32(str(context.get("product_id", "")).encode("utf-8")) & 0xFFFF
        writes = [(100, CODES.get(result.verdict, 3)), (101, int(x)), (103, product), (102, self.seq)]  # sequence last
        for register, value in writes:
            reply = self.client.write_register(register, value, **plcshim.unit(self.unit_id))
            if reply is not None and reply.isError():
                raise RuntimeError(f"write_register({register}) returned an error: {reply}")

    def close(self):
        self.client.close()


def serve(ports, stop) -> None:
    """The fake PLC in a process of its own, so it does not share the GIL with the sinks; it tells the port it
    bound once it listens."""
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    plc = ModbusServerSim(host="127.0.0.1", port=0, unit_id=1).start()
    ports.put(plc.port)
    stop.wait()
    plc.stop()


def read_registers(client, first: int, count: int) -> list:
    reply = client.read_holding_registers(first, count=count, **plcshim.unit(1))
    assert not reply.isError(), reply
    return list(reply.registers)


def run(sink, sends: int) -> float:
    results = [InspectionResult(score=(i % 997) / 1000.0, verdict=(Verdict.OK, Verdict.NG)[i % 2],
                                threshold=0.5, module="bench") for i in range(sends)]
    contexts = [{"product_id": f"P-{i:06d}"} for i in range(sends)]
    start = time.perf_counter()
    for result, context in zip(results, contexts):
        sink.send(result, context)
    return sends / (time.perf_counter() - start)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a few hundred sends, for CI")
    parser.add_argument("--sends", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=41)
    args = parser.parse_args()
    sends, repeats = (100, 5) if args.quick else (args.sends, args.repeats)
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)

    spawn = multiprocessing.get_context("spawn")
    stop, ports = spawn.Event(), spawn.Queue()
    child = spawn.Process(target=serve, args=(ports, stop), daemon=True)
    child.start()
    try:
        port = ports.get(timeout=120)
        native = PlcwireSink({"host": "127.0.0.1", "port": port})
        python = PythonSink("127.0.0.1", port)
        python.open()
        native.open()

        # Same registers for the same result, written by either sink.
        check = InspectionResult(score=0.4321, verdict=Verdict.NG, threshold=0.5, module="bench")
        written = []
        for sink in (native, python):
            sink.send(check, {"product_id": "same"})
            registers = read_registers(python.client, 100, 4)
            written.append(registers[:2] + registers[3:])
        assert written[0] == written[1] == [2, 432, zlib.crc32(b"same") & 0xFFFF], written

        run(native, sends)  # warm-up
        run(python, sends)
        native_rates, python_rates = [], []
        for i in range(repeats):  # interleaved, each first in turn, so drift hits both alike
            pair = [(native, native_rates), (python, python_rates)]
            for sink, rates in pair if i % 2 == 0 else pair[::-1]:
                rates.append(run(sink, sends))
        native.close()
        python.close()
    finally:
        stop.set()
        child.join(10)

    n, p = statistics.median(native_rates), statistics.median(python_rates)
    # Each repeat's pair ran back to back: their ratio cancels the drift of the machine.
    paired = statistics.median(a / b for a, b in zip(native_rates, python_rates))
    print(f"sends of 4 registers, {sends} per repeat, median of {repeats}")
    print(f"  native PlcwireSink  {n:9.0f} results/s")
    print(f"  plain pymodbus      {p:9.0f} results/s")
    print(f"  ratio native/python {paired:9.3f}  (median of paired repeats; target >= 0.95)")


if __name__ == "__main__":
    main()
