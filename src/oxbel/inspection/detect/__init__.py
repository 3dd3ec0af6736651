"""Object detection shared by the detection inspections."""

from .boxseer import Detection

__all__ = ["Detection"]
