import argparse
from typing import Any

GUIDE: str

def add_parser(sub: Any) -> None: ...
def cmd_duduz(_args: argparse.Namespace) -> int: ...
