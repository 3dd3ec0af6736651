"""The commands a technician types on a line PC whose folder is on a share that stops answering (hung) or whose
server went away for good (gone): each ends, says which folder, and exits with a failure. They run as the real
`oxbel` in the mount namespace of a real `oxbel serve`, where the share hangs."""

import signal
import subprocess
import time

import pytest

from .conftest import oxbel_start, wait_for
from .test_hung_share import folder_line, new_product, waiting_on_a_share
from .test_watch_folder import teach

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
    out, err = ended(child, command)
    assert child.returncode == 1, (out, err)
    # The doctor's report goes to stdout, a command's failure to stderr.
    said_of_it = [line for line in (out + err).splitlines()
                  if line.startswith("[!!] ") and str(folder) in line and said in line]
    assert said_of_it, (out, err)
    assert command != "doctor" or "where things are:" in out, out  # the rest of its report is still said
    assert "Errno" not in out + err and "Traceback" not in out + err, (out, err)
    assert not shot.exists()


def ended(child: subprocess.Popen, command: str, within: float = ENDS_S) -> tuple[str, str]:
    """What the command said, once it has ended within `within` seconds."""
    try:
        return child.communicate(timeout=within)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"oxbel {command} had not ended after {within} s; it said: {out[-2000:]}{err[-2000:]}")


@pytest.mark.parametrize("command, hung, share, said", [
    ("product export p1 -o {tmp}/p1.zip", "art/products", "hung", "did not answer within 3 s"),
    ("product export p1 -o {tmp}/share/p1.zip", "share", "hung", "did not answer within 3 s"),
    ("product import {tmp}/p1.zip --as p2", "art/products", "hung", "did not answer within 3 s"),
    ("product import {tmp}/share/p1.zip", "share", "hung", "did not answer within 3 s"),
    ("models purge", "share", "hung", "did not answer within 3 s"),  # the weights cache
    ("models import {tmp}/share", "share", "hung", "did not answer within 3 s"),
    ("product export p1 -o {tmp}/p1.zip", "art/products", "gone", "cannot be reached (Transport endpoint"),
    ("product import {tmp}/p1.zip --as p2", "art/products", "gone", "cannot be reached (Transport endpoint"),
])
def test_a_product_or_models_command_whose_folder_hangs_or_is_gone_ends_naming_it(tmp_path, shares, command, hung,
                                                                                  share, said):
    site = folder_line(tmp_path)
    server = shares.serve(site)
    new_product(server, "p1")
    code, package = server.request("GET", "/api/products/p1/export")
    assert code == 200, package
    (tmp_path / "p1.zip").write_bytes(package)
    shares.hang(tmp_path / hung)
    if share == "gone":
        shares.gone(tmp_path / hung)
    child = oxbel_start(*command.format(tmp=tmp_path).split(), prefix=shares.enter(), OXBEL_CONFIG=str(site),
                        OXBEL_CACHE_DIR=str(tmp_path / "share"))
    out, err = ended(child, command)
    assert child.returncode == 1, (out, err)
    assert any(line.startswith("[!!] ") and str(tmp_path / hung) in line and said in line
               for line in err.splitlines()), (out, err)
    assert "Errno" not in out + err and "Traceback" not in out + err, (out, err)


# A Ctrl+C ends a command within WIND_DOWN_S (1.5 s) and what a loaded machine takes to schedule its exit.
INTERRUPTED_S = 3


