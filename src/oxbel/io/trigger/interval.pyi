from typing import Any, Mapping, Optional

from oxbel.io.trigger.base import TriggerSource
from oxbel.schemas.common import TriggerEvent

class IntervalTrigger(TriggerSource):
    def __init__(self, params: Optional[Mapping[str, Any]] = None) -> None: ...
    def wait_for_trigger(self) -> Optional[TriggerEvent]: ...
