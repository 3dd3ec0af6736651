"""The guard swaps the process's descriptor 2, so every case runs in a child interpreter."""

import subprocess
import textwrap

import pytest

PRELUDE = """
import ctypes, io, os, sys
from oxbel.io.camera.mutestd import quiet_gentl_chatter
libc = ctypes.CDLL(None)
def native(data):
    libc.write(2, data, len(data))
"""


@pytest.fixture
def run_child(run_python, tmp_path):
    def run(body: str) -> subprocess.CompletedProcess:
        tmpdir = tmp_path / "tmp"
        tmpdir.mkdir(exist_ok=True)
        done = run_python(PRELUDE + textwrap.dedent(body), text=False, TMPDIR=str(tmpdir))
        # The capture is an anonymous file: nothing may be left behind, whatever the way out.
        assert list(tmpdir.iterdir()) == []
        return done

    return run


@pytest.mark.parametrize("writes, expected", [
    pytest.param(
        'os.write(2, b"first\\n"); native(b"GenTL producer does not implement DSGetNumFlows\\n"); '
        'sys.stderr.write("second\\n"); native(b"third\\n"); sys.stderr.write("unflushed")',
        # Text left in the stream's buffer is flushed into the capture when the block ends.
        b"first\nsecond\nthird\nunflushed\n",
        id="order"),
    pytest.param('os.write(2, b"one\\r\\ntwo\\r\\n")', b"one\ntwo\n", id="crlf"),
    pytest.param('os.write(2, b"bad \\xff\\xfe end\\n")', "bad \ufffd\ufffd end\n".encode(), id="not-utf8"),
    pytest.param('os.write(2, b"\\n   \\n\\t\\nkept\\n\\n")', b"kept\n", id="blank-lines"),
    pytest.param(
        'os.write(2, b"GenTL producer does not implement DSGetFlowInfo   \\n'
        ' GenTL producer does not implement DSGetFlowInfo\\n'
        'GenTL producer does not implement two words\\n'
        'GenTL producer does not implement DSGetNumBufferSegments\\n")',
        b" GenTL producer does not implement DSGetFlowInfo\nGenTL producer does not implement two words\n",
        id="chatter-variants"),
    pytest.param('pass', b"", id="nothing"),
    pytest.param('os.write(2, b"GenTL producer does not implement DSAnnounceCompositeBuffer\\n")', b"",
                 id="only-chatter"),
])
def test_kept_lines_come_back_exactly(writes, expected, run_child):
    done = run_child(f"""
        os.write(2, b"before\\n")
        with quiet_gentl_chatter() as value:
            {writes}
        print(repr(value))
        os.write(2, b"after\\n")
    """)
    assert (done.returncode, done.stdout) == (0, b"None\n"), done.stderr
    assert done.stderr == b"before\n" + expected + b"after\n"


@pytest.mark.parametrize("raised", ["KeyError('x')", "KeyboardInterrupt()", "SystemExit(3)"])
def test_a_raising_block_still_restores_and_writes_back(raised, run_child):
    # The producer's own error text is what a failed open needs to show.
    done = run_child(f"""
        try:
            with quiet_gentl_chatter():
                native(b"producer says why\\n")
                raise {raised}
        except BaseException as error:
            print(repr(error))
        os.write(2, b"after\\n")
    """)
    assert (done.returncode, done.stdout.decode()) == (0, f"{raised}\n")
    assert done.stderr == b"producer says why\nafter\n"


def test_a_failing_write_back_never_replaces_the_blocks_error(run_child):
    done = run_child("""
        class Broken(io.TextIOWrapper):
            def write(self, text):
                raise OSError("stream gone")
        real = sys.stderr
        try:
            with quiet_gentl_chatter():
                sys.stderr = Broken(open(2, "wb", closefd=False))
                os.write(2, b"lost\\n")
                raise KeyError("block")
        except KeyError as error:
            print(repr(error))
        sys.stderr = real
        try:
            with quiet_gentl_chatter():
                sys.stderr = Broken(open(2, "wb", closefd=False))
                os.write(2, b"lost\\n")
        except OSError as error:
            print(repr(error))
        os.write(2, b"fd restored\\n")
    """)
    assert done.stdout == b"KeyError('block')\nOSError('stream gone')\n", done.stderr
    assert done.stderr == b"fd restored\n"


def test_nested_guards_filter_the_inner_write_back_again(run_child):
    done = run_child("""
        with quiet_gentl_chatter():
            os.write(2, b"outer 1\\n")
            with quiet_gentl_chatter():
                os.write(2, b"inner\\nGenTL producer does not implement DSGetNumFlows\\n")
            os.write(2, b"outer 2\\n")
        os.write(2, b"after\\n")
    """)
    assert done.stderr == b"outer 1\ninner\nouter 2\nafter\n"


@pytest.mark.parametrize("stream", ["None", "io.StringIO()", "closed"])
def test_without_a_descriptor_the_guard_does_nothing(stream, run_child):
    setup = ("closed = open(os.devnull, 'w'); closed.close(); sys.stderr = closed" if stream == "closed"
             else f"sys.stderr = {stream}")
    done = run_child(f"""
        {setup}
        with quiet_gentl_chatter() as value:
            os.write(2, b"GenTL producer does not implement DSGetNumFlows\\n")
        print("ran", value)
    """)
    assert (done.returncode, done.stdout) == (0, b"ran None\n")
    assert done.stderr == b"GenTL producer does not implement DSGetNumFlows\n"


def test_guards_of_two_threads_do_not_interleave(run_child):
    done = run_child("""
        import threading, time
        def work(tag):
            for _ in range(20):
                with quiet_gentl_chatter():
                    os.write(2, tag + b" a\\n")
                    time.sleep(0.001)
                    os.write(2, tag + b" b\\n")
        threads = [threading.Thread(target=work, args=(t,)) for t in (b"x", b"y")]
        for t in threads: t.start()
        for t in threads: t.join()
    """)
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 80
    # Each guard's pair comes back together: no guard restored another's descriptor.
    assert all(lines[i].split()[0] == lines[i + 1].split()[0] for i in range(0, 80, 2)), lines


def test_consumer_error_logged_inside_the_guard_comes_back(run_child, tmp_path):
    not_a_producer = tmp_path / "x.cti"
    not_a_producer.write_bytes(b"not a shared library")
    done = run_child(f"""
        from harvesters.core import Harvester
        h = Harvester()
        with quiet_gentl_chatter():
            try:
                h.add_file({str(not_a_producer)!r}, check_existence=True, check_validity=True)
            except OSError:
                pass
            print("inside", flush=True)
        h.reset()
    """)
    assert done.stdout == b"inside\n"
    assert b"ERROR" in done.stderr and str(not_a_producer).encode() in done.stderr, done.stderr

