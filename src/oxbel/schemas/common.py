"""Records shared by the engine, the inspectors, the triggers and the sinks."""

from __future__ import annotations

import enum
import time
from dataclasses import dataclass, field
from typing import Any


class Verdict(str, enum.Enum):
    OK = "OK"
    NG = "NG"
    ERROR = "ERROR"


class RuntimeState(str, enum.Enum):
    IDLE = "IDLE"
    RUNNING = "RUNNING"
    TEACHING = "TEACHING"
    ERROR = "ERROR"
    RECOVERING = "RECOVERING"


@dataclass
class ModelState:
    """What teaching one module for one product yields."""

    product_id: str = "unknown"
    module: str = ""
    threshold: float = 0.0
    params: dict = field(default_factory=dict)
    arrays: dict = field(default_factory=dict)


@dataclass
class InspectionResult:
    score: float
    verdict: Verdict
    threshold: float
    module: str
    details: dict = field(default_factory=dict)
    overlay: str | None = None
    frame_id: Any = None
    inspected_at: float = field(default_factory=time.time)
    elapsed_ms: float = 0.0
    roi: dict | None = None

    @classmethod
    def error(cls, module: str, message: str) -> "InspectionResult":
        """The result of a module that could not inspect; the message is in details["error"]."""
        return cls(score=0.0, verdict=Verdict.ERROR, threshold=0.0, module=module,
                   details={"error": message})

    @property
    def error_message(self) -> str | None:
        return self.details.get("error") if self.verdict == Verdict.ERROR else None


@dataclass
class TriggerEvent:
    metadata: dict | None = None
    fired_at: float = field(default_factory=time.time)
