import threading
from typing import Callable, Optional

def retry_with_backoff(action: Callable[[], object], max_retries: int = 5, backoff_s: float = 1.0,
                       stop_event: Optional[threading.Event] = None, label: str = "operation") -> bool: ...
