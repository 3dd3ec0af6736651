"""Start time of the command line: `oxbel io --help` and `oxbel help` as
child processes against a bare interpreter that imports argparse, in the
same run (one warm-up each, then the median of the repeats).

Prints the medians and the difference in ms; the target is +150 ms at most.
Each command's output is checked against the texts it must print, so a
fast but broken start does not pass for a result.

    python bench/bench_cli.py            # 21 repeats
    python bench/bench_cli.py --quick    # 5 repeats, a few seconds
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import oxbel
from oxbel import recipebook

OXBEL = str(Path(sys.executable).with_name("oxbel"))
ENV = dict(os.environ, PYTHONPATH=str(Path(oxbel.__file__).resolve().parents[1]))
ENV.pop("OXBEL_LANG", None)

RUNS = {
    "python -c 'import argparse'": [sys.executable, "-c", "import argparse"],
    "oxbel io --help": [OXBEL, "io", "--help"],
    "oxbel help": [OXBEL, "help"],
    "oxbel help -ko": [OXBEL, "help", "-ko"],
}


def run(argv: list) -> tuple:
    start = time.perf_counter()
    done = subprocess.run(argv, env=ENV, capture_output=True, text=True)
    return time.perf_counter() - start, done


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    repeats = 5 if parser.parse_args().quick else 21

    medians = {}
    for name, argv in RUNS.items():
        run(argv)  # warm-up: page cache, .pyc files
        times = []
        for _ in range(repeats):
            seconds, done = run(argv)
            assert done.returncode == 0, (name, done.stderr)
            times.append(seconds)
        medians[name] = statistics.median(times)
        if name == "oxbel io --help":
            assert "fake-plc" in done.stdout and "test cameras, triggers" not in done.stdout
        if name == "oxbel help":
            assert done.stdout.endswith(recipebook.GUIDE + "\n")

    base = medians["python -c 'import argparse'"]
    for name, seconds in medians.items():
        extra = "" if seconds is base else f"   {1000 * (seconds - base):+7.1f} ms"
        print(f"{name:32s} {1000 * seconds:7.1f} ms{extra}")


if __name__ == "__main__":
    main()
