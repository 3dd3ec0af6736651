"""The reading modules as the inspection service drives them: what a line is told when they cannot judge."""

import random
import re
import warnings

import cv2
import numpy as np
import pytest

from oxbel.inspection import registry
from oxbel.inspection.modules.ocr import reader
from oxbel.inspection.service import InspectionService, teach_warning
from oxbel.inspection.settings import PatternError, compiled_pattern, matches_whole
from oxbel.management.product import ProductStore
from oxbel.schemas.common import Verdict


@pytest.fixture
def service(tmp_path):
    registry.load_builtin_modules()
    return InspectionService(ProductStore(tmp_path), tmp_path)


def discs(count):
    image = np.full((200, 640, 3), 230, np.uint8)
    for index in range(count):
        cv2.circle(image, (60 + 120 * index, 100), 35, (30, 30, 30), -1)
    return image


def test_ocr_without_an_engine_is_an_error_saying_how_to_get_one(service, monkeypatch):
    monkeypatch.setattr(reader, "_HAS_EASYOCR", False)
    monkeypatch.setattr(reader, "_HAS_TESSERACT", False)
    service.products.create("p", {"modules": [{"type": "ocr", "expected": "LOT 4711"}]})
    result = service.inspect("p", np.full((60, 200, 3), 255, np.uint8))
    assert result.verdict == Verdict.ERROR
    assert result.error_message.startswith("no OCR engine is installed, so no text can be read: install Tesseract "
                                           "(apt-get install tesseract-ocr tesseract-ocr-eng, then pip install "
                                           "'oxbel[tesseract]') and restart"), result.error_message


def test_counts_that_differ_between_good_images_are_taught_as_a_range_and_said(service):
    service.products.create("p", {"modules": [{"type": "count", "polarity": "dark"}]})
    states = service.teach("p", [discs(3), discs(4)] * 10)
    assert states["count"].params["accepted"] == [3, 4]
    assert "count: the good images held from 3 to 4 objects" in teach_warning("p", 20, states)
    assert [service.inspect("p", discs(n)).verdict for n in (2, 3, 4, 5)] == [Verdict.NG, Verdict.OK, Verdict.OK,
                                                                              Verdict.NG]


@pytest.mark.parametrize("entry, taught", [
    ({"type": "barcode"}, True), ({"type": "color", "reference": [50, 0, 0]}, True), ({"type": "color"}, False),
    ({"type": "count", "max_count": 3}, True), ({"type": "count"}, False),
])
def test_an_entry_that_learns_nothing_runs_untaught(service, entry, taught):
    service.products.create("p", {"modules": [entry]})
    assert [e["taught"] for e in service.teaching("p")] == [taught]
    verdict = service.inspect("p", discs(2)).verdict
    assert (verdict != Verdict.ERROR) == taught


@pytest.fixture
def label_detector(home, monkeypatch):
    """The detector built for the module tests, in the weights folder: it finds the label of a part that
    carries the red band."""
    pytest.importorskip("onnx")
    from oxbel import config
    from oxbel.inspection.detect import boxseer

    from ..api.test_modules import detector_model

    monkeypatch.setattr(boxseer, "_CACHE", {})
    (config.weights_root() / "detect").mkdir(parents=True)
    (config.weights_root() / "detect" / "dfine_m_coco.onnx").write_bytes(detector_model())


def label(seed, defect=None, band=True):
    """A labelled part with sensor noise; `defect` "scratch" marks the label inside the detector's box,
    "tint" stains it."""
    from ..api.test_modules import LABEL_BOX, labelled

    frame = labelled("LOT 4711", band=band).astype(np.int16)
    x0, y0, x1, y1 = LABEL_BOX
    if defect == "scratch":
        cv2.line(frame, (x0 + 60, y0 + 20), (x0 + 200, y0 + 110), (20, 20, 20), 6)
    elif defect == "tint":
        frame[y0:y1, x0:x1] -= np.array([0, 60, 0], np.int16)
    frame += np.random.default_rng(seed).normal(0, 3, frame.shape).astype(np.int16)
    return np.clip(frame, 0, 255).astype(np.uint8)


CROP = {"type": "detect", "conf": 0.1, "crop": "bbox"}


