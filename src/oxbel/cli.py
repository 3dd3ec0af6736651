"""The oxbel command line."""

from __future__ import annotations

import argparse
import sys

import oxbel


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="oxbel",
        description="Inspection server for production lines: triggers, cameras, inspection modules, PLC results.",
    )
    parser.add_argument("--version", action="version", version=f"oxbel {oxbel.__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.add_parser("help", help="show this help")
    return parser


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(sys.argv[1:] if argv is None else argv)
    if args.command in (None, "help"):
        parser.print_help()
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
