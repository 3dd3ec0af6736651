"""A PLC of its own process, for tests that freeze it (SIGSTOP) or restart it: pyModbusTCP's server on a
loopback port, which writes down every record it gets.

Run as `python plc_process.py RECORDS PORT [--write-s S] [--seq REG ...] [--hold REG=VALUE ...] [--cyclic]
[--writes FILE] [--scan-ms MS]`. A record is complete when its sequence register is written (the sequence goes
last): then the block's four registers (sequence register - 2 .. + 1: verdict, score, sequence, product) are
appended to RECORDS as one JSON line. PORT 0 takes a free port; the port taken is printed as "ready PORT" once
the server listens.

--writes: every single-register write, as it is handled, is appended to FILE as one JSON line with its register,
value and time (`time.monotonic()`, which every process of the machine shares, and `time.time()`).

--scan-ms: the PLC's program, as docs/plc-registers.md tells it to read: every MS milliseconds it looks at the
first sequence register, and when that changed, reads the block's four registers in one read, over a Modbus
connection of its own; each such read is appended to RECORDS + ".scanned" as one JSON line, with when the look
before began (`polled`), when this one began (`began`) and when the block's read answered (`read`), on the
clock of --writes: a loaded machine holds the scan's thread back far longer than MS at times.

--cyclic: in place of pyModbusTCP's server (a thread per connection), one communication task that serves its
connections in turn, one request of each per cycle, the newest connection first, as a PLC's cycle may. Lines
on stdin steer it: "stall" stops the cycle (the PLC's program halted: connections are still accepted and
requests received, none is handled), "hold" stops serving the connections there are now (a communication task
stuck on one client: connections made later are served), "run" serves all again. While it holds a connection it
prints "waiting REG=VALUE" for each single-register write that arrives on it (read ahead, not handled), so a
test knows which writes the PLC holds.
"""

import argparse
import json
import select
import socket
import struct
import sys
import threading
import time

from pyModbusTCP.client import ModbusClient
from pyModbusTCP.server import DataHandler, ModbusServer


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("records")
    parser.add_argument("port", type=int)
    parser.add_argument("--write-s", type=float, default=0.0)
    parser.add_argument("--seq", type=int, action="append", default=[])
    parser.add_argument("--hold", action="append", default=[])
    parser.add_argument("--cyclic", action="store_true")
    parser.add_argument("--writes")
    parser.add_argument("--scan-ms", type=float)
    args = parser.parse_args()
    sequence_registers = set(args.seq or [102])
    out = open(args.records, "a", encoding="utf-8")
    writes = open(args.writes, "a", encoding="utf-8") if args.writes else None
    lock = threading.Lock()

    class Recording(DataHandler):
        def write_h_regs(self, address, words_l, srv_info):
            if writes is not None:
                with lock:
                    writes.write(json.dumps({"register": address, "value": words_l[0], "t": time.monotonic(),
                                             "wall": time.time()}) + "\n")
                    writes.flush()
            time.sleep(args.write_s)
            reply = super().write_h_regs(address, words_l, srv_info)
            if address in sequence_registers:
                verdict, score, seq, product = self.data_bank.get_holding_registers(address - 2, 4)
                with lock:
                    out.write(json.dumps({"block": address, "seq": seq, "verdict": verdict, "score": score,
                                          "product": product}) + "\n")
                    out.flush()
            return reply

    handler = Recording()
    for held in args.hold:
        register, value = (int(part) for part in held.split("="))
        handler.data_bank.set_holding_registers(register, [value])
    if args.cyclic:
        CyclicPlc(args.port, handler).serve()
        return
    server = ModbusServer("127.0.0.1", args.port, no_block=True, data_hdl=handler)
    server.start()
    port = server._service.server_address[1]
    if args.scan_ms:
        threading.Thread(target=scan, args=(port, min(sequence_registers), args.scan_ms / 1000,
                                            args.records + ".scanned"), daemon=True).start()
    print(f"ready {port}", flush=True)
    sys.stdin.read()  # ends with the test's end of the pipe


