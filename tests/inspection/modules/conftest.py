import os
import subprocess
import sys
from pathlib import Path

import pytest


@pytest.fixture
def require_engine():
    """Skips a test whose engine is missing on a developer PC; under CI a missing engine is a failure."""

    def require(present, name):
        if present:
            return
        if os.environ.get("CI") == "true":
            pytest.fail(f"{name} is missing on CI: install it (scripts/bootstrap.sh)")
        pytest.skip(f"{name} is not installed")

    return require


@pytest.fixture
def child():
    """Runs Python code in a fresh interpreter (an extension module is not
    imported twice) and returns its stdout; extra folders go first on sys.path."""
    import oxbel

    src = str(Path(oxbel.__file__).resolve().parents[1])

    def run(code, *paths, env=None):
        full_env = dict(os.environ, **(env or {}))
        full_env["PYTHONPATH"] = os.pathsep.join([*map(str, paths), src])
        done = subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr[-3000:]
        return done.stdout.strip()

    return run
