"""The values a command-line option takes, as argparse types: every command group uses them (the main
command line, `oxbel io`, `oxbel product`), so they sit below all of them.

A value an option cannot use is a usage error naming what was expected, before anything connects or writes.
"""

from __future__ import annotations

import argparse
import math


def whole_number(low: int, high: int):
    """An argparse type: a whole number from low to high, else a usage error naming the range."""

    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or not low <= value <= high:
            raise argparse.ArgumentTypeError(f"expected a whole number from {low} to {high}, got {text!r}")
        return value

    convert.__name__ = f"whole number from {low} to {high}"
    return convert


def number_list(low: int, high: int):
    """An argparse type: comma-separated whole numbers from low to high; the text itself is kept."""
    one = whole_number(low, high)

    def convert(text: str) -> str:
        for item in text.split(","):
            if item.strip():
                try:
                    one(item)
                except argparse.ArgumentTypeError as exc:
                    raise argparse.ArgumentTypeError(f"{exc} (comma-separated list)") from None
        return text

    return convert


def positive_seconds(text: str) -> float:
    """An argparse type: a finite number of seconds above 0."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"expected a number of seconds above 0, got {text!r}")
    return value


def given_name(text: str) -> str:
    """An argparse type: any text but an empty one."""
    if not text.strip():
        raise argparse.ArgumentTypeError("must not be empty")
    return text
