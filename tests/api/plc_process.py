"""A PLC of its own process, for tests that freeze it (SIGSTOP) or restart it: pyModbusTCP's server on a
loopback port, which writes down every record it gets.

Run as `python plc_process.py RECORDS PORT [--write-s S] [--seq REG ...] [--hold REG=VALUE ...]`. A record
is complete when its sequence register is written (the sequence goes last): then the block's four registers
(sequence register - 2 .. + 1: verdict, score, sequence, product) are appended to RECORDS as one JSON line.
PORT 0 takes a free port; the port taken is printed as "ready PORT" once the server listens.
"""

import argparse
import json
import sys
import threading
import time

from pyModbusTCP.server import DataHandler, ModbusServer


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("records")
    parser.add_argument("port", type=int)
    parser.add_argument("--write-s", type=float, default=0.0)
    parser.add_argument("--seq", type=int, action="append", default=[])
    parser.add_argument("--hold", action="append", default=[])
    args = parser.parse_args()
    sequence_registers = set(args.seq or [102])
    out = open(args.records, "a", encoding="utf-8")
    lock = threading.Lock()

    class Recording(DataHandler):
        def write_h_regs(self, address, words_l, srv_info):
            time.sleep(args.write_s)
            reply = super().write_h_regs(address, words_l, srv_info)
            if address in sequence_registers:
                verdict, score, seq, product = self.data_bank.get_holding_registers(address - 2, 4)
                with lock:
                    out.write(json.dumps({"block": address, "seq": seq, "verdict": verdict, "score": score,
                                          "product": product}) + "\n")
                    out.flush()
            return reply

    server = ModbusServer("127.0.0.1", args.port, no_block=True, data_hdl=Recording())
    for held in args.hold:
        register, value = (int(part) for part in held.split("="))
        server.data_bank.set_holding_registers(register, [value])
    server.start()
    print(f"ready {server._service.server_address[1]}", flush=True)
    sys.stdin.read()  # ends with the test's end of the pipe


if __name__ == "__main__":
    main()
