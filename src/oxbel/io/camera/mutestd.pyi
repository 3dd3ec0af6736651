import re
from types import TracebackType
from typing import Optional

BENIGN: re.Pattern[str]

class _ChatterGuard:
    def __enter__(self) -> None: ...
    def __exit__(self, type: Optional[type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> bool: ...

def quiet_gentl_chatter() -> _ChatterGuard: ...
