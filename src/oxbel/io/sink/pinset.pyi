from typing import Any, Mapping

from oxbel.io.sink.base import ResultSink

class PinsetSink(ResultSink):
    def send(self, result: Any, context: Mapping[str, Any]) -> None: ...
    def _set_pin(self, pin: int, state: bool) -> None: ...
