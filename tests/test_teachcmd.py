import argparse
import re

import pytest

from oxbel import hangulpage, recipebook, teachcmd

from .conftest import oxbel_run


@pytest.mark.parametrize("args, env, guide", [
    (["duduz"], {}, teachcmd.GUIDE),
    (["duduz", "help"], {}, teachcmd.GUIDE),
    (["-ko", "duduz"], {}, hangulpage.DUDUZ_GUIDE),
    (["duduz", "help", "-ko"], {}, hangulpage.DUDUZ_GUIDE),
    (["duduz", "-hangul", "help"], {}, hangulpage.DUDUZ_GUIDE),
    (["duduz"], {"OXBEL_LANG": "ko_KR"}, hangulpage.DUDUZ_GUIDE),
    (["duduz"], {"OXBEL_LANG": "kr"}, teachcmd.GUIDE),
])
def test_duduz_prints_the_guide_and_an_empty_line(args, env, guide):
    done = oxbel_run(*args, **env)
    assert (done.returncode, done.stdout, done.stderr) == (0, guide + "\n", "")


def test_duduz_refuses_another_topic():
    done = oxbel_run("duduz", "other")
    assert done.returncode == 2 and done.stdout == ""
    assert "invalid choice: 'other'" in done.stderr


def test_duduz_help_screen_keeps_the_guide_layout():
    english = oxbel_run("duduz", "--help", COLUMNS="200").stdout
    # argparse folds runs of empty lines into one; the rest stands as written.
    guide = re.sub("\n\n+", "\n\n", teachcmd.GUIDE)
    assert english.startswith("usage: oxbel duduz [-h] [{help}]\n\n" + guide + "\n")
    assert "accepted for symmetry with `oxbel io help`; the output is the same" in english
    korean = oxbel_run("duduz", "--help", "-ko", COLUMNS="200").stdout
    assert re.sub("\n\n+", "\n\n", hangulpage.DUDUZ_GUIDE) in korean
    assert "`oxbel io help` 와 모양을 맞추려고 받는다. 출력은 같다" in korean


def test_add_parser_registers_the_command():
    parser = argparse.ArgumentParser()
    teachcmd.add_parser(parser.add_subparsers(dest="command"))
    args = parser.parse_args(["duduz"])
    assert (args.topic, args.func) == (None, teachcmd.cmd_duduz)
    assert parser.parse_args(["duduz", "help"]).topic == "help"


@pytest.mark.parametrize("guide, said", [
    (teachcmd.GUIDE, "This build does not train duduz models and does not inspect with them"),
    (hangulpage.DUDUZ_GUIDE, "이 빌드는 duduz 모델을 학습하지 않고, 그것으로 검사하지도 않는다."),
])
def test_the_guide_says_first_what_this_build_does_not_do_and_what_a_line_uses(guide, said):
    intro = guide.split("\n\n")[1]
    assert intro.startswith(said) and "patchcore" in intro and "anomaly" in intro


@pytest.mark.parametrize("guide", [teachcmd.GUIDE, hangulpage.DUDUZ_GUIDE], ids=["en", "ko"])
def test_the_guide_shows_only_steps_this_build_carries_out(guide):
    # Linking the training assets, installing the training extra, training: none of it works here.
    shown = [line.strip() for line in guide.splitlines() if line.startswith("    ")]
    assert [line for line in shown if re.search(r"models link|models import|oxbel\[train\]|OXBEL_DUDUZ", line)] == []
    assert "can train" not in guide


@pytest.mark.parametrize("guide", [recipebook.GUIDE, hangulpage.RECIPEBOOK_GUIDE], ids=["en", "ko"])
def test_the_installation_check_names_no_fix_this_build_cannot_carry_out(guide):
    # Neither the training extra nor a download makes anything work here: the manifest lists no module.
    assert "oxbel[train]" not in guide and "models download" not in guide
    assert "patchcore" in guide
