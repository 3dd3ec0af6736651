import argparse
import re
import unicodedata

import pytest

from oxbel import cli, hangulpage, recipebook, sitebench, teachcmd

ENGLISH = {
    "recipebook.GUIDE": recipebook.GUIDE,
    "sitebench._EXAMPLES": sitebench._EXAMPLES,
    "sitebench._WALKTHROUGH": sitebench._WALKTHROUGH,
    "cli._SERVE_EXAMPLES": cli._SERVE_EXAMPLES,
    "teachcmd.GUIDE": teachcmd.GUIDE,
}

# The Korean values that are given word for word, by table row.
GIVEN = {
    1: "이 도움말을 보고 끝낸다",
    2: "버전을 보고 끝낸다",
    3: "생산 라인을 위한 머신비전 검사",
    4: "설치 상태를 점검한다",
    7: "`help` 을 주면 서버를 띄우지 않고 예시를 보여준다",
    16: "harvester(산업용 카메라), file(이미지 폴더), opencv(웹캠 또는 RTSP), hotdir. 기본값: file",
    18: "여러 번 쓸 수 있다. serial=14434208 이나 exposure_us=5000 같은 드라이버 옵션",
    30: "출력처 종류. 예: plcwire",
    33: "oxbel serve 가 돌고 있는 곳",
    45: "pretrained_models/ · logic/ · ... 가 들어 있는 폴더",
    56: "자체 이상탐지 모델 학습 절차",
    57: "`oxbel io help` 와 모양을 맞추려고 받는다. 출력은 같다",
}


def width(line: str) -> int:
    return sum(2 if unicodedata.east_asian_width(ch) in "WF" else 1 for ch in line)


def test_help_table_shape():
    rows = list(hangulpage.HELP.items())
    assert len(rows) == 66
    assert rows[0][0] == "show this help message and exit"
    assert rows[56][0] == "accepted for symmetry with `oxbel io help`; the output is the same"
    assert rows[57][0].startswith("how much the console shows")
    assert rows[58][0].startswith("Korean: add --ko")
    assert {n: rows[n - 1][1] for n in GIVEN} == GIVEN
    assert list(hangulpage.GUIDES) == list(ENGLISH)
    assert list(vars(hangulpage))[-7:] == ["HELP", "RECIPEBOOK_GUIDE", "IO_EXAMPLES", "IO_WALKTHROUGH",
                                           "SERVE_EXAMPLES", "DUDUZ_GUIDE", "GUIDES"]


# What a translation must carry over unchanged: quoted commands, options,
# numbers, addresses, ports, KEY=VALUE items and file names.
_KEEP = re.compile(r"`[^`]+`|(?<!\S)--?[A-Za-z][\w-]*|\d[\d.]*|\S+=\S+|\S+\.(?:zip|jpg)\b|\S+/")


@pytest.mark.parametrize("key, value", list(hangulpage.HELP.items()))
def test_help_values_keep_what_cannot_be_translated(key, value):
    kept = [token.rstrip(".,") for token in _KEEP.findall(key)]
    assert [token for token in kept if token not in value] == []
    assert value != key


def _parsers(parser):
    yield parser
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for child in dict.fromkeys(action.choices.values()):
                yield from _parsers(child)


def _texts(parser):
    for each in _parsers(parser):
        yield each.prog, each.description
        yield each.prog, each.epilog
        for action in each._actions:
            yield each.prog, action.help
            for entry in getattr(action, "_choices_actions", []):
                yield each.prog, entry.help


def test_every_text_of_the_real_tree_has_its_korean_twin():
    # A help text that drifts from its key shows up here, not as English on site.
    keys = set(hangulpage.HELP) | set(ENGLISH.values())
    drifted = [(prog, text) for prog, text in _texts(cli.build_parser())
               if text and text is not argparse.SUPPRESS and text not in keys]
    assert drifted == []


COMMAND = re.compile(r"^ {4}((?:oxbel|set|pip|curl|torch|\$env:)\S*(?: \S+)*)")


def _commands(text):
    """The command lines a guide shows (continuations joined), without their side notes."""
    lines = []
    for line in text.splitlines():
        found = COMMAND.match(line)
        if found:
            lines.append(found.group(1))
        elif lines and lines[-1].endswith(" \\") and line.startswith(" " * 8):
            lines[-1] = lines[-1][:-1] + line.strip()
    return [line for line in lines if line.startswith("oxbel")]


def _variables(text):
    return re.findall(r"\$env:\w+|\b(?:OXBEL|GENICAM)_\w+", text)


@pytest.mark.parametrize("name", list(ENGLISH))
def test_guide_twins_share_commands_and_variables(name):
    english, korean = ENGLISH[name], hangulpage.GUIDES[name]
    assert _commands(english) == _commands(korean)
    assert _commands(english), "every guide shows commands"
    assert _variables(english) == _variables(korean)


@pytest.mark.parametrize("text", [*ENGLISH.values(), *hangulpage.GUIDES.values()],
                         ids=[*ENGLISH, *(f"ko:{n}" for n in hangulpage.GUIDES)])
def test_guide_layout(text):
    assert text.endswith("\n") and not text.endswith("\n\n")
    assert "\t" not in text
    lines = text.split("\n")
    assert [line for line in lines if width(line) > 93] == []
    for above, line in zip(lines, lines[1:]):
        if line and set(line) == {"-"} and re.match(r"\d+\. ", above):
            assert len(line) == width(above), above


def test_numbered_guides_have_their_sections_in_order():
    for name in ("recipebook.GUIDE", "teachcmd.GUIDE"):
        for text in (ENGLISH[name], hangulpage.GUIDES[name]):
            numbers = [int(m) for m in re.findall(r"^(\d)\. ", text, re.M)]
            assert numbers == list(range(1, len(numbers) + 1)) and len(numbers) >= 4


@pytest.mark.parametrize("text, lines, quoted", [
    (sitebench._EXAMPLES, 36, ["Test I/O by hand. Everything here also exists in the dashboard; the command line",
                              "is faster on site and can be scripted.",
                              "  " + "-" * 75,
                              "  Setting up a trigger for the first time? Do not start here - start there:",
                              "    oxbel io help --walkthrough",
                              "  Is the PLC reachable?",
                              "`oxbel io <action> --help` shows every option for one action."]),
    (sitebench._WALKTHROUGH, 41, ["Fire a real digital-input trigger from outside and watch the result reach a PLC.",
                                 "One terminal, both ports:", "Or a terminal each:", "Then, in the dashboard:",
                                 "Now fire it from anywhere on the network:", "What each terminal should show:"]),
])
def test_io_pages(text, lines, quoted):
    assert len(text.splitlines()) == lines
    assert [line for line in quoted if line not in text.splitlines()] == []