def test_a_good_image_without_the_box_the_next_entries_read_in_is_refused_at_teach(service, label_detector):
    service.products.create("p", {"modules": [CROP, {"type": "color"}]})
    with pytest.raises(ValueError, match=r"^product p: modules\[0\] \(detect\) finds no box to read in, in good "
                                         r"image 2 of 3; the modules after it read inside that box$"):
        service.teach("p", [label(1), label(2, band=False), label(3)])
    states = service.teach("p", [label(1)] * 3)
    # The colour was taught inside the box: white label and black print, no red band.
    assert abs(states["color"].params["reference"][1]) < 5


@pytest.mark.parametrize("entry, defect", [({"type": "color"}, "tint"), ({"type": "anomaly"}, "scratch")])
def test_calibration_reads_the_entries_after_a_crop_inside_its_box(service, label_detector, entry, defect):
    service.products.create("p", {"modules": [CROP, entry]})
    service.teach("p", [label(seed) for seed in range(20)])
    good, defects = [label(seed) for seed in range(20, 30)], [label(seed, defect) for seed in range(30, 40)]
    assert [service.inspect("p", image).verdict for image in defects] == [Verdict.NG] * 10
    metrics = service.calibrate("p", good, defects)
    if entry["type"] == "color":
        assert metrics["color"] == {"good": 10, "good_ok": 10, "defect": 10, "defect_ng": 10}
    assert [service.inspect("p", image).verdict for image in good + defects] == [Verdict.OK] * 10 + [Verdict.NG] * 10
    # What the server loads after a restart judges the same.
    fresh = InspectionService(service.products, service.root)
    assert [fresh.inspect("p", image).verdict for image in defects] == [Verdict.NG] * 10


@pytest.mark.parametrize("which, then", [
    ("good", ""), ("defect", "; leave it out of the defect samples: a part without the box is NG"),
])
def test_calibration_refuses_a_picture_without_the_box_the_next_entries_read_in(service, label_detector, which, then):
    service.products.create("p", {"modules": [CROP, {"type": "anomaly"}]})
    service.teach("p", [label(seed) for seed in range(20)])
    before = service.products.load_state("p", "anomaly").threshold
    samples = {"good": [label(20), label(21)], "defect": [label(30, "scratch"), label(31, "scratch")]}
    samples[which][1] = label(22, band=False)
    with pytest.raises(ValueError) as refused:
        service.calibrate("p", samples["good"], samples["defect"])
    assert str(refused.value) == (f"product p: modules[0] (detect) finds no box to read in, in {which} image 2 of 2; "
                                  f"the modules after it read inside that box{then}")
    assert service.products.load_state("p", "anomaly").threshold == before


@pytest.mark.parametrize("which", ["good", "defect"])
def test_calibration_refuses_a_picture_that_does_not_hold_the_region(service, which):
    service.products.create("p", {"modules": [{"type": "anomaly"}], "roi": {"x": 0, "y": 0, "w": 640, "h": 200}})
    service.teach("p", [discs(2)] * 3)
    samples = {"good": [discs(2)], "defect": [discs(3), discs(3)]}
    samples[which][-1] = samples[which][-1][:, :320]
    # Named within its own list, as the one who sent the two lists counts.
    where = {"good": "good image 1 of 1", "defect": "defect image 2 of 2"}[which]
    with pytest.raises(ValueError, match=rf"^product p: the product's roi .* {where} \(320x200 pixels\)"):
        service.calibrate("p", samples["good"], samples["defect"])


@pytest.mark.parametrize("text, expected, pattern, passed", [
    ("LOT  4711 ", ["LOT 4711"], r"LOT \d{4}", True),   # runs of blanks and blanks at the ends do not count
    ("LOT 4711", None, r"LOT \d{3}", False),            # the whole text, not a part of it
    # patterns a backtracking matcher needs minutes to hours for on a misread of this length
    ("a" * 60 + "!", None, r"(a+)+$", False),
    ("LOT-4711-AB12-CD34-EF56-GH78-IJ90-KL12 x", None, r"([A-Z0-9]+-?)+", False),
    ("LOT-4711-AB12-CD34-EF56-GH78-IJ90-KL12", None, r"([A-Z0-9]+-?)+", True),
])
def test_a_text_is_matched_in_a_time_its_length_bounds(text, expected, pattern, passed):
    from oxbel.inspection.reading import text_matches

    assert text_matches(text, expected, pattern) is passed


