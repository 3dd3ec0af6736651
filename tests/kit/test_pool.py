"""The kit's worker pool, through the modules that use it: one set of workers
per process, whatever the modules and the concurrent callers."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="counts threads through /proc")
def test_modules_and_concurrent_callers_share_one_set_of_workers():
    # In a fresh interpreter: no other test's threads to count.
    script = textwrap.dedent("""
        import os, threading, time
        import numpy as np
        from oxbel.inspection.modules.patchcore import _knn, backbone, coreset

        def threads():
            return len(os.listdir("/proc/self/task"))

        before = threads()
        cpus = coreset._threads()
        assert _knn._threads() == backbone._threads() == cpus
        x = np.random.default_rng(0).standard_normal((20000, 64), dtype=np.float32)
        q = np.random.default_rng(1).standard_normal((512, 64), dtype=np.float32)

        def work():
            for _ in range(3):
                coreset.greedy_coreset(x, max_size=20)
                _knn.nearest(q, x)

        callers = [threading.Thread(target=work) for _ in range(4)]
        for t in callers:
            t.start()
        for t in callers:
            t.join()
        coreset._threads(2)
        assert _knn._threads() == 2     # one cap for the process
        # A joined Python thread may still be leaving the kernel's list for a moment.
        for _ in range(100):
            if threads() - before <= cpus - 1:
                break
            time.sleep(0.02)
        print(threads() - before, cpus)
    """)
    import oxbel

    env = dict(os.environ, PYTHONPATH=str(Path(oxbel.__file__).resolve().parents[1]))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    added, cpus = map(int, done.stdout.split())
    assert added <= cpus - 1 and (added > 0 or cpus == 1)
