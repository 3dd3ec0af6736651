import os
import subprocess

import pytest

from oxbel import cli, hangulpage, recipebook

from .conftest import OXBEL, child_env, oxbel_run


def test_help_prints_the_main_help_then_the_installation_check():
    done = oxbel_run("help")
    assert done.returncode == 0 and done.stderr == ""
    main_help, guide = done.stdout.split("\n\n" + recipebook.GUIDE)
    assert main_help.startswith("usage: oxbel")
    assert "Machine vision inspection for production lines" in main_help
    assert guide == "\n"


def test_help_in_korean():
    done = oxbel_run("help", "-hangul")
    assert done.returncode == 0
    assert "생산 라인을 위한 머신비전 검사" in done.stdout
    assert "이 도움말을 보고 끝낸다" in done.stdout
    assert done.stdout.endswith(hangulpage.RECIPEBOOK_GUIDE + "\n")


@pytest.mark.parametrize("args, guide", [
    (["serve", "help"], cli._SERVE_EXAMPLES),
    (["serve", "help", "-ko"], hangulpage.SERVE_EXAMPLES),
    (["--ko", "serve", "help"], hangulpage.SERVE_EXAMPLES),
])
def test_serve_help(args, guide):
    done = oxbel_run(*args)
    assert (done.returncode, done.stdout, done.stderr) == (0, guide + "\n", "")


@pytest.mark.parametrize("args", [
    ["--Ko", "help"], ["help", "-hangul=1"], ["--korean", "duduz"], ["serve", "other"], ["io", "nope"],
])
def test_refused_by_the_parser(args):
    done = oxbel_run(*args)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("usage: oxbel")


@pytest.mark.parametrize("flag, shown", [
    ("", "how much the console shows: critical, error, warning, info, debug or trace (default: info)"),
    ("-ko", "콘솔에 보이는 정도: critical, error, warning, info, debug, trace (기본값: info)"),
])
def test_every_serve_option_is_explained(flag, shown):
    done = oxbel_run("serve", "--help", *filter(None, [flag]))
    assert done.returncode == 0
    assert " ".join(done.stdout.split("--log-level LOG_LEVEL")[-1].split()).startswith(shown)


def test_version():
    done = oxbel_run("--version")
    assert (done.returncode, done.stdout.strip()) == (0, "oxbel 0.1.0")


def test_an_error_a_command_lets_through_is_one_line():
    done = oxbel_run("io", "trigger", "--url", "nosuch://x")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "[!!] io trigger: <urlopen error unknown url type: nosuch>\n"
    traced = oxbel_run("io", "trigger", "--url", "nosuch://x", OXBEL_DEBUG="1")
    assert "Traceback" in traced.stderr and traced.stderr.endswith("nosuch>\n")


@pytest.mark.parametrize("args", [["help"], ["serve", "help"], ["doctor"]])
def test_a_reader_that_has_gone_ends_the_command_quietly(args):
    # `oxbel help | head -1`: the reader is gone before the command writes at all.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run([OXBEL, *args], env=child_env(), stdout=write_end, stderr=subprocess.PIPE, text=True,
                              timeout=60)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (cli.CLOSED_PIPE_STATUS, "")