def test_with_easyocr_the_languages_are_those_it_reads(service, monkeypatch):
    from types import SimpleNamespace

    from oxbel.inspection.modules.ocr.inspector import OcrInspector
    from oxbel.inspection.settings import SettingError

    monkeypatch.setattr(reader, "_HAS_EASYOCR", True)
    monkeypatch.setattr(reader, "_easyocr", SimpleNamespace(config=SimpleNamespace(all_lang_list=["ko", "en"])))
    assert OcrInspector.check_settings({"langs": [" KO", "en"]})["langs"] == [" KO", "en"]
    with pytest.raises(SettingError, match=r"^names 'kor', which EasyOCR on this PC cannot read; the languages "
                                           r"installed: en, ko"):
        OcrInspector.check_settings({"langs": ["kor"]})


# Codes and printed texts in several scripts and number systems, and the white space `re` and RE2 read otherwise.
TEXTS = ["LOT-4711", "라벨-4711", "Straße-12", "日本-1", "Ⅻ-3", "٣٤-x", "²-3", "ǅ_9", "e\u0301-1", "LOT 47",
         "LOT ", "LOT 12345", "a\u00a0b", "a\u3000b", "a\tb", "a\x1cb", "-", "_", "ß", "²", "\u3000", "\\w", "\\d",
         "x{,2}", "a{,}b", ""]


@pytest.mark.parametrize("pattern", [
    r"\w+-\d+", r"\w+-\d{,4}", r"LOT \d{,}", r"LOT \d{,2}", r"x{,2}", r"[\w-]+", r"[^\W\d_]+-\d+",
    r"\S+\s\S+", r"[\s\d]+", r"\D+", r"\W", r"[a\D]+", r"[^\S]", r"\\w", r"[\\d]", r"(?i)STRASSE-\d+",
    r"\w{2,3}", r"[]\w]+", r"[^]\d]+", r"\x41\w*", r"(?P<lot>\w+)-\d+",
])
def test_a_pattern_means_what_pythons_re_makes_of_it(pattern):
    """\\d, \\w and \\s take the characters `re` takes for them, not RE2's ASCII; `{,n}` is from 0 to n."""
    assert [matches_whole(pattern, text) for text in TEXTS] == [re.fullmatch(pattern, text) is not None
                                                              for text in TEXTS]


@pytest.mark.parametrize("pattern", [r"\w", r"\W", r"\d", r"\D", r"\s", r"\S", r"[^\W\d_]", r"[\W\s]", r"[x\S]"])
def test_a_class_takes_every_character_re_takes(pattern):
    every = "".join(chr(code) for code in range(0x110000) if not 0xD800 <= code <= 0xDFFF)
    runs = pattern + "+"  # the runs of characters taken, compared whole
    assert compiled_pattern(runs).findall(every) == re.findall(runs, every)


# What a character class is made of: the shorthands, characters that stand for themselves (`]` escaped),
# ranges, and the hyphen, which `re` reads as itself first, last, escaped and beside a shorthand.
CLASS_PIECES = [r"\w", r"\d", r"\s", r"\W", r"\D", r"\S", r"\-", ".", "+", ":", ",", "/", r"\]", "_", "a-f", "0-9",
                "A-Z", "x"]
# One character of each kind a class may hold or leave out, and the texts a line's codes and labels carry.
PROBES = [chr(code) for code in range(32, 127)] + ["\t", "\u00a0", "\u3000", "ß", "é", "²", "٣", "１", "라", "ſ",
                                                    "\u212a", "\u0301"]
CODES = ["LOT-4711", "A/B", "1+2-3", "12.05-2025", "라벨-4711", "１２３-45", "LOT:47,11", "a_b", "x y", "-", ""]


def takes(pattern, text):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # `re` warns of `--`, which it reads as ever
        return re.fullmatch(pattern, text) is not None


def generated_classes(count, seed=88):
    """`count` classes `re` takes (not `[\\w-a]`, nor a range backwards), the hyphen first, last or inside."""
    rng = random.Random(seed)
    classes = {r"[\w.-]", r"[\d+-]", r"[\s,-]", r"[\w:-]", r"[\s\w.-]", r"[-\w]", r"[\w\-.]", r"[^\w.-]"}
    while len(classes) < count:
        pieces = [rng.choice(CLASS_PIECES) for _ in range(rng.randint(1, 3))]
        pieces.insert(rng.choice([0, len(pieces), rng.randint(0, len(pieces))]), rng.choice(["-", ""]))
        cls = "[" + rng.choice(["", "^"]) + "".join(pieces) + "]"
        try:
            takes(cls, "")
        except re.error:
            continue
        classes.add(cls)
    return sorted(classes)