@pytest.mark.parametrize("command, hung", [
    ("product export", "art/products"),  # while it asks its folders
    ("product export", "art/products/p1/models/duduz"),  # a folder it meets only as it packs: in the kernel
    ("doctor", "settings"),  # its site.yaml, which it reads before it asks anything
])
def test_a_ctrl_c_ends_a_command_that_waits_on_a_share(tmp_path, shares, command, hung):
    site = folder_line(tmp_path)
    teach(shares.serve(site))
    (tmp_path / "settings").mkdir()
    (tmp_path / "settings" / "site.yaml").write_bytes(site.read_bytes())
    shares.hang(tmp_path / hung)
    args = ["product", "export", "p1", "-o", str(tmp_path / "p1.zip")] if command == "product export" else ["doctor"]
    child = oxbel_start(*args, prefix=shares.enter(), OXBEL_CONFIG=str(tmp_path / "settings" / "site.yaml"))
    wait_for(lambda: waiting_on_a_share(child), f"{command} to wait on the share")
    child.send_signal(signal.SIGINT)
    began = time.monotonic()
    out, err = ended(child, command)
    assert time.monotonic() - began < INTERRUPTED_S
    assert (child.returncode, err) == (130, f"[--] {command}: interrupted (Ctrl+C)\n"), out
    assert not (tmp_path / "p1.zip").exists()


@pytest.mark.parametrize("command, hung, share", [
    ("io capture", "share", "hung"),  # -o into the share
    ("io capture", "share", "gone"),
    ("doctor", "art", "hung"),  # the artifacts folder site.yaml names
    ("doctor", "art", "gone"),
    ("doctor, the artifacts folder set by OXBEL_ARTIFACTS_DIR", "share", "hung"),  # site.yaml names none
    ("doctor, the artifacts folder set by OXBEL_ARTIFACTS_DIR", "share", "gone"),
    ("models cache", "share", "hung"),  # OXBEL_CACHE_DIR
    ("models cache", "share", "gone"),
])
def test_a_command_whose_output_artifacts_or_cache_folder_hangs_or_is_gone_ends_naming_it(tmp_path, shares, command,
                                                                                          hung, share):
    site = folder_line(tmp_path)
    shares.serve(site)
    shares.hang(tmp_path / hung)
    if share == "gone":
        shares.gone(tmp_path / hung)
    shot = tmp_path / hung / "shot.jpg"
    args = {"io capture": ["io", "capture", "--driver", "file", "--path", str(tmp_path / "line"), "-o", str(shot)],
            "models cache": ["models", "cache"]}.get(command, ["doctor"])
    moved = {"OXBEL_CACHE_DIR": str(tmp_path / hung)} if command == "models cache" else {}
    if command.startswith("doctor, "):
        site = tmp_path / "bare.yaml"
        site.write_text("io: {}\n", encoding="utf-8")
        moved = {"OXBEL_ARTIFACTS_DIR": str(tmp_path / hung / "art")}
    child = oxbel_start(*args, prefix=shares.enter(), OXBEL_CONFIG=str(site), **moved)
    out, err = ended(child, command)
    assert child.returncode == 1, (out, err)
    said = "did not answer within 3 s" if share == "hung" else "cannot be reached (Transport endpoint is not connected)"
    assert any(line.startswith("[!!] ") and str(tmp_path / hung) in line and said in line
               for line in (out + err).splitlines()), (out, err)
    assert "Errno" not in out + err and "Traceback" not in out + err, (out, err)


def test_a_ctrl_c_ends_a_capture_whose_picture_waits_on_a_share(tmp_path, shares):
    site = folder_line(tmp_path)
    server = shares.serve(site)
    share = tmp_path / "share"
    share.mkdir()
    # The file it writes is linked onto the share: its folder answers the command's check, and the write waits
    # in the kernel, as where the share stops answering just after that check.
    (share / "shot.jpg").write_bytes(b"")
    (tmp_path / "shot.jpg").symlink_to(share / "shot.jpg")
    shares.hang(share)
    child = oxbel_start("io", "capture", "--driver", "file", "--path", str(tmp_path / "line"), "-o",
                        str(tmp_path / "shot.jpg"), prefix=shares.enter())
    wait_for(lambda: waiting_on_a_share(child), "the capture to wait on the share")
    child.send_signal(signal.SIGINT)
    began = time.monotonic()
    out, err = ended(child, "io capture")
    assert time.monotonic() - began < INTERRUPTED_S
    assert (child.returncode, err) == (130, "[--] io capture: interrupted (Ctrl+C)\n"), out
    assert server.request("GET", "/api/health")[0] == 200
