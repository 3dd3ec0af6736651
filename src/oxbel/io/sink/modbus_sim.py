"""A fake PLC: pymodbus's own Modbus TCP server with one unit, for a bench
without a PLC and for the tests of the PLC parts.

It serves in a background thread with an event loop of its own, holds the
coils, discrete inputs and registers 0..4095 (all zero at start) and answers
only its own unit id: a request for another unit is refused with the
library's "no such unit" reply, as a gateway would. The data store is built
through ``oxbel.io.plcshim``, so both pymodbus API generations work.

    plc = ModbusServerSim(host="127.0.0.1", port=5020, unit_id=1).start()
    plc.get_register(100); plc.set_coil(0, True); plc.stop()

A restarted fake PLC starts with cleared memory.
"""

from __future__ import annotations

import asyncio
import threading

ADDRESSES = 4096
# How long a call waits for the server's own thread. It starts in a tenth of a second; a machine whose cores
# are taken by other work has been seen to need more than ten.
_START_TIMEOUT_S = 30.0


class _OneUnit:
    """The server's table of units, narrowed to one unit id."""

    def __init__(self, inner, unit_id: int, missing: type[Exception]):
        self._inner = inner
        self._unit = unit_id
        self._missing = missing

    def __getattr__(self, name):
        return getattr(self._inner, name)

    def _check(self, unit_id) -> None:
        if unit_id != self._unit:
            raise self._missing(f"unit {unit_id} is not served (this fake PLC is unit {self._unit})")

    # Older servers look a unit up by index, newer ones pass its id along.
    def __getitem__(self, unit_id):
        self._check(unit_id)
        return self._inner[unit_id]

    def __contains__(self, unit_id) -> bool:
        return unit_id == self._unit

    def slaves(self) -> list:
        return [self._unit]

    def device_ids(self) -> list:
        return [self._unit]

    async def async_getValues(self, device_id, *args, **kwargs):
        self._check(device_id)
        return await self._inner.async_getValues(device_id, *args, **kwargs)

    async def async_setValues(self, device_id, *args, **kwargs):
        self._check(device_id)
        return await self._inner.async_setValues(device_id, *args, **kwargs)