@pytest.mark.parametrize("cls", generated_classes(400))
def test_a_class_with_a_hyphen_means_what_re_makes_of_it(cls):
    """Wherever the hyphen stands, beside a shorthand too, the class takes the characters and texts `re` takes."""
    assert [c for c in PROBES if matches_whole(cls, c)] == [c for c in PROBES if takes(cls, c)]
    runs = cls + "+"
    assert [t for t in CODES if matches_whole(runs, t)] == [t for t in CODES if takes(runs, t)]


RE_FORMS_TEXTS = TEXTS + ["Ä-1", "ÄÖÜ", "😀", "—", "abcdef", "LOT-4711\n", "lot 4711", "k", "K", "\u212a", "ſ", "S",
                          "é", "É", "a#b", "a b", "a{1,3}", "aaa", "a\n", "a\x0bb", "x\x1cy"]


@pytest.mark.parametrize("pattern", [
    r"LOT-\d+\Z", r"\u00c4\w*", r"[\u00c4-\u00dc]+", r"\U0001F600", r"[\U0001F600a]", r"\N{EM DASH}",
    r"[\N{LATIN SMALL LETTER A}-\N{LATIN SMALL LETTER F}]+", r"LOT(?#the lot number)-\d+", r"(?#a (comment\))\w+",
    r"(?a)\w+-\d+", r"(?a)[\w.-]+", r"(?a)\s", r"(?a)\S+\s\S+", r"(?a)[^\W\d]+", r"(?a:\w+)-\w+", r"(?a)\b\w+\b",
    r"(?ai)k", r"(?ai)[a-z]+", r"(?ai)[^s]", r"(?ai)é", r"(?i)k", r"(?i)[a-z]+", r"(?ia)LOT \d+",
    "(?x) LOT - \\d+  # the lot number\n", r"(?x) lot \ \d+", r"(?x)[ #]", r"(?x) a\#b", r"(?x) a { 1,3 }",
    r"(?x) a{1, 3}", r"(?ix) L O T - \d+", r"(?xi) lot \  \d+", r"(?x)(?i) lot - 47\d\d", r"(?x: a b )\ b",
    r"(?i:l)OT-\d+", r"(?x: a\N{SPACE}b | (?-x: c d))", r"(?s).+", r"(?u)\w+-\d+",
])
def test_the_spellings_of_re_that_re2_lacks_mean_what_re_makes_of_them(pattern):
    """`\\Z`, `\\uXXXX`, `\\UXXXXXXXX`, `\\N{...}`, comments and the flags a, u and x, alone or combined."""
    assert [t for t in RE_FORMS_TEXTS if matches_whole(pattern, t)] == [t for t in RE_FORMS_TEXTS
                                                                         if takes(pattern, t)]


# ASCII texts, on which RE2 reads \d, \w and \s and folds case as `re` does.
FLAG_TEXTS = ["LOT-4711", "lot-4711", "Lot-47", "LOT-x", "LOTabc", "lotABC", "LOT\nab", "ab", "aB", "Ab", "AB",
              "a\n", "a\nB", "xx", "-", ""]
FLAG_PARTS = ["LOT", "lot", "-", r"\d+", "[a-z]+", "[A-Z]", ".", "x*", "(a|B)", r"\w"]


def read_as_written(pattern):
    """What RE2 made of `pattern` as written, which products saved before patterns were read as `re` reads them
    rely on; None where RE2 refused it."""
    import re2

    options = re2.Options()
    options.log_errors = False
    try:
        return re2.compile(pattern, options)
    except re2.error:
        return None


