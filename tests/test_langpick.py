import argparse
import subprocess
import sys

import pytest

from oxbel import hangulpage, langpick, recipebook, teachcmd

from .conftest import child_env


@pytest.fixture(autouse=True)
def english_again(monkeypatch):
    """Each test starts in English with an empty guide cache, and leaves it so."""
    monkeypatch.setattr(langpick, "_lang", "en")
    monkeypatch.setattr(langpick, "_BY_TEXT", None)


@pytest.fixture
def korean(monkeypatch):
    monkeypatch.setattr(langpick, "_lang", "ko")


@pytest.mark.parametrize(
    "argv, env, rest, lang",
    [
        (["io", "cameras", "-hangul"], None, ["io", "cameras"], "ko"),
        (["-ko", "duduz"], None, ["duduz"], "ko"),
        (["io", "--hangul", "capture", "--ko", "-o", "-ko"], None, ["io", "capture", "-o"], "ko"),
        (["io", "trigger", "--", "-ko"], None, ["io", "trigger", "--"], "ko"),
        (["--Ko", "-hangul=1", "--korean", "-KO"], None, ["--Ko", "-hangul=1", "--korean", "-KO"], "en"),
        (["serve"], "KO", ["serve"], "ko"),
        (["serve"], "ko_KR", ["serve"], "ko"),
        (["serve"], "korean", ["serve"], "ko"),
        (["serve"], "kr", ["serve"], "en"),
        (["serve"], " ko", ["serve"], "en"),
        (["serve"], "", ["serve"], "en"),
        (["serve", "-ko"], "en_US", ["serve"], "ko"),
        ([], None, [], "en"),
    ],
)
def test_consume_lang_flags(monkeypatch, argv, env, rest, lang):
    if env is not None:
        monkeypatch.setenv("OXBEL_LANG", env)
    given = list(argv)
    assert langpick.consume_lang_flags(argv) == rest
    assert argv == given, "the caller's list must stay as it was"
    assert (langpick.lang(), langpick.is_ko()) == (lang, lang == "ko")


def test_a_call_without_flag_or_variable_sets_english_again():
    langpick.consume_lang_flags(["-ko"])
    assert langpick.is_ko()
    langpick.consume_lang_flags(["io"])
    assert langpick.lang() == "en"


def test_english_mode_returns_its_arguments_themselves():
    key = next(iter(hangulpage.HELP))
    assert langpick.t(key) is key
    assert langpick.guide("teachcmd.GUIDE", teachcmd.GUIDE) is teachcmd.GUIDE
    parser = argparse.ArgumentParser(description="Machine vision inspection for production lines")
    langpick.translate_parser(parser)
    assert parser.description == "Machine vision inspection for production lines"


def test_english_mode_and_empty_texts_load_nothing():
    # A fresh interpreter: this test process has long loaded the Korean table.
    script = """
import sys
from oxbel import cli, langpick
langpick.consume_lang_flags(["io"])
parser = cli.build_parser()
langpick.translate_parser(parser)
assert langpick.t("show this help message and exit") == "show this help message and exit"
assert langpick.guide("teachcmd.GUIDE", "x") == "x"
langpick.consume_lang_flags(["-ko"])
assert langpick.t("") == "" and langpick.t(None) is None
assert "oxbel.hangulpage" not in sys.modules
print("clean")
"""
    done = subprocess.run([sys.executable, "-c", script], env=child_env(), capture_output=True, text=True)
    assert done.stdout.strip() == "clean", done.stderr


def test_korean_lookups(korean):
    assert langpick.t("show this help message and exit") == "이 도움말을 보고 끝낸다"
    assert langpick.t(teachcmd.GUIDE) == hangulpage.DUDUZ_GUIDE
    assert langpick.t(recipebook.GUIDE) == hangulpage.RECIPEBOOK_GUIDE
    # One character off a key is no key: the English text shows.
    assert langpick.t("show this help message and exit.") == "show this help message and exit."
    assert langpick.guide("sitebench._EXAMPLES", "english") == hangulpage.IO_EXAMPLES
    assert langpick.guide("sitebench.NOPE", "english") == "english"


def test_guide_cache_is_stored_only_when_complete(korean, monkeypatch):
    # A guide module without its attribute: the error reaches the caller and
    # the next call, with the module whole again, builds the cache.
    broken = type(sys)("oxbel.teachcmd")
    monkeypatch.setitem(sys.modules, "oxbel.teachcmd", broken)
    with pytest.raises(AttributeError):
        langpick.t("a text that is no key")
    assert langpick._BY_TEXT is None
    # HELP lookups and guide() do not depend on the guide modules.
    assert langpick.t("show this help message and exit") == "이 도움말을 보고 끝낸다"
    assert langpick.guide("teachcmd.GUIDE", "x") == hangulpage.DUDUZ_GUIDE

    monkeypatch.setitem(sys.modules, "oxbel.teachcmd", teachcmd)
    # A guide name missing from GUIDES is a lookup error too, not a smaller cache.
    whole = hangulpage.GUIDES
    monkeypatch.setattr(hangulpage, "GUIDES", {k: v for k, v in whole.items() if k != "cli._SERVE_EXAMPLES"})
    with pytest.raises(KeyError):
        langpick.t("a text that is no key")
    assert langpick._BY_TEXT is None

    monkeypatch.setattr(hangulpage, "GUIDES", whole)
    assert langpick.t(teachcmd.GUIDE) == hangulpage.DUDUZ_GUIDE
    assert list(langpick._BY_TEXT.values()) == list(hangulpage.GUIDES.values())


def _small_tree():
    parser = argparse.ArgumentParser(description="Machine vision inspection for production lines",
                                     epilog=recipebook.GUIDE)
    parser.add_argument("--secret", help=argparse.SUPPRESS)
    parser.add_argument("--plain")  # no help at all
    sub = parser.add_subparsers(dest="command")
    shared = sub.add_parser("io", aliases=["i"], help="test cameras, triggers and PLC output by hand",
                            description="grab one frame and write it to a file")
    shared.add_argument("--out", help="image file to write. Default: capture.jpg")
    # The same sub-parser reached by a second path.
    more = sub.add_parser("more", help="not a key of the table")
    more.add_subparsers(dest="inner").choices["again"] = shared
    return parser, shared


def test_translate_parser_walks_each_parser_once(korean, monkeypatch):
    parser, shared = _small_tree()
    seen_texts = []
    real_t = langpick.t
    monkeypatch.setattr(langpick, "t", lambda text: seen_texts.append(text) or real_t(text))

    langpick.translate_parser(parser)

    assert seen_texts.count("grab one frame and write it to a file") == 1
    assert parser.description == "생산 라인을 위한 머신비전 검사"
    assert parser.epilog == hangulpage.RECIPEBOOK_GUIDE
    assert shared.description == "프레임 하나를 찍어 파일로 저장한다"
    helps = {action.dest: action.help for action in parser._actions}
    assert helps["help"] == "이 도움말을 보고 끝낸다"
    assert helps["secret"] is argparse.SUPPRESS
    assert helps["plain"] is None
    listed = {entry.dest: entry.help for entry in parser._actions[-1]._choices_actions}
    assert listed == {"io": "카메라, 트리거, PLC 출력을 손으로 시험한다", "more": "not a key of the table"}
    assert "--secret" not in parser.format_help()

    # A second call changes nothing: Korean texts are no keys.
    before = parser.format_help(), shared.format_help()
    langpick.translate_parser(parser)
    assert (parser.format_help(), shared.format_help()) == before
    # Usage, option strings and names stay as built.
    assert shared.prog.endswith("io") and "--out" in shared.format_usage()
