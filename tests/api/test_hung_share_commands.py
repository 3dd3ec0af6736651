"""The commands a technician types on a line PC whose folder is on a share that stops answering (hung) or whose
server went away for good (gone): each ends, says which folder, and exits with a failure. They run as the real
`oxbel` in the mount namespace of a real `oxbel serve`, where the share hangs."""

import subprocess

import pytest

from .conftest import oxbel_start
from .test_hung_share import folder_line

# Far above the 3 s a command waits for a folder and what a loaded machine takes to start one; a command that
# waits on the share never ends at all.
ENDS_S = 60


@pytest.mark.parametrize("command, share, said", [
    ("doctor", "hung", "did not answer within 3 s"),
    ("models status", "hung", "did not answer within 3 s"),
    ("io capture --driver hotdir --path {share}", "hung", "did not answer within 3 s"),
    ("doctor", "gone", "cannot be reached (Transport endpoint is not connected)"),
    ("models status", "gone", "cannot be reached (Transport endpoint is not connected)"),
    ("io capture --driver hotdir --path {share}", "gone", "cannot be reached (Transport endpoint is not connected)"),
])
def test_a_command_on_a_folder_whose_share_hangs_or_is_gone_ends_naming_it(tmp_path, shares, command, share, said):
    folder = tmp_path / "share"
    shares.serve(folder_line(tmp_path))
    shares.hang(folder)
    if share == "gone":
        shares.gone(folder)
    shot = tmp_path / "shot.jpg"
    args = command.format(share=folder).split() + (["-o", str(shot)] if command.startswith("io") else [])
    child = oxbel_start(*args, prefix=shares.enter(), OXBEL_WEIGHTS_DIR=str(folder))
    try:
        out, err = child.communicate(timeout=ENDS_S)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"oxbel {command} had not ended after {ENDS_S} s; it said: {out[-2000:]}{err[-2000:]}")
    assert child.returncode == 1, (out, err)
    # The doctor's report goes to stdout, a command's failure to stderr.
    said_of_it = [line for line in (out + err).splitlines()
                  if line.startswith("[!!] ") and str(folder) in line and said in line]
    assert said_of_it, (out, err)
    assert command != "doctor" or "where things are:" in out, out  # the rest of its report is still said
    assert "Errno" not in out + err and "Traceback" not in out + err, (out, err)
    assert not shot.exists()