def generated_flag_patterns(count, seed=47):
    """`count` patterns with one or two flag groups, of RE2's flags mostly and `re`'s a, x and u at times, at the
    start, in the middle or scoped, and the forms written most."""
    rng = random.Random(seed)
    patterns = {r"LOT(?i)[a-z]+", r"(?i)lot-\d+", r"[\w.-]+", r"LOT(?i)[\w.-]+", r"(?i-m)LOT-\d+", r"a(?:(?i)b)",
                r"(?i:a(?-i)b)", r"(?i)a|(?-i)b", r"(?U)(?i)ab", r"(a)\12", r"(?i)(a)\12B",
                r"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l\12)", r"(?)LOT(?-x:-)"}
    while len(patterns) < count:
        parts = [rng.choice(FLAG_PARTS) for _ in range(rng.randint(1, 4))]
        for _ in range(rng.randint(1, 2)):
            on, off = (set(rng.choices("iiimmssUaxu", k=rng.randint(0, 2))) for _ in range(2))
            group = "(?" + "".join(sorted(on)) + ("-" + "".join(sorted(off)) if rng.random() < 0.3 else "")
            where = rng.randint(0, len(parts))
            if rng.random() < 0.4:
                end = rng.randint(where, len(parts))
                parts[where:end] = [group + ":" + "".join(parts[where:end]) + ")"]
            else:
                parts.insert(where, group + ")")
        patterns.add("".join(parts))
    return sorted(patterns)


@pytest.mark.parametrize("pattern", generated_flag_patterns(300))
def test_a_form_re_refuses_keeps_the_meaning_re2_gave_it_as_written(pattern):
    """A pattern RE2 took as written is taken, meaning what `re` makes of it, or where `re` refuses it (a flag
    group in the middle, `(?i-m)`, `\\12` that refers to no group), what RE2 made of it; what neither took is
    refused."""
    before = read_as_written(pattern)
    try:
        meant = [takes(pattern, text) for text in FLAG_TEXTS]
    except re.error:
        meant = None if before is None else [before.fullmatch(text) is not None for text in FLAG_TEXTS]
    if meant is None:
        with pytest.raises(PatternError):
            compiled_pattern(pattern)
    else:
        assert [matches_whole(pattern, text) for text in FLAG_TEXTS] == meant


@pytest.mark.parametrize("pattern, reason", [
    # what `re` itself refuses, in its words
    (r"(?a)LOT(?i)k", "global flags not at the start of the expression"),
    (r"(?-a:b)", "cannot turn off flags 'a', 'u' and 'L'"),
    (r"(?x)a|(?i)b", "global flags not at the start of the expression"),
    (r"LOT(?#no end", "missing ), unterminated comment"),
    (r"\N{NO SUCH CHARACTER}", "undefined character name 'NO SUCH CHARACTER'"),
    (r"(?au)\w", "flags 'a', 'u' and 'L' are incompatible"),
    (r"\u12", "incomplete escape \\u12"),
    (r"(?x)( ?:a)", "nothing to repeat"),
    # what RE2 cannot do, said as before whatever the spelling around it
    (r"(?x) (LOT) - \1", "invalid escape sequence: \\1"),
    (r"(?a)(?=\d)\w+", "invalid perl operator: (?="),
    (r"(?a)(?P<lot>LOT)-(?P=lot)", "invalid perl operator: (?P"),
    (r"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)\12", "invalid escape sequence: \\12"),
])
def test_a_pattern_re_refuses_or_re2_cannot_match_is_refused_saying_why(pattern, reason):
    with pytest.raises(PatternError) as refused:
        compiled_pattern(pattern)
    assert reason in str(refused.value)


@pytest.mark.parametrize("pattern, refused", [
    ("(?x) LOT \\  \\d{4}  # the lot number", None),
    (r"LOT (?#the lot number)\d{4}", None),
    ("(?x) LOT \\ \\ \\d{4}", "holds two blanks in a row"),
    (r"LOT\N{NO-BREAK SPACE}\d{4}", "holds '\\xa0', white space the text read never holds"),
])
def test_an_ocr_pattern_holds_the_blanks_re_reads_in_it(pattern, refused):
    """The text read has one blank between its words: the verbose flag's blanks are no blanks of the pattern."""
    from oxbel.inspection.modules.ocr.inspector import OcrInspector
    from oxbel.inspection.settings import SettingError

    if refused is None:
        assert OcrInspector.check_settings({"pattern": pattern})["pattern"] == pattern
    else:
        with pytest.raises(SettingError, match=re.escape(refused)):
            OcrInspector.check_settings({"pattern": pattern})