class ModbusServerSim:
    """One fake PLC on host:port serving unit `unit_id`."""

    def __init__(self, host: str = "127.0.0.1", port: int = 5020, unit_id: int = 1):
        self.host = str(host)
        self.port = int(port)
        self.unit_id = int(unit_id)
        self._store = None
        self._server = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None

    def __repr__(self) -> str:
        state = "serving" if self.is_running else "stopped"
        return f"ModbusServerSim({self.host}:{self.port}, unit {self.unit_id}, {state})"

    @property
    def is_running(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    # ------------------------------------------------------------ serving

    def start(self) -> "ModbusServerSim":
        """Serve in the background; returns self once the port is listening."""
        if self.is_running:
            raise RuntimeError(f"ModbusServerSim: already serving on {self.host}:{self.port}")
        try:
            from pymodbus.datastore import ModbusSequentialDataBlock
            from pymodbus.server import ModbusTcpServer  # noqa: F401 - fail here, not in the thread
        except ImportError as exc:
            raise RuntimeError(f"ModbusServerSim: pymodbus is not installed ({exc}) - pip install pymodbus") from exc
        from oxbel.io import plcshim

        # Block address 1 is protocol address 0 on every generation.
        def block(value):
            return ModbusSequentialDataBlock(1, [value] * ADDRESSES)

        store = plcshim.device_context(di=block(False), co=block(False), ir=block(0), hr=block(0))
        context = plcshim.server_context(store)

        ready = threading.Event()
        outcome: dict = {}
        loop = asyncio.new_event_loop()
        thread = threading.Thread(target=self._serve, args=(loop, context, ready, outcome),
                                  name=f"fake-plc-{self.port}", daemon=True)
        thread.start()
        if not ready.wait(_START_TIMEOUT_S):
            # Never leave a server behind that nobody can stop.
            loop.call_soon_threadsafe(loop.stop)
            thread.join(_START_TIMEOUT_S)
            raise RuntimeError(f"ModbusServerSim: {self.host}:{self.port} did not start within {_START_TIMEOUT_S:g} s")
        if "error" in outcome:
            thread.join()
            raise RuntimeError(f"ModbusServerSim: cannot serve on {self.host}:{self.port}: {outcome['error']}")
        self._store, self._server, self._loop, self._thread = store, outcome["server"], loop, thread
        return self

    def _serve(self, loop, context, ready, outcome) -> None:
        asyncio.set_event_loop(loop)
        try:
            try:
                outcome["server"] = loop.run_until_complete(self._listen(context))
            except Exception as exc:  # noqa: BLE001 - reported by start()
                outcome["error"] = exc
                return
            finally:
                ready.set()
            loop.run_forever()
        finally:
            pending = [task for task in asyncio.all_tasks(loop) if not task.done()]
            for task in pending:
                task.cancel()
            if pending:
                loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            loop.close()

    async def _listen(self, context):
        from pymodbus import exceptions
        from pymodbus.server import ModbusTcpServer

        server = ModbusTcpServer(context, address=(self.host, self.port))
        # listen() logs and swallows the bind error; keep it for the message.
        failures: list = []
        create = getattr(server, "call_create", None)
        if create is not None:
            async def create_and_keep_failure():
                try:
                    return await create()
                except OSError as exc:
                    failures.append(exc)
                    raise
            server.call_create = create_and_keep_failure
        if not await server.listen():
            raise failures[0] if failures else OSError("the Modbus server did not start listening")
        if self.port == 0:
            # The system chose the port: the one to tell clients is the one it chose.
            self.port = server.transport.sockets[0].getsockname()[1]
        missing = getattr(exceptions, "NoSuchIdException", None) or exceptions.NoSuchSlaveException
        server.context = _OneUnit(server.context, self.unit_id, missing)
        return server

    def stop(self) -> None:
        """Stop serving; the port and every client connection are closed on return."""
        loop, thread, server = self._loop, self._thread, self._server
        if loop is None or thread is None:
            return
        self._loop = self._thread = self._server = None
        if thread.is_alive():
            future = asyncio.run_coroutine_threadsafe(self._shutdown(server), loop)
            try:
                future.result(_START_TIMEOUT_S)
            finally:
                loop.call_soon_threadsafe(loop.stop)
                thread.join(_START_TIMEOUT_S)

    @staticmethod
    async def _shutdown(server) -> None:
        await server.shutdown()
        # Closed transports drop their sockets on the next turns of the loop.
        for _ in range(3):
            await asyncio.sleep(0)

    # ------------------------------------------------------------ memory

    def get_register(self, address: int) -> int:
        return int(self._read(3, address))

    def get_coil(self, address: int) -> bool:
        return bool(self._read(1, address))

    def set_coil(self, address: int, value: bool) -> None:
        self._write(5, address, bool(value))

    def set_register(self, address: int, value: int) -> None:
        self._write(6, address, int(value) & 0xFFFF)

    def _address(self, address) -> int:
        address = int(address)
        if not 0 <= address < ADDRESSES:
            raise ValueError(f"ModbusServerSim: address {address} is outside 0..{ADDRESSES - 1}")
        if self._store is None:
            raise RuntimeError("ModbusServerSim: not started - call start() first")
        return address

    def _read(self, function_code: int, address):
        address = self._address(address)
        if hasattr(self._store, "getValues"):
            # Older generations serve straight from this store.
            return self._store.getValues(function_code, address, 1)[0]
        return self._on_loop(self._server.context.async_getValues(self.unit_id, function_code, address, 1))[0]

    def _write(self, function_code: int, address, value) -> None:
        address = self._address(address)
        if hasattr(self._store, "setValues"):
            self._store.setValues(function_code, address, [value])
            return
        self._on_loop(self._server.context.async_setValues(self.unit_id, function_code, address, [value]))

    def _on_loop(self, coroutine):
        loop = self._loop
        if loop is None:
            coroutine.close()
            raise RuntimeError("ModbusServerSim: not serving - the memory of this pymodbus lives in the server")
        return asyncio.run_coroutine_threadsafe(coroutine, loop).result(_START_TIMEOUT_S)