def scan(port: int, sequence_register: int, period_s: float, path: str) -> None:
    master = ModbusClient(host="127.0.0.1", port=port, auto_open=True, timeout=2)
    last, polled = None, None
    with open(path, "a", encoding="utf-8") as out:
        while True:
            began = time.monotonic()
            sequence = master.read_holding_registers(sequence_register, 1)
            if sequence and sequence[0] != last:
                block = master.read_holding_registers(sequence_register - 2, 4)
                if block:
                    last = block[2]
                    out.write(json.dumps({"verdict": block[0], "score": block[1], "seq": block[2],
                                          "product": block[3], "polled": polled, "began": began,
                                          "read": time.monotonic()}) + "\n")
                    out.flush()
            polled = began
            time.sleep(period_s)


class CyclicPlc:
    """Function 3 (read holding registers) and 6 (write single register) through `handler`; any other function
    is answered with exception 1 (illegal function)."""

    def __init__(self, port: int, handler: DataHandler):
        self.handler = handler
        self.listener = socket.create_server(("127.0.0.1", port))
        self.connections: list[socket.socket] = []  # oldest first
        self.stalled = False
        self.held: set[socket.socket] = set()  # the connections not served while the task is stuck on them
        self.reported: dict[socket.socket, int] = {}  # bytes read ahead and reported, per connection

    def serve(self) -> None:
        print(f"ready {self.listener.getsockname()[1]}", flush=True)
        while True:
            # Stalled, the requests stay unread, so their connections stay readable: they are looked at 50
            # times a second instead of waited on.
            served = [] if self.stalled else [one for one in self.connections if one not in self.held]
            waiting = self.stalled or self.held
            readable = select.select([sys.stdin, self.listener] + served, [], [], 0.02 if waiting else 1.0)[0]
            if sys.stdin in readable and not self.steer(sys.stdin.readline()):
                return  # the test's end of the pipe
            if self.listener in readable:
                self.connections.append(self.listener.accept()[0])
            for connection in self.connections:
                if self.stalled or connection in self.held:
                    self.report(connection)
            if self.stalled:
                continue
            for connection in [one for one in reversed(self.connections) if one in readable]:
                self.serve_one(connection)

    def steer(self, line: str) -> bool:
        if not line:
            return False
        self.stalled = line.strip() == "stall"
        self.held = set(self.connections) if line.strip() == "hold" else set()
        if not self.stalled and not self.held:
            self.reported.clear()
        return True

    def report(self, connection: socket.socket) -> None:
        try:
            ahead = connection.recv(4096, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except OSError:  # nothing yet, or reset by the client: its end comes once the cycle runs
            return
        start = self.reported.get(connection, 0)
        while len(ahead) >= start + 12:
            function, register, value = struct.unpack(">BHH", ahead[start + 7:start + 12])
            if function == 6:
                print(f"waiting {register}={value}", flush=True)
            start += 6 + struct.unpack(">H", ahead[start + 4:start + 6])[0]
        self.reported[connection] = start

    def serve_one(self, connection: socket.socket) -> None:
        try:
            header = connection.recv(7, socket.MSG_WAITALL)
        except OSError:  # reset by the client
            header = b""
        if len(header) < 7:
            self.connections.remove(connection)
            self.held.discard(connection)
            connection.close()
            return
        tid, _, length, unit = struct.unpack(">HHHB", header)
        pdu = connection.recv(length - 1, socket.MSG_WAITALL)
        reply = self.answer(pdu)
        try:
            connection.sendall(struct.pack(">HHHB", tid, 0, len(reply) + 1, unit) + reply)
        except OSError:  # the client is gone; its end of the connection comes with the next read
            pass

    def answer(self, pdu: bytes) -> bytes:
        function = pdu[0]
        if function == 3:
            address, count = struct.unpack(">HH", pdu[1:5])
            words = self.handler.read_h_regs(address, count, None).data
            return struct.pack(f">BB{count}H", 3, 2 * count, *words)
        if function == 6:
            address, value = struct.unpack(">HH", pdu[1:5])
            self.handler.write_h_regs(address, [value], None)
            return pdu[:5]
        return bytes([function | 0x80, 1])


if __name__ == "__main__":
    main()