# Tesseract reads Hangul with a blank between syllables; a Korean text is written as printed. Chinese and Japanese
# characters come as words of one character each, and their print sets no blank beside them: the text joins them.
@pytest.mark.parametrize("expected, read, verdict, text", [
    ("제조일자 2026.12.15", "제 조 일 자 2026.12.15", Verdict.OK, "제 조 일 자 2026.12.15"),
    ("제조일자 2026.12.15", "제조일자 2026.12.15", Verdict.OK, "제조일자 2026.12.15"),
    ("제조일자 2026.12.15", "제 조 일 자 2026.12.16", Verdict.NG, None),  # another date
    ("제조일자 2026.12.15", "제 조 일 자2026.12.15", Verdict.NG, None),  # the blank before the date is print
    ("제조일자 2026.12.15", "제 조 일 2026.12.15", Verdict.NG, None),
    ("保质期 12个月", "保质 期 12 个 月", Verdict.OK, "保质期12个月"),
    ("净含量 500克", "净 含 量 500 克", Verdict.OK, "净含量500克"),
    ("2027年 12月", "2027 年 12 月", Verdict.OK, "2027年12月"),
    ("賞味期限 2027年", "賞味 期限 2027 年", Verdict.OK, "賞味期限2027年"),
    ("品質 回路", "品質 回 路", Verdict.OK, "品質回路"),
    ("保质期 12个月", "保质 期 18 个 月", Verdict.NG, None),  # another count
    ("净含量 500克", "净 含 量 50 克", Verdict.NG, None),  # another weight
    ("2027年 12月", "2026 年 12 月", Verdict.NG, None),  # another year
    ("LOT 4711 保质期", "LOT4711 保质期", Verdict.NG, None),  # a blank between Latin letters and digits is print
    # written full-width as printed, read half-width by the engine
    ("ＬＯＴ４７１１", "LOT4711", Verdict.OK, "LOT4711"),
    ("ＬＯＴ ４７１１", "LOT 4711", Verdict.OK, "LOT 4711"),
    ("型番：AB-123", "型 番 : AB-123", Verdict.OK, "型番: AB-123"),
    ("型番: AB-123", "型番：AB-123", Verdict.OK, "型番：AB-123"),
    ("型番：AB-123", "型 番 : AB-124", Verdict.NG, None),
    ("ＬＯＴ４７１１", "LOT 4711", Verdict.NG, None),
])
def test_an_expected_cjk_text_ignores_the_blanks_read_between_its_characters(service, monkeypatch, expected, read,
                                                                             verdict, text):
    monkeypatch.setattr(reader, "read", lambda *args, **kwargs: [reader.OcrWord(read, 0.9, [0, 0, 10, 10])])
    service.products.create("p", {"modules": [{"type": "ocr", "expected": expected}]})
    result = service.inspect("p", discs(1))
    assert result.verdict == verdict
    if text is not None:
        assert result.details["chain"][0]["read"]["text"] == text


@pytest.mark.parametrize("pattern, read, verdict", [
    (r"ＬＯＴ\d{4}", "LOT4711", Verdict.OK),
    (r"型番：[A-Z]{2}-\d+", "型番: AB-123", Verdict.OK),
    (r"ＬＯＴ（Ａ）\d+", "LOT(A)42", Verdict.OK),
    (r"ＬＯＴ（Ａ）\d+", "LOTA42", Verdict.NG),  # a full-width bracket is the bracket printed, not a group
    (r"ＬＯＴ\d{4}", "LOT471", Verdict.NG),
])
def test_a_pattern_written_full_width_matches_the_text_read_half_width(service, monkeypatch, pattern, read, verdict):
    monkeypatch.setattr(reader, "read", lambda *args, **kwargs: [reader.OcrWord(read, 0.9, [0, 0, 10, 10])])
    service.products.create("p", {"modules": [{"type": "ocr", "pattern": pattern}]})
    assert service.inspect("p", discs(1)).verdict == verdict


@pytest.mark.parametrize("shape, message", [
    ((1, 2000), "the region is 2000 x 1 px, read at 1600 x 1 px once its long side is capped at 1600 px: text needs "
                "8 px at least on each side"),
    ((5, 300), "the region is 300 x 5 px: text needs 8 px at least on each side"),
    ((400, 7), "the region is 7 x 400 px: text needs 8 px at least on each side"),
])
def test_a_region_too_small_to_read_is_an_error_naming_its_size(service, shape, message):
    service.products.create("p", {"modules": [{"type": "ocr", "expected": "LOT 4711"}]})
    result = service.inspect("p", np.full((*shape, 3), 255, np.uint8))
    assert result.verdict == Verdict.ERROR and message in result.error_message, result.error_message
