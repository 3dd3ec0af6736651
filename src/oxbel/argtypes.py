"""The values a command-line option takes, as argparse types: every command group uses them (the main
command line, `oxbel io`, `oxbel product`), so they sit below all of them.

A value an option cannot use is a usage error naming what was expected, before anything connects or writes.
"""

from __future__ import annotations

import argparse
import math
import urllib.parse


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


def host_and_port(text: str) -> tuple[str, str] | None:
    """The host and the port of a host typed with its port in it ("192.168.0.10:502"), or None for a host
    alone. IPv6 addresses keep their colons: only one colon, or one after a closing bracket, is a port."""
    if text.count(":") != 1 and "]:" not in text:
        return None
    host, _, port = text.rpartition(":")
    return host.strip("[]"), port


def host_alone(text: str) -> str:
    """An argparse type: a host name or address without a port. Every command that takes --host takes the port
    with --port, which a port typed into the host would be added to a second time ("192.168.0.10:502:502")."""
    split = host_and_port(text)
    if split is None:
        return text
    host, port = split
    example = f", as in --host {host} --port {port}" if port.isdecimal() else ""
    raise argparse.ArgumentTypeError(f"{text!r} has a port in it: give the host alone and the port with --port{example}")


def server_url(text: str) -> str:
    """An argparse type: a server's base address with its scheme and host (http://192.168.0.5:8000). Without the
    scheme, urllib takes "127.0.0.1:8000" for a URL of the scheme "127.0.0.1"."""
    try:
        parts = urllib.parse.urlsplit(text)
    except ValueError:  # an unclosed IPv6 bracket
        parts = None
    if parts and parts.scheme and parts.netloc:
        return text
    example = f"http://{text.strip()}" if "://" not in text and text.strip() else "http://127.0.0.1:8000"
    raise argparse.ArgumentTypeError(f"{text!r} is not a server's address: give it with its scheme and host, "
                                     f"as in {example}")
