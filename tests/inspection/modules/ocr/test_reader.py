import logging
import os
import shutil
import sys
import types
from pathlib import Path

import cv2
import numpy as np
import pytest

from oxbel.inspection.modules.ocr import reader

Word = reader.OcrWord
EASY_DEBUG = "easyocr \uc778\uc2dd \uc608\uc678: %s"
TESS_DEBUG = "tesseract \uc778\uc2dd \uc608\uc678: %s"


def label(text="LOT 4821 OK", width=700, height=120):
    image = np.full((height, width, 3), 255, np.uint8)
    cv2.putText(image, text, (20, 85), cv2.FONT_HERSHEY_SIMPLEX, 2.0, (0, 0, 0), 4)
    return image


# ------------------------------------------------------------ real Tesseract


def test_tesseract_reads_with_the_default_languages(require_engine, monkeypatch):
    require_engine(reader._HAS_TESSERACT, "Tesseract")
    monkeypatch.setattr(reader, "_HAS_EASYOCR", False)
    words = reader.read(label())
    assert reader.join_text(words) == "LOT 4821 OK"
    assert {w.backend for w in words} == {"tesseract"} and all(0 < w.conf <= 1 for w in words)
    lot = words[0]
    # The word's box in the picture: the text was drawn from x=20, baseline 85.
    assert abs(lot.box[0] - 22) <= 4 and abs(lot.box[1] + lot.box[3] - 85) <= 4

    big = cv2.resize(label(), (3500, 600), interpolation=cv2.INTER_CUBIC)  # reduced to 1600 wide
    big_words = reader.read(big)
    assert [w.text for w in big_words] == [w.text for w in words]
    for small, large in zip(words, big_words):
        assert all(abs(a * 5 - b) <= 8 for a, b in zip(small.box, large.box))


# Typefaces of printed labels, with their families' own heights and spacing (scripts/bootstrap.sh installs them).
NANUM = "/usr/share/fonts/truetype/nanum/NanumGothic.ttf"  # Hangul
IPA_GOTHIC = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf"  # Japanese
IPA_P_GOTHIC = "/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf"  # Japanese, proportional
WQY = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"  # Chinese
FONTS = [f"/usr/share/fonts/truetype/{name}.ttf" for name in (
    "dejavu/DejaVuSans", "dejavu/DejaVuSerif", "dejavu/DejaVuSansMono", "dejavu/DejaVuSans-Bold",
    "liberation/LiberationSans-Regular", "liberation/LiberationSerif-Regular", "liberation/LiberationMono-Regular",
    "liberation/LiberationSans-Bold")]


def printed(lines, font, size, top, seed, nudged=(0, 0), width=560, height=240):
    """A grey label with faint grain and its lines printed in `font`; the second word of the first line stands
    `nudged` = (dy, dsize) px off its neighbour, as a printer's words do."""
    from PIL import Image, ImageDraw, ImageFont

    grain = np.random.default_rng(seed).normal(235, 6, (height, width))
    picture = Image.fromarray(np.clip(grain, 0, 255).astype(np.uint8))
    draw = ImageDraw.Draw(picture)
    face = ImageFont.truetype(font, size)
    for number, line in enumerate(lines):
        y = top + number * round(size * 1.5)
        first, _, rest = line.partition(" ")
        draw.text((24, y), first, fill=0, font=face)
        if rest:
            dy, dsize = nudged if number == 0 else (0, 0)
            draw.text((24 + draw.textlength(first + " ", font=face), y + dy), rest, fill=0,
                      font=ImageFont.truetype(font, size + dsize))
    return cv2.cvtColor(np.asarray(picture), cv2.COLOR_GRAY2BGR)


@pytest.fixture
def tesseract_alone(require_engine, monkeypatch):
    require_engine(reader._HAS_TESSERACT, "Tesseract")
    monkeypatch.setattr(reader, "_HAS_EASYOCR", False)


@pytest.mark.slow
@pytest.mark.parametrize("font", FONTS, ids=lambda font: Path(font).stem)
def test_a_labels_words_read_in_the_order_they_are_printed(tesseract_alone, require_engine, font):
    require_engine(Path(font).is_file(), Path(font).name)
    wrong = []
    for i in range(13):  # 104 labels over the fonts
        size, lot, day = (26, 30, 34, 38, 44)[i % 5], f"47{i:02d}", f"{i % 28 + 1:02d}"
        nudged = ((-2, -1, 1, 2)[i % 4], (0, 1, 2)[i % 3])
        # the top moves by a few pixels a label, so the words' tops fall on every side of a multiple of their height
        label = printed([f"LOT {lot}", f"2026-12-{day}"], font, size, top=20 + (i * 7) % 60, seed=i, nudged=nudged)
        read = reader.join_text(reader.read(label))
        if read != f"LOT {lot} 2026-12-{day}":
            wrong.append((size, nudged, read))
    assert not wrong


def tilted(lines, angle, font=FONTS[0], size=30, gap=4, seed=0):
    """A label of `lines` printed `gap` px apart (from one line's lowest ink to the next one's highest), turned by
    `angle` degrees (counter-clockwise: the lines rise to the right) about its middle, with 40 px of its
    background around the print; and the middle of each printed word in the turned label, in reading order."""
    from PIL import Image, ImageDraw, ImageFont

    face = ImageFont.truetype(font, size)
    _, top, _, bottom = face.getbbox("LOTjg")
    width = round(max(face.getlength(line) for line in lines)) + 80
    height = (bottom - top + gap) * len(lines) + 80
    grain = np.random.default_rng(seed).normal(235, 5, (height, width))
    picture = Image.fromarray(np.clip(grain, 0, 255).astype(np.uint8))
    draw = ImageDraw.Draw(picture)
    middles = []
    for number, line in enumerate(lines):
        y = 40 + number * (bottom - top + gap) - top
        draw.text((40, y), line, fill=0, font=face)
        at = 40
        for word in line.split():
            x0, y0, x1, y1 = draw.textbbox((at, y), word, font=face)
            middles.append(((x0 + x1) / 2, (y0 + y1) / 2))
            at += face.getlength(word + " ")
    turn = cv2.getRotationMatrix2D((width / 2, height / 2), angle, 1.0)
    cos, sin = abs(turn[0, 0]), abs(turn[0, 1])
    turned_size = (round(width * cos + height * sin), round(width * sin + height * cos))
    turn[:, 2] += (turned_size[0] - width) / 2, (turned_size[1] - height) / 2
    turned = cv2.warpAffine(np.asarray(picture), turn, turned_size, flags=cv2.INTER_LINEAR, borderValue=235)
    middles = [tuple(turn @ (x, y, 1.0)) for x, y in middles]
    return cv2.cvtColor(turned, cv2.COLOR_GRAY2BGR), middles


def printed_places(words, middles):
    """For each word in reading order (as join_text puts them), the place in print of the printed word nearest
    it, a step across the lines counting thrice one along them (the piece of a word split in two is nearer its
    word than the word on the next line): what a misread letter cannot change."""
    tagged = [Word(str(number), word.conf, word.box) for number, word in enumerate(words)]
    places = []
    for number in map(int, reader.join_text(tagged).split()):
        x, y, w, h = words[number].box
        places.append(min(range(len(middles)), key=lambda i: np.hypot(middles[i][0] - x - w / 2,
                                                                       3 * (middles[i][1] - y - h / 2))))
    return places


# Labels as a line prints them: two lines of five or six words, and lines of nine
TILTED = [
    (["LOT 5185 BATCH 42 LINE7", "EXP 2027 03 NET 500G"], 4),
    (["LOT 5185 BATCH 42 LINE7", "EXP 2027 03 NET 500G"], 20),
    (["MFG 2026 12 14 LINE 3", "REF 4711 QTY 250 PCS"], 4),
    (["CODE 8812 TYPE 40 ZONE", "PACK 17 SIZE 250 MADE IN"], 20),
    (["LOT 4711 EXP 2027 NET 500 QTY 12 PCS", "MADE IN KOREA REF 8812 TYPE 40 ZONE 3"], 10),
    (["LOT 4711 EXP 2027 NET 500 QTY 12 PCS", "REF 8812 TYPE 40 ZONE 3 CODE 77 SIZE 9"], 4),
]


@pytest.mark.slow
@pytest.mark.parametrize("angle", [-5, -4, -3, -2, -1, 1, 2, 3, 4, 5])
def test_the_lines_of_a_tilted_label_read_line_by_line(tesseract_alone, angle):
    wrong = []
    for number, (lines, gap) in enumerate(TILTED):
        label, middles = tilted(lines, angle, size=30 if len(lines[0].split()) < 9 else 26, gap=gap, seed=number)
        words = reader.read(label)
        places = printed_places(words, middles)
        # the words read in their printed order (a letter misread, a word split or a faint one left out by its
        # confidence change no place), and most of the label read
        if places != sorted(places) or len(set(places)) < 0.8 * len(middles):
            wrong.append((lines, gap, reader.join_text(words)))
    assert not wrong


def beside_a_tall_mark(font, size, apart, stretch=1.0, starts=(60, 60)):
    """'A 8' beside 'LOT4711' over 'EXP 2025', the small lines `apart` px apart and starting `starts` (upper,
    lower) px right of the mark; the mark as tall as both lines (times `stretch`, its middle at theirs)."""
    from PIL import Image, ImageDraw, ImageFont

    face = ImageFont.truetype(font, size)
    _, top, _, bottom = face.getbbox("LOT4711")
    tall = (2 * (bottom - top) + apart) * stretch
    a_top, a_bottom = face.getbbox("A")[1:4:2]
    mark = ImageFont.truetype(font, int(size * tall / (a_bottom - a_top)))
    grain = np.random.default_rng(size).normal(235, 5, (int(tall) + 80, 600))
    picture = Image.fromarray(np.clip(grain, 0, 255).astype(np.uint8))
    draw = ImageDraw.Draw(picture)
    _, mark_top, mark_right, _ = mark.getbbox("A 8")
    draw.text((30, 40 - mark_top - (tall - (2 * (bottom - top) + apart)) / 2), "A 8", fill=0, font=mark)
    draw.text((mark_right + starts[0], 40 - top), "LOT4711", fill=0, font=face)
    draw.text((mark_right + starts[1], 40 + bottom - top + apart - top), "EXP 2025", fill=0, font=face)
    return cv2.cvtColor(np.asarray(picture), cv2.COLOR_GRAY2BGR)


@pytest.mark.slow
@pytest.mark.parametrize("font, size, apart, stretch", [
    (FONTS[6], 26, 10, 1.0), (FONTS[6], 30, 6, 1.2), (FONTS[0], 22, 14, 1.0), (FONTS[2], 18, 10, 1.0),
], ids=lambda value: Path(value).stem if isinstance(value, str) else str(value))
@pytest.mark.parametrize("starts", [
    (60, 60),
    # the lower line starts a word's length nearer the mark, the two lines shifted a few pixels each way
    (160, 60), (163, 63), (157, 63), (160, 64),
    (63, 163),  # the upper one does
], ids=str)
def test_a_tall_mark_beside_two_lines_reads_before_them(tesseract_alone, require_engine, font, size, apart, stretch,
                                                         starts):
    require_engine(Path(font).is_file(), Path(font).name)
    label = beside_a_tall_mark(font, size, apart, stretch, starts)
    assert reader.join_text(reader.read(label)) == "A 8 LOT4711 EXP 2025"


def tight_crop(text, font, size):
    """A region of `text` printed on a label: the ink and two pixels around it."""
    label = printed([text], font, size, top=60, seed=size, width=640)
    dark = np.argwhere(label[..., 0] < 128)
    (y0, x0), (y1, x1) = dark.min(0), dark.max(0)
    return label[y0 - 2:y1 + 3, x0 - 2:x1 + 3]


@pytest.mark.slow
@pytest.mark.parametrize("font", FONTS, ids=lambda font: Path(font).stem)
@pytest.mark.parametrize("size", [22, 34, 60])
def test_a_region_around_one_printed_line_reads_as_that_line(tesseract_alone, require_engine, font, size):
    require_engine(Path(font).is_file(), Path(font).name)
    region = tight_crop("LOT 4711", font, size)
    words = reader.read(region)
    assert reader.join_text(words) == "LOT 4711"
    for word in words:  # in the region's pixels
        x, y, w, h = word.box
        assert 0 <= x and x + w <= region.shape[1] and 0 <= y and y + h <= region.shape[0]


def spaced(text, font, size, blank, seed, above=0.45, beside=0.6, around=None):
    """A region around one line of `text` on a light label, its words `blank` times the capitals' height apart
    from ink to ink (a printer's narrow blank), with `above` times that height of the label above and below the
    ink and `beside` times it left and right, or `around` pixels on every side."""
    from PIL import Image, ImageDraw, ImageFont

    face = ImageFont.truetype(font, size)
    _, cap_top, _, cap_bottom = face.getbbox("LOT")
    cap = cap_bottom - cap_top
    grain = np.random.default_rng(seed).normal(234, 1.5, (size * 3 + 100, size * len(text) + 200))
    picture = Image.fromarray(np.clip(grain, 0, 255).astype(np.uint8))
    draw = ImageDraw.Draw(picture)
    x = 100
    for word in text.split():
        left, _, right, _ = draw.textbbox((x, 50), word, font=face)
        draw.text((2 * x - left, 50), word, fill=20, font=face)
        x += right - left + blank * cap
    dark = np.argwhere(np.asarray(picture) < 128)
    (y0, x0), (y1, x1) = dark.min(0), dark.max(0)
    v, h = (around, around) if around is not None else (round(above * cap), round(beside * cap))
    return cv2.cvtColor(np.asarray(picture)[y0 - v:y1 + 1 + v, x0 - h:x1 + 1 + h], cv2.COLOR_GRAY2BGR)


# A region tight around one printed line whose words stand a narrow blank apart (a fifth to a third of the capitals'
# height), with at most half that height of label above and below: the page layout ran the words together.
@pytest.mark.slow
@pytest.mark.parametrize("font, size, text, blank, above", [
    (FONTS[3], 19, "LOT 42", 0.2, 0.5), (FONTS[7], 19, "LOT 42", 0.25, 0.3),
    (FONTS[3], 18, "EXP 2025 03", 0.25, 0.45), (FONTS[4], 32, "EXP 2025 03", 0.25, 0.3),
    (FONTS[0], 18, "MFG 2026 12 14", 0.25, 0.45), (FONTS[1], 32, "MFG 2026 12 14", 0.25, 0.45),
    (FONTS[7], 18, "MFG 2026 12 14", 0.3, 0.45),
], ids=lambda value: Path(value).stem if isinstance(value, str) and value.startswith("/") else str(value))
def test_a_tight_region_reads_the_blanks_between_its_words(tesseract_alone, require_engine, font, size, text, blank,
                                                            above):
    require_engine(Path(font).is_file(), Path(font).name)
    reads = {seed: reader.join_text(reader.read(spaced(text, font, size, blank, seed, above))) for seed in range(3)}
    assert reads == dict.fromkeys(range(3), text)


# A short line cropped two pixels around its ink: Tesseract's page layout finds no word in it, one block reads its
# words but none of them surely.
@pytest.mark.slow
@pytest.mark.parametrize("font, size, text", [
    (FONTS[0], 16, "LOT 42"), (FONTS[4], 16, "LOT 42"), (FONTS[5], 20, "LOT 42"),
    (FONTS[1], 14, "LOT 4711"), (FONTS[3], 18, "LOT 4711"), (FONTS[7], 16, "LOT 4711"),
], ids=lambda value: Path(value).stem if isinstance(value, str) and value.startswith("/") else str(value))
def test_a_short_line_cropped_to_its_ink_reads_as_that_line(tesseract_alone, require_engine, font, size, text):
    require_engine(Path(font).is_file(), Path(font).name)
    reads = {seed: reader.join_text(reader.read(spaced(text, font, size, 0.25, seed, around=2))) for seed in range(3)}
    assert reads == dict.fromkeys(range(3), text)


def on_a_textured_part(text, font, size, seed, label=True, width=600, height=220):
    """A region of a part with a grain and faint streaks of machining, and in its middle `text` printed on a
    light label (or on the part itself)."""
    from PIL import Image, ImageDraw, ImageFont

    rng = np.random.default_rng(seed)
    grain = cv2.resize(rng.normal(0, 5.6, (height // 4 + 1, width // 4 + 1)), (width, height),
                       interpolation=cv2.INTER_CUBIC)
    streaks = np.sin(np.arange(width) / rng.uniform(3, 9))[None, :] * rng.uniform(0.8, 3.2)
    part = rng.integers(120, 190) + grain + streaks + rng.normal(0, 1.6, (height, width))
    picture = Image.fromarray(np.clip(part, 0, 255).astype(np.uint8))
    draw = ImageDraw.Draw(picture)
    face = ImageFont.truetype(font, size)
    x0, y0, x1, y1 = draw.textbbox((0, 0), text, font=face)
    x, y = (width - x1 - x0) // 2, (height - y1 - y0) // 2
    if label:
        pad = size // 2
        draw.rectangle((x + x0 - pad, y + y0 - pad, x + x1 + pad, y + y1 + pad), fill=int(rng.integers(225, 250)))
    draw.text((x, y), text, fill=20, font=face)
    return cv2.cvtColor(np.asarray(picture), cv2.COLOR_GRAY2BGR)


def brushed_metal(seed, width=360, height=140):
    """A bare region of brushed metal: fine noise smeared along the brushing into streaks of every strength, a
    slow sheen across the part."""
    rng = np.random.default_rng(seed)
    noise = rng.normal(0, 1, (height, 2 * width))
    streaks = cv2.GaussianBlur(noise, (0, 0), sigmaX=rng.uniform(8, 40), sigmaY=rng.uniform(0.3, 1.2))
    streaks = streaks[:, width // 2:width // 2 + width] / streaks.std() * rng.uniform(6, 22)
    sheen = np.linspace(0, rng.uniform(-30, 30), width)[None, :]
    metal = rng.uniform(110, 200) + streaks + sheen + rng.normal(0, rng.uniform(1, 4), (height, width))
    return cv2.cvtColor(np.clip(metal, 0, 255).astype(np.uint8), cv2.COLOR_GRAY2BGR)


@pytest.mark.slow
@pytest.mark.parametrize("font", [FONTS[0], FONTS[5]], ids=lambda font: Path(font).stem)
@pytest.mark.parametrize("size", [28, 44])
@pytest.mark.parametrize("label", [True, False], ids=["on a label", "on the part"])
def test_a_region_of_a_part_around_one_printed_line_reads_as_that_line(tesseract_alone, require_engine, font, size,
                                                                        label):
    require_engine(Path(font).is_file(), Path(font).name)
    for seed in range(2):
        assert reader.join_text(reader.read(on_a_textured_part("LOT 4711", font, size, seed, label))) == "LOT 4711"


@pytest.mark.slow
@pytest.mark.parametrize("part, seeds", [
    (lambda seed: on_a_textured_part("", FONTS[0], 30, seed, label=seed % 2 == 0), range(8)),
    # where Tesseract's own layout reads nothing, one block read 5 of these as words of grain, some surely
    (brushed_metal, range(12, 21)),
    # rows of a speckle's dots, which read as `oe` and `+e` surely enough to pass as print
    (lambda seed: dots(1600, 900, 2, seed), range(4)),
    (lambda seed: dots(640, 480, 2, seed), [0]),
], ids=["grained", "brushed metal", "speckle", "small speckle"])
def test_a_bare_textured_part_reads_no_text(tesseract_alone, part, seeds):
    assert {seed: reader.join_text(reader.read(part(seed))) for seed in seeds} == dict.fromkeys(seeds, "")


@pytest.mark.slow
@pytest.mark.parametrize("angle", [-3, 3])
def test_tilted_labels_with_their_background_read_as_well_as_tesseract_alone(tesseract_alone, angle):
    texts = [["LOT 4711", "EXP 2027-03", "NET 500"], ["LOT 5185 A", "MFG 2026-12", "QTY 250"],
             ["REF 8812", "LOT 4711", "ZONE 3"], ["CODE 77", "DATE 2026", "LINE 7"]]
    read = alone = 0
    for number, lines in enumerate(texts):
        for font in (FONTS[0], FONTS[4], FONTS[1]):
            label, _ = tilted(lines, angle, font=font, size=34, gap=8, seed=number)
            dark = np.argwhere(label[..., 0] < 128)
            (y0, x0), (y1, x1) = dark.min(0), dark.max(0)
            label = label[y0 - 30:y1 + 31, x0 - 30:x1 + 31]  # 30 px of the label around its print
            read += reader.join_text(reader.read(label)) == " ".join(lines)
            alone += read_by_tesseract_alone(label) == " ".join(lines)
    assert read >= alone >= 8


def read_by_tesseract_alone(picture, lang="eng"):
    """What Tesseract's page layout reads in the picture, its words of the default confidence in reading order."""
    data = reader._pytesseract.image_to_data(cv2.cvtColor(picture, cv2.COLOR_BGR2GRAY), lang=lang,
                                             output_type=reader._pytesseract.Output.DICT)
    return reader.join_text([Word(text.strip(), float(conf) / 100, [x, y, w, h]) for text, conf, x, y, w, h in
                             zip(*(data[key] for key in ("text", "conf", "left", "top", "width", "height")))
                             if text.strip() and float(conf) >= 30])


def qr_symbol(text, module):
    """A QR code of `text`, `module` px a module, without its quiet zone."""
    code = cv2.QRCodeEncoder.create().encode(text)
    ys, xs = np.nonzero(code < 128)
    return cv2.resize(code[ys.min():ys.max() + 1, xs.min():xs.max() + 1], None, fx=module, fy=module,
                      interpolation=cv2.INTER_NEAREST)


def logo(kind, size):
    """A maker's logo `size` px tall, dark on white: two chevrons, a disc with a cut, a solid disc, three rings one
    inside the other, a ring, a ring in a ring, two linked rings, a CE mark, a hazard diamond, a recycling mark, an arrow (filled, or drawn
    with a pen: "pen arrow")."""
    s = size
    mark = np.full((s, round(s * 1.3) if kind in ("chevrons", "pen arrow") else s), 255, np.uint8)
    if kind == "chevrons":
        for x in (0, round(s * 0.6)):
            cv2.fillPoly(mark, [np.array([[x, 0], [x + s * 0.3, 0], [x + s * 0.7, s / 2], [x + s * 0.3, s], [x, s],
                                          [x + s * 0.4, s / 2]], np.int32)], 0)
    elif kind in ("disc", "solid"):
        cv2.circle(mark, (s // 2, s // 2), s // 2 - 1, 0, -1)
        if kind == "disc":
            cv2.line(mark, (0, s * 3 // 4), (s, s // 4), 255, max(3, s // 8))
    elif kind == "rings":
        for radius in (s // 2 - 1, s // 3, s // 6):
            cv2.circle(mark, (s // 2, s // 2), radius, 0, max(2, s // 14))
    elif kind == "ring":
        cv2.circle(mark, (s // 2, s // 2), s // 2 - s // 9, 0, s // 9)
    elif kind == "ring in a ring":
        cv2.circle(mark, (s // 2, s // 2), s // 2 - s // 9, 0, s // 9)
        cv2.circle(mark, (s // 2, s // 2), s // 4, 0, max(2, s // 12))
    elif kind == "linked rings":
        mark = np.full((s, round(s * 1.7)), 255, np.uint8)
        for x in (s // 2, round(s * 1.2)):
            cv2.circle(mark, (x, s // 2), s // 2 - s // 12, 0, s // 12)
    elif kind == "ce":  # two arcs of one circle a gap apart, the second's bar joined to it
        mark = np.full((s, round(s * 1.75)), 255, np.uint8)
        radius, stroke = s // 2 - s // 16 - 1, max(2, s // 8)
        for x in (s // 2, round(s * 1.35)):
            cv2.ellipse(mark, (x, s // 2), (radius, radius), 0, 50, 310, 0, stroke)
        cv2.line(mark, (round(s * 1.35) - radius, s // 2), (round(s * 1.35) + radius // 3, s // 2), 0, stroke)
    elif kind == "recycling":  # three arrows chasing one another round a triangle
        stroke = max(2, s // 8)
        corners = [np.array(p, float) for p in ((s / 2, stroke), (s - stroke, s - stroke), (stroke, s - stroke))]
        for a, b in zip(corners, corners[1:] + corners[:1]):
            cv2.arrowedLine(mark, tuple(int(v) for v in a + (b - a) * 0.1), tuple(int(v) for v in a + (b - a) * 0.8), 0,
                            stroke, tipLength=0.35)
    elif kind == "hazard":  # a diamond with an exclamation mark in it
        stroke = max(3, s // 9)
        corners = np.array([[s // 2, stroke], [s - stroke, s // 2], [s // 2, s - stroke], [stroke, s // 2]], np.int32)
        cv2.polylines(mark, [corners], True, 0, stroke)
        cv2.line(mark, (s // 2, s // 4), (s // 2, round(s * 0.6)), 0, stroke)
        cv2.circle(mark, (s // 2, round(s * 0.72)), stroke, 0, -1)
    elif kind == "pen arrow":
        cv2.arrowedLine(mark, (3, s // 2), (round(s * 1.3) - 3, s // 2), 0, max(3, s // 5), tipLength=0.45)
    else:  # an arrow
        cv2.fillPoly(mark, [np.array([[0, s * 0.35], [s * 0.55, s * 0.35], [s * 0.55, s * 0.1], [s, s / 2],
                                      [s * 0.55, s * 0.9], [s * 0.55, s * 0.65], [0, s * 0.65]], np.int32)], 0)
    return mark


def askew(mark, degrees):
    """`mark` turned by `degrees` on white, as a photograph taken askew shows it."""
    rows, columns = mark.shape
    turn = cv2.getRotationMatrix2D((columns / 2, rows / 2), degrees, 1.0)
    return cv2.warpAffine(mark, turn, (columns, rows), borderValue=255)


def marked_label(mark, line, font, cap, where, seed=0):
    """A light label with `mark` (grey, dark on white) `where` ("above", "below", "left") of `line`, printed in
    `font` with capitals `cap` px tall, half that apart (8 px at least); the label 14 px around its print."""
    from PIL import Image, ImageDraw, ImageFont

    _, top, _, bottom = ImageFont.truetype(font, 100).getbbox("H")
    face = ImageFont.truetype(font, round(100 * cap / (bottom - top)))
    x0, y0, x1, y1 = face.getbbox(line)
    (mh, mw), (th, tw), gap, pad = mark.shape, (y1 - y0, x1 - x0), max(8, cap // 2), 14
    if where == "left":
        size = (pad + max(mh, th) + pad, pad + mw + gap + tw + pad)
        at_mark, at_text = (pad + (max(mh, th) - mh) // 2, pad), (pad + (max(mh, th) - th) // 2, pad + mw + gap)
    else:
        size = (pad + mh + gap + th + pad, pad + max(mw, tw) + pad)
        at_mark, at_text = ((pad, pad), (pad + mh + gap, pad)) if where == "above" else ((pad + th + gap, pad),
                                                                                          (pad, pad))
    grain = np.random.default_rng(seed).normal(240, 3, size)
    picture = Image.fromarray(np.clip(grain, 0, 255).astype(np.uint8))
    ImageDraw.Draw(picture).text((at_text[1] - x0, at_text[0] - y0), line, fill=20, font=face)
    label = np.asarray(picture).copy()
    under = label[at_mark[0]:at_mark[0] + mh, at_mark[1]:at_mark[1] + mw]
    under[:] = np.where(mark < 128, 20, under)
    return cv2.cvtColor(label, cv2.COLOR_GRAY2BGR)


# Labels as plants print them: a QR code, a DataMatrix or a logo above, below or left of the line, in four typefaces
# with capitals 18 to 28 px tall; the region the whole label.
LABEL_LINES = ["LOT 4711", "REF BATCH 0815", "MFG 2612", "REF 20261214", "EXP 2027 03", "QTY 250 PCS"]
LABEL_FONTS = [FONTS[0], FONTS[5], FONTS[2], FONTS[7]]


def datamatrix_symbol(text, module=None, side=None):
    """A DataMatrix of `module` px a module, or scaled to `side` px (its modules then of two widths)."""
    from ..barcode.test_decoder import datamatrix_image

    if side is None:
        return datamatrix_image(text, module=module)
    symbol = datamatrix_image(text, module=1)
    rows, columns = np.nonzero(symbol < 128)
    symbol = symbol[rows.min():rows.max() + 1, columns.min():columns.max() + 1]
    return cv2.copyMakeBorder(cv2.resize(symbol, (side, side), interpolation=cv2.INTER_NEAREST), 4, 4, 4, 4,
                              cv2.BORDER_CONSTANT, value=255)


def code_or_logo(number):
    kind = ("qr", "datamatrix", "chevrons", "disc", "rings", "arrow")[number % 6]
    if kind == "qr":
        return qr_symbol(f"LOT-{4700 + number}", 3 + number % 2)
    if kind == "datamatrix":
        return datamatrix_symbol(f"LOT-{4700 + number}", 4 + number % 2)
    return logo(kind, (40, 56, 72)[number % 3])


def marked_labels():
    """(label, its line) for 36 labels."""
    return [(marked_label(code_or_logo(number), LABEL_LINES[number % 6], LABEL_FONTS[number % 4],
                          (18, 21, 24, 28)[number // 4 % 4], where, seed=number), LABEL_LINES[number % 6])
            for number, where in enumerate(where for where in ("above", "below", "left") for _ in range(12))]


def on_a_plate(mark, seed=0):
    """`mark` on a bare grey plate, 30 px of it above and below, 40 px beside."""
    plate = np.clip(np.random.default_rng(seed).normal(200, 3, (mark.shape[0] + 60, mark.shape[1] + 80)), 0,
                    255).astype(np.uint8)
    on = plate[30:30 + mark.shape[0], 40:40 + mark.shape[1]]
    on[:] = np.where(mark < 128, 40, on)
    return cv2.cvtColor(plate, cv2.COLOR_GRAY2BGR)


def logo_plates():
    """Bare grey plates carrying one logo each, 40 to 110 px tall."""
    return [on_a_plate(logo(kind, (40, 50, 60, 75, 90, 110)[number % 6 if kind == 'ring' else number // 4]), number)
            for number, kind in enumerate(["chevrons", "disc", "rings", "ring", "linked rings", "arrow"] * 4)]


# Signs and punctuation that belong to a line, printed under a logo.
SIGNED_LINES = ["LOT-4711", "12/2026", "Nr. 42", "#7781", "A&B 7", "50% OFF", "(C) 2026", "EXP: 03.27"]


# Lines with accents or in Hangul beside a code or a logo, and each label without its mark.
ACCENTED_LINES = ["MÜNCHEN 2026", "QUALITÉ ÉTÉ", "GEPRÜFT 0815", "CRÈME 250 G", "MÄRZ 2027", "ÉTÉ", "FÜR KÜHLUNG",
                  "DÉCEMBRE 2026"]
HANGUL_LINES = ["제조일자 2026.12.15", "유통기한 2027.06.30", "로트 4711", "검사 합격", "제품명 볼트", "중량 250g"]


def beside_their_marks(lines, fonts):
    """(label, its line, the label without its mark) for each line, a code or a logo above, below or left of it."""
    out = []
    for number, line in enumerate(lines):
        mark, font, cap, where = code_or_logo(number), fonts[number % len(fonts)], (21, 24, 28)[number % 3], \
            ("above", "below", "left")[number % 3]
        out.append((marked_label(mark, line, font, cap, where, seed=number), line,
                    marked_label(np.full_like(mark, 255), line, font, cap, where, seed=number)))
    return out


JAPANESE_LINES = ["品質 回路", "賞味期限 2027年", "製造番号 A-4711", "生産日 2026年12月15日", "検査 合格", "品番 47"]
CHINESE_LINES = ["保质期 12个月", "净含量 500克", "2027年 12月", "生产日期 2026", "批号 4711", "合格品"]


def japanese_labels():
    return beside_their_marks(JAPANESE_LINES, [IPA_GOTHIC])


def chinese_labels():
    return beside_their_marks(CHINESE_LINES, [WQY])


def bare_textures():
    """Bare parts of every texture a line shows: knurling, speckle, wire mesh, fine perforation, at three sizes."""
    return [cv2.cvtColor(picture, cv2.COLOR_GRAY2BGR) for number, size in enumerate([(640, 400), (1280, 720),
                                                                                     (1600, 900)])
            for picture in (knurled(8 + 2 * number, *size, seed=number), speckled(*size, seed=number),
                            mesh(9 + 3 * number, 3, *size, seed=number),
                            perforated(pitch=12 + 2 * number, rows=size[1] // 14 - 3, columns=size[0] // 14 - 3,
                                       seed=number))]


def accented_labels():
    return beside_their_marks(ACCENTED_LINES, [FONTS[0], FONTS[5], FONTS[7]])



def hangul_labels():
    return beside_their_marks(HANGUL_LINES, [NANUM.replace("NanumGothic", "NanumBarunGothic")])


def characters_alone():
    """A cavity number or a size letter alone in its region."""
    return [(printed([character], font, size, top=30, seed=number, width=40 + size, height=60 + size), character)
            for number, (character, font, size) in enumerate([
                ("1", FONTS[0], 48), ("2", FONTS[5], 36), ("3", FONTS[7], 64), ("4", FONTS[4], 40),
                ("A", FONTS[0], 36), ("M", FONTS[2], 48), ("S", FONTS[7], 40), ("L", FONTS[5], 56)])]


def boxed_wide_and_under_bars():
    """(label, its print, the print alone): values in a ruled box, set wide, and an EAN's digits under its bars."""
    grey = [(*boxed("LOT 4711", 6), "LOT 4711"), (*boxed("SN 20261214", 10, FONTS[4]), "SN 20261214")]
    out = [(label, text, alone) for label, alone, text in grey]
    out += [(set_wide(text, track), text, set_wide(text, track)) for text, track in (("LOT 4711", 0.6),
                                                                                     ("QTY 250", 0.9))]
    from ..barcode.test_decoder import ean13_bars

    for first12 in ("590123412345", "400638133393"):
        label, digits, _ = ean_with_digits(first12)
        text = ean13_bars(first12)[0]
        out.append((label, f"{text[0]} {text[1:7]} {text[7:]}", np.where(digits, label, 255).astype(np.uint8)))
    for first11 in ("03600029145", "01234567890"):
        label, digits, _ = upc_with_digits(first11, module=4)
        text = ean13_bars("0" + first11)[0][1:]
        out.append((label, f"{text[0]} {text[1:6]} {text[6:11]} {text[11]}",
                    np.where(digits, label, 255).astype(np.uint8)))
    return [(cv2.cvtColor(label, cv2.COLOR_GRAY2BGR), text, cv2.cvtColor(alone, cv2.COLOR_GRAY2BGR))
            for label, text, alone in out]


def signed_labels():
    return [(marked_label(logo("arrow", 40), line, font, (18, 24, 28)[number % 3], "above", seed=number), line)
            for font in (FONTS[0], FONTS[5], FONTS[4]) for number, line in enumerate(SIGNED_LINES)]


# ----------------------------------------------------------------- front


@pytest.mark.parametrize("langs, expected", [
    (None, ("en",)), ([], ("en",)), (["  ", ""], ("en",)), ([" EN ", "Ko"], ("en", "ko")),
    (["en", "en"], ("en", "en")), (("ch_sim",), ("ch_sim",)),
])
def test_norm_langs(langs, expected):
    assert reader._norm_langs(langs) == expected


@pytest.mark.parametrize("size, reduced, scale", [
    ((1600, 1200), None, 1.0), ((3000, 2000), (1600, 1067), 1600 / 3000), ((3200, 1601), (1600, 800), 0.5),
    ((1920, 1080), (1600, 900), 1600 / 1920), ((1200, 1700), (1129, 1600), 1600 / 1700),
])
@pytest.mark.parametrize("channels", [3, None])
def test_downscale(size, reduced, scale, channels):
    w, h = size
    image = np.zeros((h, w, channels) if channels else (h, w), np.uint8)
    small, factor = reader._downscale(image)
    assert factor == scale
    if reduced is None:
        assert small is image
    else:
        assert (small.shape[1], small.shape[0]) == reduced and small.ndim == image.ndim


@pytest.mark.parametrize("boxes, expected", [
    ([[300, 40, 60, 20], [20, 44, 50, 20], [5, 100, 30, 20]], "B A C"),
    ([[0, 50, 10, 20], [5, 70, 10, 20], [1, 70, 10, 22]], "A C B"),   # rows 2, 4 (halves to even), 3
    ([[9, 0, 5, 0], None, [], [0, 3, 5, 0]], "B C A D"),               # no box leads; h 0 counts as 1
    # one printed line whose words stand 1 px apart in top and height, over the next line
    ([[168, 52, 101, 35], [64, 53, 74, 34], [64, 97, 210, 34]], "B A C"),
    ([[64, 53, 74, 34], [168, 51, 101, 36], [64, 97, 210, 34]], "A B C"),
    # a hyphen or dot, much shorter than its line's words, stays on that line
    ([[10, 40, 50, 20], [70, 48, 8, 3], [90, 41, 40, 19], [10, 70, 40, 20]], "A B C D"),
    # lines apart by less than a word's height, read top to bottom whatever the input order
    ([[10, 64, 40, 20], [10, 40, 40, 20], [60, 41, 40, 21]], "B C A"),
    # two lines rising by 4 degrees to the right: each drifts by more than a word's height across the label
    ([[46, 72, 55, 26], [113, 66, 71, 27], [199, 59, 94, 28], [306, 56, 35, 23], [354, 49, 81, 27],
      [49, 112, 54, 26], [115, 106, 71, 27], [201, 103, 34, 23], [249, 98, 57, 26], [318, 92, 76, 26]],
     "A B C D E F G H I J"),
    # a tall mark beside two small lines
    ([[30, 41, 40, 44], [114, 40, 32, 46], [184, 40, 105, 17], [183, 67, 43, 17], [245, 67, 59, 17]], "A B C D E"),
    # the same, beside the lines' other end
    ([[0, 40, 105, 17], [0, 67, 43, 17], [60, 67, 59, 17], [140, 41, 40, 44], [200, 40, 32, 46]], "A B C D E"),
    # the same, the lower line starting nearer the mark, or the upper one, or the one ending before the other starts
    ([[30, 41, 40, 44], [114, 40, 32, 46], [284, 40, 105, 17], [183, 67, 43, 17], [245, 67, 59, 17]], "A B C D E"),
    ([[30, 41, 40, 44], [114, 40, 32, 46], [184, 40, 105, 17], [283, 67, 43, 17], [345, 67, 59, 17]], "A B C D E"),
    ([[30, 41, 40, 44], [114, 40, 32, 46], [400, 40, 105, 17], [183, 67, 43, 17]], "A B C D"),
    ([[0, 67, 43, 17], [200, 40, 105, 17], [340, 41, 40, 44], [400, 40, 32, 46]], "B A C D"),
])
def test_join_text_reading_order(boxes, expected):
    words = [Word(text=t, box=b) for t, b in zip("ABCDEFGHIJ", boxes)]
    assert reader.join_text(words) == expected
    assert reader.join_text([]) == "" and reader.join_text(None) == ""


def test_join_text_nan_height_is_not_taken_as_one():
    # a word whose height is no number has no place on the page
    with pytest.raises(ValueError):
        reader.join_text([Word(text="A", box=[0, 50, 10, float("nan")]), Word(text="B", box=[0, 10, 10, 20])])


def test_read_filters_by_confidence(monkeypatch):
    words = [Word("a", 0.3), Word("b", 0.29), Word("c", 0.0)]
    monkeypatch.setattr(reader, "_HAS_EASYOCR", False)
    monkeypatch.setattr(reader, "_HAS_TESSERACT", True)
    monkeypatch.setattr(reader, "_read_tesseract", lambda image, langs: list(words))
    assert [w.text for w in reader.read(None)] == ["a"]
    assert [w.text for w in reader.read(None, min_conf=0)] == ["a", "b", "c"]
    assert [w.text for w in reader.read(None, None, "0.29")] == ["a", "b"]


def test_no_engine(monkeypatch):
    monkeypatch.setattr(reader, "_HAS_EASYOCR", False)
    monkeypatch.setattr(reader, "_HAS_TESSERACT", False)
    assert reader.available_backends() == [] and reader.has_backend() is False
    assert reader.read(label()) == []


# ---------------------------------------------------------------- EasyOCR


class StubReader:
    """Records how it was built and what it read; returns the results it was given."""

    built = []
    results = []

    def __init__(self, langs, **kwargs):
        StubReader.built.append((langs, kwargs))
        self.seen = []

    def readtext(self, image):
        self.seen.append(image)
        return StubReader.results


@pytest.fixture
def easy(monkeypatch, home):
    StubReader.built = []
    StubReader.results = []
    monkeypatch.setattr(reader, "_easyocr", types.SimpleNamespace(Reader=StubReader))
    monkeypatch.setattr(reader, "_HAS_EASYOCR", True)
    monkeypatch.setattr(reader, "_EASY_READERS", {})
    return StubReader


SQUARE = [(10, 20), (110, 20), (110, 60), (10, 60)]


def test_easyocr_words_and_only_easyocr(easy, monkeypatch):
    easy.results = [(SQUARE, "  AB12  ", 0.87), ([(0, 0), (1, 1)], "   ", 0.99), ([1, 2, 3], "odd", "0.5")]
    monkeypatch.setattr(reader, "_HAS_TESSERACT", True)
    monkeypatch.setattr(reader, "_read_tesseract", lambda *a: pytest.fail("Tesseract consulted"))
    words = reader.read(label(), min_conf=0)
    assert words == [Word("AB12", 0.87, [10, 20, 100, 40], "easyocr"), Word("odd", 0.5, None, "easyocr")]
    assert reader.available_backends() == ["easyocr", "tesseract"]
    easy.results = []
    assert reader.read(label()) == []  # EasyOCR found nothing: still no Tesseract


def test_easy_reader_built_once_per_tuple(easy, monkeypatch, caplog, home):
    from oxbel import config

    monkeypatch.setitem(sys.modules, "torch", types.SimpleNamespace(cuda=types.SimpleNamespace(is_available=lambda: 1)))
    caplog.set_level(logging.INFO, "oxbel.ocr")
    first = reader._get_easy_reader(("en", "ko"))
    assert reader._get_easy_reader(("en", "ko")) is first
    reader._get_easy_reader(("ko", "en"))
    folder = config.weights_root() / "easyocr"
    assert folder.is_dir()
    assert easy.built == [(["en", "ko"], dict(gpu=True, model_storage_directory=str(folder), download_enabled=True)),
                          (["ko", "en"], dict(gpu=True, model_storage_directory=str(folder), download_enabled=True))]
    infos = [r for r in caplog.records if r.levelno == logging.INFO]
    assert [r.getMessage() for r in infos][0] == (
        f"loading easyocr Reader: langs=('en', 'ko') dir={folder} (downloads once if missing)")
    assert len(infos) == 2


@pytest.mark.parametrize("torch", [None, types.SimpleNamespace(cuda=types.SimpleNamespace(
    is_available=lambda: (_ for _ in ()).throw(RuntimeError("no driver"))))])
def test_easy_reader_without_gpu(easy, monkeypatch, torch):
    monkeypatch.setitem(sys.modules, "torch", torch)
    reader._get_easy_reader(("en",))
    assert easy.built[0][1]["gpu"] is False


def test_easy_reader_failing_to_build(easy, monkeypatch, caplog):
    def broken(langs, **kwargs):
        raise OSError("model files missing and no network")

    monkeypatch.setattr(reader, "_easyocr", types.SimpleNamespace(Reader=broken))
    caplog.set_level(logging.DEBUG, "oxbel.ocr")
    assert reader.read(label()) == []
    [debug] = [r for r in caplog.records if r.levelno == logging.DEBUG]
    assert debug.msg == EASY_DEBUG and isinstance(debug.args[0], OSError)
    assert reader._EASY_READERS == {}


def test_easyocr_keeps_words_before_a_bad_result(easy, caplog):
    easy.results = [(SQUARE, "one", 0.9), (SQUARE, "two", 0.9), (SQUARE, "three")]
    caplog.set_level(logging.DEBUG, "oxbel.ocr")
    assert [w.text for w in reader.read(label())] == ["one", "two"]
    assert [r.msg for r in caplog.records if r.levelno == logging.DEBUG] == [EASY_DEBUG]


def test_easyocr_gets_the_reduced_image(easy):
    easy.results = [(SQUARE, "x", 0.9)]
    [w] = reader.read(np.zeros((1000, 3200, 3), np.uint8))
    assert w.box == [20, 40, 200, 80]
    seen = reader._EASY_READERS[("en",)].seen[0]
    assert seen.shape == (500, 1600, 3)


@pytest.mark.parametrize("bbox, scale, box", [
    (SQUARE, 1.0, [10, 20, 100, 40]), (SQUARE, 0.5, [20, 40, 200, 80]),
    ([(12.75, 30.5), (100.5, 30.5), (100.5, 70.25), (12.75, 70.25)], 1.0, [12, 30, 87, 39]),
    ([10, 20, 110, 60], 1.0, [10, 20, 100, 40]),
    ([1, 2, 3], 1.0, None), ([], 1.0, None), (SQUARE, 0, None), ([("a", "b")], 1.0, None),
    # a coordinate that is no number (None reads as NaN) spoils the box, wherever it sits
    ([(float("nan"), 20)] + SQUARE[1:], 1.0, None), (SQUARE[:3] + [(10, None)], 1.0, None),
])
def test_bbox_to_xywh(bbox, scale, box):
    assert reader._bbox_to_xywh(bbox, scale) == box


# ---------------------------------------------------------------- Tesseract


class StubTesseract:
    """Reports `data` (or, a list, its entries one read after the other), whose boxes are in the pixels of a
    picture `height` high (or, a list, as high as each read's entry says; none: the picture handed), in the pixels
    of the picture it is handed, which may frame that one in a margin."""

    Output = types.SimpleNamespace(DICT="dict")

    def __init__(self, data, height):
        self.data, self.height = data, height
        self.calls = []

    def image_to_data(self, image, **kwargs):
        self.calls.append((image, kwargs))
        if isinstance(self.data, list):
            data = self.data[len(self.calls) - 1] if len(self.calls) <= len(self.data) else dict(text=[])
        else:
            data = self.data
        height = self.height[len(self.calls) - 1] if isinstance(self.height, list) else self.height
        if height is None:
            return data
        margin = (image.shape[0] - height) // 2
        return {key: [v + margin for v in values] if key in ("left", "top") else values
                for key, values in data.items()}


def first_reads(stub, count):
    """The first `count` reads the stub was asked for, where any after them read lines again, cut out as one block
    (scaled, or without a mark beside them): two at most."""
    further = stub.calls[count:]
    assert len(further) <= 2 and all(options.get("config") == "--psm 6" for _, options in further)
    return stub.calls[:count]


def tesseract(monkeypatch, data, height=None):
    """The stub in place of Tesseract, handed the picture as it is: what it reports stands for what print there is."""
    stub = StubTesseract(data, height)
    monkeypatch.setattr(reader, "_pytesseract", stub)
    # the pass finds a line all over the picture: where the first read finds nothing, its block is the picture
    monkeypatch.setattr(reader, "_print_alone", lambda gray, expects_text=False: (
        gray, False, True, [(0.0, 0.0, float(gray.shape[1]), float(gray.shape[0]))]))
    return stub


ROW = dict(left=[0, 0, 80], top=[0, 0, 40], width=[0, 0, 160], height=[0, 0, 32])


@pytest.mark.parametrize("conf, expected", [(96.5, 0.965), (-1, 0.0), (0, 0.0), ("91", 0.91)])
def test_tesseract_words(monkeypatch, conf, expected):
    stub = tesseract(monkeypatch, dict(text=["", " ", "ABC"], conf=[-1, -1, conf], **ROW), height=120)
    assert reader._read_tesseract(label(), ("en",)) == [Word("ABC", expected, [80, 40, 160, 32], "tesseract")]
    image, kwargs = stub.calls[0]
    assert image.ndim == 2 and kwargs == dict(lang="eng", output_type="dict")


def test_tesseract_boxes_back_in_full_pixels(monkeypatch):
    tesseract(monkeypatch, dict(text=["ABC"], conf=[90], left=[80], top=[40], width=[160], height=[32]), height=1067)
    [w] = reader._read_tesseract(np.zeros((2000, 3000), np.uint8), ("en",))
    assert w.box == [150, 75, 300, 60]


@pytest.mark.parametrize("shape, background", [((120, 700), 255), ((30, 200), 40), ((2000, 3000), 0)])
def test_a_picture_read_as_nothing_is_read_again_as_one_block_framed_in_its_background(monkeypatch, shape,
                                                                                       background):
    picture = np.full(shape, background, np.uint8)
    picture[shape[0] // 3:shape[0] // 2, 5:-5] = 255 - background  # a line of text, darker or lighter
    stub = tesseract(monkeypatch, dict(text=[]))
    reader._read_tesseract(picture, ("en",))
    read, _ = reader._downscale(picture)
    (first, as_is), (handed, block) = first_reads(stub, 2)
    assert np.array_equal(first, read) and "config" not in as_is
    assert block == dict(lang="eng", config="--psm 6", output_type="dict")
    margin = (handed.shape[0] - read.shape[0]) // 2
    assert margin >= 10 and handed.shape == (read.shape[0] + 2 * margin, read.shape[1] + 2 * margin)
    assert np.array_equal(handed[margin:-margin, margin:-margin], read)
    ring = np.concatenate([handed[:margin].ravel(), handed[-margin:].ravel(), handed[:, :margin].ravel()])
    assert (ring == background).all()


def test_a_box_that_reaches_into_the_margin_ends_at_the_pictures_edge(monkeypatch):
    # In Tesseract's own pixels, around a 700 x 120 label framed in a margin of 60 px; an A printed in its corner
    tesseract(monkeypatch, [dict(text=[]), dict(text=["A"], conf=[90], left=[2], top=[55], width=[100], height=[30])])
    corner = np.full((120, 700), 255, np.uint8)
    cv2.putText(corner, "A", (4, 22), cv2.FONT_HERSHEY_SIMPLEX, 0.8, 0, 2)
    [w] = reader._read_tesseract(corner, ("en",))
    assert w.box == [0, 0, 42, 25]


def words_of(*confs, top=54, texts=None):
    """Words W0, W1 ... (or `texts`) read with `confs`, 12 px tall at `top`, 10 px apart along the line."""
    return dict(text=texts or [f"W{i}" for i in range(len(confs))], conf=list(confs),
                left=[10 * i for i in range(len(confs))], top=[top] * len(confs), width=[8] * len(confs),
                height=[12] * len(confs))


def strokes(count=5, top=54):
    """A white picture 700 x 120 with a printed stroke where each word of `words_of` stands."""
    picture = np.full((120, 700), 255, np.uint8)
    for i in range(count):
        picture[top:top + 12, 10 * i + 3:10 * i + 6] = 0
    return picture


@pytest.mark.parametrize("as_given, one_block, page, kept, reads", [
    (words_of(96, 55), words_of(95, 95, 95), None, ["W0", "W1"], 1),        # words read: that read stands
    (words_of(30), words_of(95), None, ["W0"], 1),
    (words_of(), words_of(95, 91), None, ["W0", "W1"], 2),                  # nothing read: the block read
    (words_of(), words_of(55, 95, 52), None, ["W0", "W1", "W2"], 2),
    # print read, none of it surely: the page layout reads it framed, and what of that reads as print stands
    (words_of(), words_of(60, 45, 79, 33), words_of(60, 45), ["W0", "W1"], 3),
    (words_of(), words_of(60, 45, 79, 33), words_of(), [], 3),
    # marks alone are no print, however surely read
    (words_of(), words_of(95, 91, texts=["==", "~~"]), None, [], 2),
])
def test_a_picture_read_as_nothing_reads_as_one_block_when_that_reads_a_word_surely(monkeypatch, as_given, one_block,
                                                                                      page, kept, reads):
    stub = tesseract(monkeypatch, [as_given, one_block, page], height=120)
    words = reader._read_tesseract(strokes(), ("en",))
    assert [w.text for w in words] == kept and len(first_reads(stub, reads)) == reads
    assert all(w.box[1] == 54 for w in words)  # in the picture's pixels, whichever read


def rings(top, count=4, height=120):
    """A white picture 700 x `height` with a line of glyph-shaped rings 12 px tall at `top`, where each word of
    `words_of` stands (count 1: a lone glyph)."""
    picture = np.full((height, 700), 255, np.uint8)
    for i in range(count):
        cv2.rectangle(picture, (10 * i, top), (10 * i + 7, top + 11), 0, 1)
    return picture


# A line of glyphs 12 px tall nearer than 9 px (three quarters of their height) to the top or bottom edge: the page
# layout reads the picture framed, once, and what of that reads as print stands; where it reads no word of a letter or
# digit, one block framed, whose print stands where the engine is sure of it. Farther, or a lone glyph: the picture
# as it is, once.
@pytest.mark.parametrize("top, count, reads, kept, framed", [
    (9, 4, [words_of(91, 92, top=9)], [("W0", 0.91), ("W1", 0.92)], []),
    (99, 4, [words_of(91, top=99)], [("W0", 0.91)], []),
    (8, 1, [words_of(91, top=8)], [("W0", 0.91)], []),
    (8, 4, [words_of(63, 63, top=8)], [("W0", 0.63), ("W1", 0.63)], [None]),
    (100, 4, [words_of(63, 63, top=100)], [("W0", 0.63), ("W1", 0.63)], [None]),
    (0, 4, [words_of(90, 95, 55, top=0)], [("W0", 0.9), ("W1", 0.95), ("W2", 0.55)], [None]),
    # no word of a letter or digit in the framed read (nothing, a label's edge, words too unsure): one block
    (5, 4, [dict(text=[]), words_of(95, 91, top=5)], [("W0", 0.95), ("W1", 0.91)], [None, "--psm 6"]),
    (5, 4, [words_of(96, texts=["|"], top=5), words_of(95, top=5)], [("W0", 0.95)], [None, "--psm 6"]),
    (5, 4, [words_of(22, 25, top=5), words_of(60, 70, top=5)], [], [None, "--psm 6"]),
])
def test_a_line_near_the_top_or_bottom_edge_is_read_framed_once(monkeypatch, top, count, reads, kept, framed):
    stub = tesseract(monkeypatch, reads, height=120)
    picture = rings(top, count)
    words = reader._read_tesseract(picture, ("en",))
    assert [(w.text, w.conf) for w in words] == kept
    assert all(w.box[1] == top for w in words)
    if not framed:  # the picture as it is
        [(handed, options)] = first_reads(stub, 1)
        assert np.array_equal(handed, picture) and options == dict(lang="eng", output_type="dict")
    else:
        reads = first_reads(stub, len(framed))
        assert [(handed.shape[0] > 120, options.get("config")) for handed, options in reads] == [
            (True, config) for config in framed]


def code_beside_a_line(height, width):
    """A QR code 20 px from the top, a third of the picture tall, beside a line of text."""
    image = np.full((height, width, 3), 225, np.uint8)
    side = height // 3
    code = cv2.resize(cv2.QRCodeEncoder.create().encode("LOT-4711"), (side, side), interpolation=cv2.INTER_NEAREST)
    image[20:20 + side, 20:20 + side] = code[..., None]
    cv2.putText(image, "LOT 4711", (side + 60, 20 + side // 2), cv2.FONT_HERSHEY_SIMPLEX, height / 240, (0, 0, 0),
                max(2, height // 120))
    return image


def with_at(picture, mark, top):
    """`picture` (grey) with `mark` (grey) pasted 20 px from its left, `top` px from its top (negative: from its
    bottom)."""
    picture = picture.copy()
    h, w = mark.shape
    y = top if top >= 0 else picture.shape[0] + top - h
    picture[y:y + h, 20:20 + w] = mark
    return picture


def bars(first12="590123412345"):
    from ..barcode.test_decoder import ean13_bars

    return ean13_bars(first12, module=2, height=60)[1]


def datamatrix():
    from ..barcode.test_decoder import datamatrix_image

    return datamatrix_image("LOT-4711", module=6)


def two_lines(top, light_on_dark=False):
    label = cv2.cvtColor(printed(["LOT 4711", "2026-12-14"], FONTS[0], 30, top=top, seed=0, height=120),
                         cv2.COLOR_BGR2GRAY)
    return 255 - label if light_on_dark else label


QR = cv2.resize(cv2.QRCodeEncoder.create().encode("LOT-4711"), None, fx=6, fy=6, interpolation=cv2.INTER_NEAREST)
PAGE = np.full((480, 640), 225, np.uint8)


# Whether a printed line comes near the top or bottom edge is told from the picture's pixels before the engine runs:
# two glyphs of like height side by side, each nearer than three quarters of its height. A code, a barcode's bars or
# a row of discs is no line of print.
@pytest.mark.parametrize("picture, framed", [
    (lambda: two_lines(0), True), (lambda: two_lines(6), True), (lambda: two_lines(46), True),
    (lambda: two_lines(2, light_on_dark=True), True),
    (lambda: two_lines(30), False),
    (lambda: with_at(PAGE, QR, 0), False), (lambda: with_at(PAGE, QR, 10), False),
    (lambda: with_at(PAGE, QR, -4), False), (lambda: with_at(PAGE, datamatrix(), 2), False),
    (lambda: with_at(PAGE, bars(), 0), False), (lambda: with_at(PAGE, bars(), -2), False),
    (lambda: cv2.cvtColor(code_beside_a_line(480, 640), cv2.COLOR_BGR2GRAY), False),
    (lambda: np.hstack([with_at(PAGE[:, :120], cv2.circle(np.full((90, 90), 225, np.uint8), (45, 45), 40, 40, -1),
                                -5)] * 5), False),
], ids=["line at the top", "line 6 px down", "line at the bottom", "light line on dark", "line 30 px down",
        "qr code at the top", "qr code 10 px down", "qr code at the bottom", "datamatrix at the top",
        "bars at the top", "bars at the bottom", "code beside a line", "discs at the bottom"])
def test_whether_print_runs_to_the_top_or_bottom_edge_is_told_from_the_pixels(monkeypatch, picture, framed):
    stub = tesseract(monkeypatch, dict(text=[]))
    image = picture()
    reader._read_tesseract(image, ("en",))
    first, _ = stub.calls[0]
    assert (first.shape != image.shape[:2]) == framed



def knurled(pitch=8, width=640, height=400, seed=0):
    """A bare knurled part: grooves `pitch` px apart crossing at right angles."""
    part = np.clip(np.random.default_rng(seed).normal(150, 8, (height, width)), 0, 255).astype(np.uint8)
    for start in range(-height, width + height, pitch):
        cv2.line(part, (start, 0), (start + height, height), 60, 2, cv2.LINE_AA)
        cv2.line(part, (start, height), (start + height, 0), 60, 2, cv2.LINE_AA)
    return cv2.GaussianBlur(part, (0, 0), 0.8)


def speckled(width=640, height=400, seed=0, density=0.01):
    """A bare part speckled with dark dots of 1 to 3 px."""
    rng = np.random.default_rng(seed)
    part = np.clip(rng.normal(200, 5, (height, width)), 0, 255).astype(np.uint8)
    count = round(width * height * density)
    for x, y, size in zip(rng.integers(0, width, count), rng.integers(0, height, count), rng.integers(1, 4, count)):
        cv2.circle(part, (int(x), int(y)), int(size) // 2, 50, -1)
    return part


def mesh(pitch=9, wire=3, width=640, height=400, seed=0):
    """A bare woven wire mesh: dark square openings between light wires, lit unevenly."""
    rng = np.random.default_rng(seed)
    part = np.clip(rng.normal(180, 6, (height, width)) + np.linspace(-20, 20, width), 0, 255).astype(np.uint8)
    for y in range(0, height, pitch):
        for x in range(0, width, pitch):
            part[y + wire:y + pitch, x + wire:x + pitch] = 60
    return cv2.GaussianBlur(part, (0, 0), 0.7)


# Before the read the marks that are no print are painted in the background: the print's pixels stay as they are, a
# code's or a logo's go, and a picture without a line of print is not read at all.
@pytest.mark.parametrize("mark, line, font, cap, where", [
    (lambda: qr_symbol("LOT-4711", 4), "LOT 4711", FONTS[0], 24, "above"),
    (lambda: qr_symbol("LOT-4711", 3), "LOT 4711", FONTS[0], 24, "left"),
    (lambda: code_or_logo(1), "MFG 2612", FONTS[2], 18, "below"),  # a DataMatrix
    (lambda: datamatrix_symbol("LOT8884-2026", side=34), "生产日期 2026.12.15", WQY, 20, "left"),
    # a large code's blurred edge reaches a module past it at most, not into the print close under it
    (lambda: datamatrix_symbol("LOT9536-2026", 10), "批号 4711", WQY, 19, "above"),
    (lambda: logo("disc", 40), "REF 0815", FONTS[7], 24, "left"),
    (lambda: logo("disc", 40), "GRÖSSE 42", FONTS[0], 28, "left"),  # nearly as tall as the line
    (lambda: logo("rings", 40), "50% OFF", FONTS[5], 28, "below"),
    (lambda: logo("arrow", 56), "(C) 2026", FONTS[4], 21, "left"),
    # bold, its E and B filled past a glyph's fill: R and F stand a blank apart
    (lambda: logo("disc", 56), "REF BATCH 0815", FONTS[3], 28, "below"),
    # the marks above or below a glyph within its line's reach, and a syllable's parts, are its print
    (lambda: qr_symbol("LOT-4711", 3), "MÜNCHEN 2026", FONTS[0], 24, "above"),
    (lambda: code_or_logo(1), "QUALITÉ ÉTÉ", FONTS[5], 21, "below"),
    (lambda: qr_symbol("LOT-4711", 3), "ÉTÉ", FONTS[5], 24, "left"),
    (lambda: logo("disc", 40), "ÖL 5L", FONTS[0], 21, "below"),
    (lambda: code_or_logo(1), "제조일자 2026.12.15", NANUM, 24, "above"),
    (lambda: logo("arrow", 56), "유통기한 2027.06.30", NANUM, 21, "left"),
    # the closed strokes of a character (口, 回, 品, the box under the roof of 賞, ㅁ and ㅇ) are its own
    (lambda: qr_symbol("LOT-4711", 3), "品質 回路", IPA_GOTHIC, 24, "left"),
    (lambda: logo("disc", 40), "賞味期限 2027年", IPA_GOTHIC, 24, "above"),
    (lambda: logo("disc", 40), "賞味期限 2027年", IPA_GOTHIC, 21, "left"),  # 賞's roof and shell interlock
    (lambda: code_or_logo(1), "保质期 12个月", WQY, 28, "below"),
    (lambda: logo("rings", 40), "생산라인 3 품번 KR-2231", NANUM, 24, "above"),
    # a logo a word's blank before the line, as tall as its glyphs (the Q's tail makes the line taller)
    (lambda: logo("arrow", 40), "REF 0815 QTY 250", FONTS[0], 21, "left"),
    (lambda: logo("arrow", 40), "検査 合格", IPA_GOTHIC, 28, "left"),
    (lambda: logo("disc", 40), "净含量 500克", WQY, 28, "left"),
    (lambda: logo("rings", 40), "賞味期限 2027年", IPA_GOTHIC, 28, "left"),  # a ring in a ring in a ring
    # a disc cut in two a blank before bold print: its thickest stroke no thicker than where a bold 4's cross, its
    # strokes as a rule far thicker than the glyphs'
    (lambda: logo("disc", 32), "PIÈCE 4", FONTS[7], 26, "left"),
    (lambda: logo("disc", 40), "LOT N° 4711", FONTS[7], 36, "left"),
    # a solid disc a blank before the line: a CJK character blurred shut is solid too, but inks its corners
    (lambda: logo("solid", 36), "MÜNCHEN 80331", FONTS[1], 29, "left"),
    (lambda: logo("solid", 28), "品质 检验", WQY, 22, "left"),
    # a CE mark: a C and an E of print beside it, round as they are, are the line's
    (lambda: logo("ce", 48), "PIÈCE 4", FONTS[7], 30, "left"),
    (lambda: logo("ce", 40), "MÜNCHEN 80331", FONTS[0], 14, "above"),
    (lambda: logo("ce", 40), "CHARGE 4711", FONTS[2], 14, "above"),
    (lambda: logo("ce", 48), "À CONSOMMER 12/2026", FONTS[2], 22, "above"),
    (lambda: logo("ce", 64), "製造番号 4711", IPA_GOTHIC, 28, "left"),
    (lambda: askew(logo("ce", 64), 3), "GEWICHT 2,5 kg", FONTS[1], 36, "left"),
    # an arrow drawn with a pen, as tall as bold print a blank after it; a character shaped like one stays (ト's
    # stem is no tip, 十's bar no widening head)
    (lambda: logo("pen arrow", 40), "NET 500 g", FONTS[3], 36, "left"),
    (lambda: logo("pen arrow", 48), "NET 500 g", FONTS[7], 48, "left"),
    (lambda: np.full((40, 40), 255, np.uint8), "ロット ト", IPA_GOTHIC, 28, "left"),
    (lambda: np.full((40, 40), 255, np.uint8), "数量 十", IPA_GOTHIC, 28, "left"),
    (lambda: np.full((40, 40), 255, np.uint8), "12 V +", FONTS[3], 30, "left"),
    # characters of parts set one over another, beside taller ones: 品's three boxes
    (lambda: np.full((40, 40), 255, np.uint8), "品質", IPA_GOTHIC, 14, "left"),
    (lambda: np.full((40, 40), 255, np.uint8), "◎ 品質 合格", IPA_GOTHIC, 28, "left"),
    # a round logo far taller than the line's glyphs, two rings deep as ◎ is
    (lambda: logo("ring in a ring", 52), "DATE LIMITE 03/27", FONTS[3], 31, "left"),
    (lambda: np.full((40, 40), 255, np.uint8), "器 出品", WQY, 21, "left"),
    # a line of a character's small parts within it: 小's side strokes, its stem and 川 beside
    (lambda: np.full((40, 40), 255, np.uint8), "小川", IPA_GOTHIC, 21, "left"),
    # a syllable's parts that touch one over the other (번), and one the line reaches from its far side (원)
    (lambda: np.full((40, 40), 255, np.uint8), "로트 번호 4711", NANUM, 21, "left"),
    (lambda: np.full((40, 40), 255, np.uint8), "응원 영양", NANUM, 18, "left"),
    (lambda: np.full((40, 40), 255, np.uint8), "응원 영양", NANUM, 21, "left"),
], ids=["qr code above", "qr code beside", "datamatrix below", "datamatrix of 2 px a module beside", "large datamatrix close above", "disc beside", "disc beside tall capitals",
        "rings below", "arrow beside",
        "bold line", "umlaut", "accents", "accented word alone", "accented capital", "hangul", "hangul beside",
        "japanese beside a code", "japanese under a logo", "japanese beside a logo", "chinese over a code",
        "hangul with closed strokes", "arrow a blank before a line", "arrow a blank before japanese",
        "disc a blank before chinese", "rings a blank before japanese", "disc before bold print",
        "disc before bold capitals", "solid disc before serif print", "solid disc before chinese",
        "ce mark before bold print", "ce mark above small print", "ce mark above smaller print", "ce mark above monospace",
        "ce mark before japanese", "ce mark askew", "pen arrow before bold print", "pen arrow as tall as bold print",
        "katakana to at a line's end", "ten at a line's end", "plus at a line's end", "stacked boxes", "stacked boxes beside a sign",
        "rings far taller than the line",
        "stacked boxes in chinese", "strokes of one character beside another", "hangul parts touching",
        "hangul part reached from afar", "hangul part reached from afar, larger"])
def test_the_marks_that_are_no_print_are_painted_over_before_the_read(require_engine, mark, line, font, cap, where):
    require_engine(Path(font).is_file(), Path(font).name)
    mark = mark()
    grey = cv2.cvtColor(marked_label(mark, line, font, cap, where), cv2.COLOR_BGR2GRAY)
    print_alone = cv2.cvtColor(marked_label(np.full_like(mark, 255), line, font, cap, where), cv2.COLOR_BGR2GRAY)
    ink = print_alone < 128
    alone = reader._print_alone(grey)[0]
    assert np.array_equal(alone[ink], grey[ink]) and not (alone[~ink] < 128).any()


# A rule drawn close under a line (an underline) is no print, however long: Tesseract's page layout read the line
# above one short of its first characters (期限 2027年3月 for 賞味期限 2027年3月), or all of it unsurely.
@pytest.mark.parametrize("line, font, cap, rise", [
    ("賞味期限 2027年3月", IPA_GOTHIC, 33, 0), ("CAV 3", FONTS[2], 24, 0), ("LOT N° 4711", FONTS[7], 36, 0),
    ("제조일자 2026.12.15", NANUM, 21, 0), ("GEWICHT 2,5 kg", FONTS[1], 36, 14),
], ids=["japanese", "short line", "bold", "hangul", "photographed askew"])
def test_a_rule_under_a_line_is_painted_over(require_engine, line, font, cap, rise):
    require_engine(Path(font).is_file(), Path(font).name)
    bare = cv2.cvtColor(marked_label(np.full((8, 8), 255, np.uint8), line, font, cap, "left"), cv2.COLOR_BGR2GRAY)
    bare = cv2.copyMakeBorder(bare, 0, rise, 0, 0, cv2.BORDER_REPLICATE)
    ink = bare < 128
    rows, columns = np.nonzero(ink)
    ruled = bare.copy()
    # `rise` px lower at its left end than at its right: its box is then far taller than a quarter of the line
    cv2.line(ruled, (int(columns.min()), int(rows.max()) + 5 + rise), (int(columns.max()), int(rows.max()) + 5), 20, 3)
    alone = reader._print_alone(ruled)[0]
    assert np.array_equal(alone[ink], ruled[ink]) and not (alone[~ink] < 128).any()


# A character of interlocked parts (the roof and the shell of 賞, the parts of 격) at a line's end is weighed against
# the line's marks, not its box: photographed askew, the line's box is taller than its glyphs by its rise, and 賞 was
# painted. Its marks are a Hangul syllable's parts too, and parts set one over another count as one (ㅎ over ㅂ).
@pytest.mark.parametrize("line, font, tilt", [
    ("賞味期限 2027年3月", IPA_P_GOTHIC, 0), ("賞味期限 2027年3月", IPA_P_GOTHIC, 3), ("賞味期限 2027年3月", IPA_P_GOTHIC, 4),
    ("합격 품번", NANUM, 0),
])
def test_a_character_of_interlocked_parts_stays_at_the_end_of_a_line_photographed_askew(require_engine, line, font,
                                                                                         tilt):
    require_engine(Path(font).is_file(), Path(font).name)
    label = cv2.cvtColor(marked_label(np.full((8, 8), 255, np.uint8), line, font, 30, "left"), cv2.COLOR_BGR2GRAY)
    label = cv2.copyMakeBorder(label, 20, 20, 0, 0, cv2.BORDER_REPLICATE)
    rows, columns = label.shape
    turn = cv2.getRotationMatrix2D((columns / 2, rows / 2), tilt, 1.0)
    askew = cv2.warpAffine(label, turn, (columns, rows), borderMode=cv2.BORDER_REPLICATE)
    ink = askew < 128
    assert np.array_equal(reader._print_alone(askew)[0][ink], askew[ink])


# The parts of CJK characters may make a row of their own within the line (the upper halves of 检验): that row is
# the line's, not a line the page layout missed. Taken for one, it was read again alone, as other characters (栓 and
# 哈 for 检验 read right).
@pytest.mark.parametrize("line, font, cap", [("品质 检验", WQY, 59), ("生产日期 2026.12.15", IPA_GOTHIC, 40)])
def test_no_line_the_pass_finds_lies_within_another(require_engine, line, font, cap):
    require_engine(Path(font).is_file(), Path(font).name)
    grey = cv2.cvtColor(marked_label(np.full((8, 8), 255, np.uint8), line, font, cap, "left"), cv2.COLOR_BGR2GRAY)
    lines = reader._print_alone(grey)[3]
    assert lines and not [(a, b) for a in lines for b in lines if a is not b and
                          b[0] - 2 <= a[0] and a[2] <= b[2] + 2 and b[1] - 2 <= a[1] and a[3] <= b[3] + 2]


# The parts of a Hangul syllable set one over another touch, or share a row or three (ㅂㅓ over ㄴ of 번, bold or
# large): they are stacked, not interlocked as the halves of a cut disc are, which share most of their rows. Taken
# for interlocked, they started no line: 로트 번호 beside a QR code held none, and nothing was read; in a rounded face
# the line split in two. A CJK character's parts stack so too (今 over 口 of 含).
@pytest.mark.parametrize("line, face, cap, one_line", [
    ("로트 번호", "NanumGothicBold", 44, True), ("로트 번호", "NanumGothic", 24, True),
    ("로트 번호", "NanumMyeongjo", 32, True), ("로트 번호", "NanumSquareB", 32, True),
    ("합격", "NanumMyeongjoBold", 44, True), ("净含量 500克", None, 60, False),
])
def test_the_parts_of_a_character_set_one_over_another_are_a_glyph_of_its_line(require_engine, line, face, cap,
                                                                             one_line):
    font = f"/usr/share/fonts/truetype/nanum/{face}.ttf" if face else WQY
    require_engine(Path(font).is_file(), Path(font).name)
    grey = cv2.cvtColor(marked_label(np.full((8, 8), 255, np.uint8), line, font, cap, "left"), cv2.COLOR_BGR2GRAY)
    ink = grey < 128
    alone, _, lined, lines = reader._print_alone(grey)[:4]
    assert lined and np.array_equal(alone[ink], grey[ink])
    assert len(lines) == 1 or not one_line


# The roofs of 检验 make a short row of their own, among the strokes that 品, 质, 检 and 验 close round in the lines
# above and below: those strokes are the characters', not a field's, and the row stays print.
@pytest.mark.parametrize("cap", [22, 40, 48])
def test_a_row_of_characters_parts_among_their_closed_strokes_is_print(require_engine, cap):
    require_engine(Path(WQY).is_file(), Path(WQY).name)
    line = cv2.cvtColor(marked_label(np.full((8, 8), 255, np.uint8), "品质 检验", WQY, cap, "left"), cv2.COLOR_BGR2GRAY)
    grey = np.vstack([line[:-10], line[10:]])
    ink = grey < 128
    assert np.array_equal(reader._print_alone(grey)[0][ink], grey[ink])


def photographed(grey, contrast=0.7, blur=1.2, noise=5, quality=70, seed=0):
    """`grey` as a camera shows it: less contrast, blurred, with noise, stored as a JPEG."""
    shot = grey.astype(np.float32) * contrast + 255 * (1 - contrast) * 0.8
    shot = cv2.GaussianBlur(shot, (0, 0), blur) + np.random.default_rng(seed).normal(0, noise, shot.shape)
    _, stored = cv2.imencode(".jpg", np.clip(shot, 0, 255).astype(np.uint8), [cv2.IMWRITE_JPEG_QUALITY, quality])
    return cv2.imdecode(stored, cv2.IMREAD_GRAYSCALE)


# A CJK character photographed blurred is thickest where its strokes run together, as thick as a logo's; set as
# tight as its neighbours, it is the line's first character, not a logo before it (賞 of 賞味期限).
def test_a_blurred_character_set_tight_at_a_lines_end_is_print(require_engine):
    require_engine(Path(IPA_P_GOTHIC).is_file(), Path(IPA_P_GOTHIC).name)
    grey = cv2.cvtColor(marked_label(np.full((8, 8), 255, np.uint8), "賞味期限 2027年3月", IPA_P_GOTHIC, 37, "left"),
                        cv2.COLOR_BGR2GRAY)
    shot = photographed(grey)
    alone = reader._print_alone(shot)[0]
    assert not (np.abs(alone.astype(int) - shot)[grey < 100] > 30).any()


# The long-vowel mark ー is a stroke two pixels tall at 24 px, no glyph by its shape: judged as a letter that is not
# print, it was left out of the line, and ト after it then stood as far from コレ as a mark set apart does.
@pytest.mark.parametrize("underlined", [False, True])
def test_a_long_vowel_mark_keeps_its_place_in_the_word(require_engine, underlined):
    require_engine(Path(IPA_GOTHIC).is_file(), Path(IPA_GOTHIC).name)
    grey = cv2.cvtColor(marked_label(np.full((8, 8), 255, np.uint8), "チョコレート", IPA_GOTHIC, 24, "left"),
                        cv2.COLOR_BGR2GRAY)
    if underlined:
        ink_rows = np.flatnonzero((grey < 128).any(axis=1))
        grey[ink_rows[-1] + 5:ink_rows[-1] + 7, 20:-14] = 20
    words = reader.read(cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR), ("ja",), 0.3, expects_text=True)
    assert reader.join_text(words).replace(" ", "") == "チョコレート"


# A solid disc photographed is ragged along its rim, its lowest or leftmost pixels a few px off its middle, and a
# small recycling mark photographed blurred is one round blot, lopsided: each is no print beside the line.
@pytest.mark.parametrize("kind, size, line, cap, blur, seed", [
    ("solid", 40, "型号 AB-123", 40, 1.2, 4), ("solid", 56, "型号 AB-123", 40, 1.2, 5),
    ("solid", 64, "型号 AB-123", 40, 1.2, 1), ("recycling", 25, "生产日期 2026.12.15", 29, 1.8, 0),
    ("recycling", 28, "生产日期 2026.12.15", 29, 2.2, 1),
])
def test_a_photographed_round_logo_beside_a_line_is_painted_over(require_engine, kind, size, line, cap, blur, seed):
    require_engine(Path(WQY).is_file(), Path(WQY).name)
    grey = cv2.cvtColor(marked_label(logo(kind, size), line, WQY, cap, "left"), cv2.COLOR_BGR2GRAY)
    shot = photographed(grey, blur=blur, seed=seed)
    alone = reader._print_alone(shot)[0]
    mark = np.zeros(grey.shape, bool)
    mark[:, :14 + size + 2] = True
    assert not (alone[mark] < 110).any() and np.array_equal(alone[~mark & (grey < 100)], shot[~mark & (grey < 100)])


# A label's frame, photographed askew so that its ink misses its box's corners, is no print: the line took it in as
# the stroke of a character round it, or its print as the frame's own parts, and the page layout read nothing.
@pytest.mark.parametrize("line, font, cap, thickness, degrees", [
    ("NET 500 g", FONTS[0], 32, 2, -1.5), ("LOT 4711", FONTS[3], 16, 8, 1.0),
], ids=["thin", "thick round small print"])
def test_a_frame_round_a_line_is_painted_over_tilted(require_engine, line, font, cap, thickness, degrees):
    require_engine(Path(font).is_file(), Path(font).name)
    bare = cv2.cvtColor(marked_label(np.full((8, 8), 255, np.uint8), line, font, cap, "left"), cv2.COLOR_BGR2GRAY)
    bare = cv2.copyMakeBorder(bare, 30, 30, 30, 30, cv2.BORDER_REPLICATE)
    ink = bare < 128
    rows, columns = np.nonzero(ink)
    centre = (float(columns.min() + columns.max()) / 2, float(rows.min() + rows.max()) / 2)
    size = (float(columns.max() - columns.min() + cap), float(rows.max() - rows.min() + cap))
    corners = cv2.boxPoints((centre, size, degrees)).round().astype(np.int32)
    framed = bare.copy()
    cv2.polylines(framed, [corners], True, 20, thickness)
    alone = reader._print_alone(framed)[0]
    assert np.array_equal(alone[ink], framed[ink]) and not (alone[~ink] < 128).any()


@pytest.mark.parametrize("picture", [
    lambda: logo_plates()[2], lambda: logo_plates()[3], lambda: logo_plates()[4], lambda: with_at(PAGE, QR, 100),
    lambda: with_at(PAGE, datamatrix(), 100), lambda: cv2.cvtColor(brushed_metal(3), cv2.COLOR_BGR2GRAY),
    lambda: printed(["7"], FONTS[0], 30, top=40, seed=0), lambda: perforated(), lambda: perforated(pitch=16, seed=0),
    # the counters of a logo alone stand side by side, light on the dark the picture's ink is
    lambda: on_a_plate(logo("hazard", 150)), lambda: on_a_plate(logo("hazard", 300)),
], ids=["rings", "a ring", "linked rings", "qr code", "datamatrix", "bare metal", "one character alone",
        "perforated plate", "finer perforated plate", "hazard diamond", "large hazard diamond"])
def test_a_picture_without_a_line_of_print_holds_no_text(monkeypatch, picture):
    stub = StubTesseract(words_of(95), None)  # a word wherever it looked
    monkeypatch.setattr(reader, "_pytesseract", stub)
    image = picture()
    assert reader._read_tesseract(image, ("en",)) == [] and stub.calls == []


# A bare part's texture is no line of print, whatever its kind and size: like marks in a regular or random field.
# Every search of the pass for a mark's neighbours goes through a grid of cells, so a knurled part of 1600 x 900
# costs it tens of milliseconds, where weighing every pair of marks took half a minute.
@pytest.mark.parametrize("picture", [
    lambda: knurled(8), lambda: knurled(10, 1600, 900), lambda: knurled(8, 1280, 720, seed=1), lambda: knurled(6),
    lambda: speckled(), lambda: speckled(1600, 900, seed=1), lambda: speckled(seed=2, density=0.02),
    lambda: cv2.cvtColor(dots(1024, 768, 4, 0), cv2.COLOR_BGR2GRAY),
    lambda: cv2.cvtColor(dots(1024, 768, 6, 1), cv2.COLOR_BGR2GRAY),
    lambda: cv2.cvtColor(dots(1024, 768, 6, 5), cv2.COLOR_BGR2GRAY),
    lambda: mesh(), lambda: mesh(14, 4, 1600, 900), lambda: perforated(pitch=12, rows=70, columns=130),
], ids=["knurled", "knurled 1600x900", "knurled 1280x720", "fine knurling", "speckle", "speckle 1600x900",
        "dense speckle", "speckle of many greys", "dense speckle of many greys", "dense speckle of many greys, again",
        "mesh", "coarse mesh 1600x900", "fine perforation"])
def test_a_bare_textured_part_holds_no_line_of_print(monkeypatch, picture):
    stub = StubTesseract(words_of(95), None)  # a word wherever it looked
    monkeypatch.setattr(reader, "_pytesseract", stub)
    image = picture()
    assert reader._read_tesseract(image, ("en",)) == [] and stub.calls == []
    # where the text is expected, the part is read as it is: a row of its holes painted round left O's to read
    alone, one_mark, lined, *_ = reader._print_alone(image, expects_text=True)
    assert np.array_equal(alone, image) and one_mark is None and not lined


def grained(seed, spread, blur, width=640, height=480):
    """A bare grained part: noise of `spread` grey levels blurred by `blur` px round a mid grey."""
    noise = np.random.default_rng(seed).normal(0, spread, (height, width))
    return np.clip(125 + cv2.GaussianBlur(noise, (0, 0), blur), 0, 255).astype(np.uint8)


# The pass paints most of a grained part over and finds a chance row or two in what is left; between the paint, the
# grain is a field of specks to the page layout, which read such a part of 1600 x 1200 in 2.8 s where Tesseract
# alone reads the part as it is in 1.1 s. The rows are read alone, cut out.
@pytest.mark.parametrize("seed, spread, blur", [(7, 40, 1.0), (11, 40, 1.0), (14, 30, 2.0)])
@pytest.mark.parametrize("expects_text", [False, True])
def test_a_grained_part_painted_round_its_chance_rows_is_not_read_whole(monkeypatch, seed, spread, blur,
                                                                        expects_text):
    part = grained(seed, spread, blur)
    stub = StubTesseract(dict(text=[]), None)
    monkeypatch.setattr(reader, "_pytesseract", stub)
    assert reader._read_tesseract(part, ("en",), expects_text=expects_text) == []
    assert stub.calls and all(image.size < part.size / 2 for image, _ in stub.calls)


def dots_side_by_side(*dots):
    """A bare part of 320 x 240 with a few dots of several greys, and `dots` ((x, y, grey), 4 px round, or (x, y,
    grey, radius)) drawn in their order, each over the ones before."""
    part = np.full((240, 320), 197, np.uint8)
    for x, y, grey, *radius in [(30, 40, 60), (200, 60, 120), (150, 150, 90), (260, 200, 140), *dots]:
        cv2.circle(part, (x, y), radius[0] if radius else 4, grey, -1)
    return part


# A speckle's dots side by side read as `oe` or `ae`: a dot another dot was drawn over has a notch in its rim, and
# dots that overlap make one mark longer than square, and a grain touching one makes a spur. None is a letter, and
# the part holds no line.
@pytest.mark.parametrize("dots", [
    [(90, 210, 53), (103, 210, 93), (110, 209, 149)],
    [(90, 210, 53), (103, 210, 93), (109, 210, 93)],
    [(90, 210, 53), (103, 210, 93), (110, 212, 93)],
    [(90, 210, 53), (103, 210, 93), (107, 206, 93, 1)],
], ids=["notched by a lighter dot", "two dots run into one", "two dots run into one askew", "a grain on a dot's rim"])
def test_a_speckles_dots_side_by_side_are_no_line(dots):
    assert not reader._print_alone(dots_side_by_side(*dots))[2]


# Grain, brushing or noise links a part's marks into one cluster, or one mark, across the whole picture, where
# the engines searched 1600 x 900 pixels for a code at some 0.2 s a part; and a grained part has clusters the
# size of a code without a DataMatrix's finder, where libdmtx searched each to its time-out.
BOTH_ENGINES = ("pyzbar.pyzbar", "pylibdmtx.pylibdmtx")


@pytest.mark.parametrize("part, unasked", [
    (lambda: brushed_metal(12, 1600, 900), BOTH_ENGINES),
    (lambda: brushed_metal(13, 1600, 900), BOTH_ENGINES),
    (lambda: cv2.cvtColor(np.random.default_rng(0).integers(0, 256, (900, 1600), np.uint8), cv2.COLOR_GRAY2BGR),
     BOTH_ENGINES),
    (lambda: on_a_textured_part("", FONTS[0], 30, 3, label=False, width=1600, height=900), ("pylibdmtx.pylibdmtx",)),
    (lambda: on_a_textured_part("", FONTS[0], 30, 1, label=False), ("pylibdmtx.pylibdmtx",)),
], ids=["brushed metal", "brushed metal in one mark", "noise", "grained part", "grained region"])
def test_no_code_engine_searches_a_bare_textured_part_for_what_it_cannot_hold(monkeypatch, part, unasked):
    asked = []
    for engine in unasked:
        monkeypatch.setattr(pytest.importorskip(engine), "decode",
                            lambda *args, engine=engine, **kwargs: asked.append(engine) or [])
    reader._print_alone(cv2.cvtColor(part(), cv2.COLOR_BGR2GRAY), expects_text=True)
    assert asked == []


def random_texture(rng):
    """A grey picture of a random size (a line of pixels to a frame's) and kind: noise, stripes, a checker board,
    dots, strokes and boxes, print, or one grey; blurred or not."""
    rows, columns = (int(rng.choice([1, 2, 3, 7, 8, 31, 64, 199, 480])) for _ in range(2))
    kind = rng.integers(0, 7)
    if kind == 0:
        picture = rng.integers(0, 256, (rows, columns)).astype(np.uint8)
    elif kind == 1:
        picture = np.where((np.arange(columns) // int(rng.integers(1, 9))) % 2, 30, 220) * np.ones((rows, 1))
    elif kind == 2:
        size = int(rng.integers(1, 12))
        picture = np.where((np.add.outer(np.arange(rows) // size, np.arange(columns) // size)) % 2, 20, 235)
    elif kind == 3:
        picture = np.full((rows, columns), int(rng.integers(0, 256)))
    else:
        picture = np.full((rows, columns), 230, np.uint8)
        for _ in range(int(rng.integers(1, 400))):
            x, y = int(rng.integers(0, columns)), int(rng.integers(0, rows))
            size = int(rng.integers(1, 40))
            if kind == 4:
                cv2.circle(picture, (x, y), size // 4, 20, -1)
            elif kind == 5:
                cv2.rectangle(picture, (x, y), (x + size, y + size * 2), 20, int(rng.integers(-1, 4)) or 1)
            else:
                cv2.putText(picture, "LOT 4711 口回品", (x, y), cv2.FONT_HERSHEY_SIMPLEX, size / 30, 20, 1 + size // 20)
    picture = np.ascontiguousarray(picture, np.uint8)
    return cv2.GaussianBlur(picture, (0, 0), 0.8) if rng.integers(0, 2) and min(rows, columns) > 2 else picture


# The pass takes any picture: whatever its size and texture it ends, gives a picture of the same shape or none, and
# gives the same again; under the sanitizers, it reads and writes nothing outside its own memory.
def test_the_pass_takes_pictures_of_any_size_and_texture():
    rng = np.random.default_rng(20261215)
    for number in range(120):
        picture = random_texture(rng)
        for expects_text in (False, True):
            alone, one_mark, lined, *_ = reader._print_alone(picture, expects_text=expects_text)
            assert isinstance(lined, bool), number
            if one_mark is not None:
                x0, y0, x1, y1 = one_mark
                assert 0 <= x0 < x1 <= picture.shape[1] and 0 <= y0 < y1 <= picture.shape[0], number
            if alone is not None:
                assert alone.shape == picture.shape and alone.dtype == np.uint8, number
                assert np.array_equal(reader._print_alone(picture, expects_text=expects_text)[0], alone), number
            else:
                assert not lined, number


# The pass's labelling against OpenCV's: the same components, numbered in the order their first pixel comes, with
# their boxes and areas; on random pictures of every size and density, the 4- and the 8-connected.
def test_the_pass_labels_the_components_opencv_finds():
    from oxbel.inspection.modules.ocr import _passcheck

    rng = np.random.default_rng(1215)
    pictures = [np.zeros((5, 7), np.uint8), np.ones((5, 7), np.uint8), np.eye(9, dtype=np.uint8),
                np.fliplr(np.eye(9, dtype=np.uint8)), (np.indices((8, 8)).sum(0) % 2).astype(np.uint8)]
    for _ in range(150):
        rows, columns = (int(rng.choice([1, 2, 3, 17, 64, 201])) for _ in range(2))
        picture = (rng.random((rows, columns)) < rng.choice([0.05, 0.3, 0.5, 0.7, 0.95])).astype(np.uint8)
        pictures.append(cv2.dilate(picture, np.ones((2, 2), np.uint8)) if rng.integers(0, 2) else picture)
    for number, picture in enumerate(pictures):
        for eight in (True, False):
            label, stats = _passcheck.components(picture, eight=eight)
            count, theirs, their_stats, _ = cv2.connectedComponentsWithStats(picture, connectivity=8 if eight else 4)
            assert len(stats) == count - 1 and np.array_equal(label > 0, picture > 0), (number, eight)
            inked = picture.ravel() > 0
            pairs = np.unique(np.stack([label.ravel()[inked], theirs.ravel()[inked]]), axis=1)
            assert pairs.shape[1] == count - 1, (number, eight)  # one of theirs to each of ours
            first_pixels = np.unique(label.ravel()[inked], return_index=True)[1]
            assert np.all(np.diff(first_pixels) > 0), (number, eight)
            for ours, their in pairs.T:
                x, y, w, h, area = their_stats[their]
                assert list(stats[ours - 1]) == [x, y, x + w - 1, y + h - 1, area], (number, eight)


def test_a_grid_of_holes_is_read_where_the_text_is_expected(monkeypatch):
    stub = StubTesseract(words_of(95), None)
    monkeypatch.setattr(reader, "_pytesseract", stub)
    assert reader._read_tesseract(perforated(), ("en",), expects_text=True) != [] and len(stub.calls) == 1


def boxed(text, frame, font=FONTS[0], size=28):
    """`text` in a ruled box whose frame is `frame` px thick, 10 px inside it, on a light label; and its print
    alone, without the frame."""
    from PIL import Image, ImageDraw, ImageFont

    face = ImageFont.truetype(font, size)
    x0, y0, x1, y1 = face.getbbox(text)
    inside = 10 + frame
    label = Image.new("L", (x1 - x0 + 2 * inside + 40, y1 - y0 + 2 * inside + 40), 238)
    draw = ImageDraw.Draw(label)
    draw.text((20 + inside - x0, 20 + inside - y0), text, fill=20, font=face)
    print_alone = np.asarray(label).copy()
    draw.rectangle([20, 20, label.width - 21, label.height - 21], outline=20, width=frame)
    return np.asarray(label), print_alone


# OpenCV's QR detector finds "codes" in a thick ruled box round a line of small print, with corners of no square;
# what it outlines as a square, seen askew, is a code, whose modules are no print.
@pytest.mark.parametrize("corners, lined", [
    ([[110, 47], [47, 82], [8, 0], [94, 6]], True),      # crossing itself
    ([[20, 20], [137, 20], [137, 77], [20, 77]], True),  # the box's outline, twice as wide as tall
    ([[40, 20], [110, 18], [112, 88], [42, 90]], False),
])
def test_a_qr_outline_of_no_square_is_no_code(monkeypatch, corners, lined):
    picture, _ = boxed("品质 检验", 10, WQY, 18)
    found = types.SimpleNamespace(detect=lambda crop: (True, np.array([corners], np.float32)))
    monkeypatch.setattr(cv2, "QRCodeDetector", lambda: found)
    assert bool(reader._print_alone(picture, expects_text=True)[2]) is lined


def set_wide(text, track, font=FONTS[0], size=28):
    """`text` with `track` times its size between its letters, twice that at a blank."""
    from PIL import Image, ImageDraw, ImageFont

    face = ImageFont.truetype(font, size)
    label = Image.new("L", (round(sum(face.getlength(c) + 2 * track * size for c in text)) + 60, 2 * size + 40), 238)
    x = 30
    for c in text:
        ImageDraw.Draw(label).text((x, 30), c, fill=20, font=face)
        x += face.getlength(c) + track * size * (2 if c == " " else 1)
    return np.asarray(label)


def ean_with_digits(first12="590123412345", module=3):
    """An EAN-13 as printed: its guard bars run down between the digits printed under the others; where its
    digits stand, and where its other bars do."""
    from PIL import Image, ImageDraw, ImageFont

    from ..barcode.test_decoder import ean13_bars

    text, bars = ean13_bars(first12, module, 90)
    short, x0 = 90 - 5 * module, 12 * module
    canvas = np.full((90 + 11 * module + 30, bars.shape[1] + 2 * x0), 255, np.uint8)
    canvas[10:10 + short, x0:x0 + bars.shape[1]] = bars[:short]
    for guard in (0, 2, 46, 48, 92, 94):
        canvas[10 + short:10 + 90, x0 + guard * module:x0 + (guard + 1) * module] = 0
    label = Image.fromarray(canvas)
    face = ImageFont.truetype(FONTS[0], 11 * module)
    for at, digits in ((x0 - 9 * module, text[0]), (x0 + 5 * module, text[1:7]), (x0 + 50 * module, text[7:])):
        ImageDraw.Draw(label).text((at, 11 + short), digits, fill=0, font=face)
    digits = np.zeros_like(canvas, bool)
    digits[11 + short:] = True
    guards = np.zeros_like(digits)
    for guard in (0, 2, 46, 48, 92, 94):  # with the grey edges between a guard and a digit
        guards[:, x0 + guard * module - 2:x0 + (guard + 1) * module + 2] = True
    return np.asarray(label), digits & ~guards, ~digits & ~guards


def upc_with_digits(first11="03600029145", module=3):
    """A UPC-A as printed: its first and last digits smaller, outside the bars, the bars of the first and last
    characters running down beside them; where its digits stand, and where its other bars do."""
    from PIL import Image, ImageDraw, ImageFont

    from ..barcode.test_decoder import ean13_bars

    text, bars = ean13_bars("0" + first11, module, 90)
    text = text[1:]
    short, x0 = 90 - 5 * module, 12 * module
    canvas = np.full((90 + 11 * module + 30, bars.shape[1] + 2 * x0), 255, np.uint8)
    canvas[10:10 + bars.shape[0]] = 255
    canvas[10:10 + short, x0:x0 + bars.shape[1]] = bars[:short]
    long_bars = [*range(0, 10), 45, 46, 47, 48, 49, *range(85, 95)]
    for at in long_bars:
        canvas[10 + short:10 + 90, x0 + at * module:x0 + (at + 1) * module] = bars[0, at * module]
    label = Image.fromarray(canvas)
    face, small = ImageFont.truetype(FONTS[0], 11 * module), ImageFont.truetype(FONTS[0], 8 * module)
    for at, digits, font in ((x0 - 8 * module, text[0], small), (x0 + 12 * module, text[1:6], face),
                             (x0 + 51 * module, text[6:11], face), (x0 + 97 * module, text[11], small)):
        ImageDraw.Draw(label).text((at, 11 + short), digits, fill=0, font=font)
    digits = np.zeros_like(canvas, bool)
    digits[11 + short:] = True
    long_ones = np.zeros_like(digits)
    for at in long_bars:
        long_ones[:, x0 + at * module - 2:x0 + (at + 1) * module + 2] = True
    return np.asarray(label), digits & ~long_ones, ~digits & ~long_ones


# Print in a box, set wide, or under or beside a code's bars stays as it is; a frame and a code's bars go.
@pytest.mark.parametrize("case", ["frame 3 px", "frame 5 px", "frame 8 px", "frame 12 px", "set wide",
                                  "digits under bars", "digits beside a upc's bars"])
def test_print_in_a_box_set_wide_or_under_bars_is_kept(case):
    if case.startswith("frame"):
        grey, print_alone = boxed("LOT 4711", int(case.split()[1]))
        ink = print_alone < 128
        gone = ~ink
    elif case == "set wide":
        grey = set_wide("LOT 4711", 0.9)
        ink = grey < 128
        gone = ~ink
    else:  # a digit touching a guard bar keeps that bar
        grey, digits, bars = ean_with_digits() if case == "digits under bars" else upc_with_digits()
        ink, gone = digits & (grey < 128), bars
    alone = reader._print_alone(grey)[0]
    assert np.array_equal(alone[ink], grey[ink]) and not (alone[gone] < 128).any()


def perforated(chamfered=True, pitch=20, rows=9, columns=12, seed=2):
    """A bare plate with a grid of holes (a dark rim round a lit bore where chamfered), crossed by scratches."""
    rng = np.random.default_rng(seed)
    plate = np.clip(rng.normal(190, 6, (rows * pitch + 40, columns * pitch + 40)), 0, 255).astype(np.uint8)
    radius = round(pitch * 0.25)
    for row in range(rows):
        for column in range(columns):
            centre = (20 + pitch // 2 + column * pitch, 20 + pitch // 2 + row * pitch)
            cv2.circle(plate, centre, radius, 40, -1, lineType=cv2.LINE_AA)
            if chamfered:
                cv2.circle(plate, centre, radius - max(2, radius // 3), 200, -1, lineType=cv2.LINE_AA)
    for _ in range(3):
        ends = rng.integers(0, plate.shape[1], 2), rng.integers(0, plate.shape[0], 2)
        cv2.line(plate, (int(ends[0][0]), int(ends[1][0])), (int(ends[0][1]), int(ends[1][1])), 70, 3, cv2.LINE_AA)
    return cv2.GaussianBlur(plate, (0, 0), 1.0)


# Tesseract's character mode took minutes over a part's picture (a knurled part of 4000 x 3000, downscaled to
# 1600 x 1200, four of them): a character alone is read as one in a crop around it, its box in the whole picture's
# pixels; a bare plate whose only shape is a thin scratch holds no character.
@pytest.mark.parametrize("picture, crop", [
    (lambda: printed(["3"], FONTS[0], 64, top=100, seed=3, width=480, height=320), True),
    (lambda: knurled(8, 4000, 3000), None),
    (lambda: perforated(pitch=14, rows=211, columns=282), False),
], ids=["a cavity number on a large region", "knurled part", "perforated plate with scratches"])
def test_a_character_alone_is_read_in_a_crop_around_it(monkeypatch, picture, crop):
    stub = StubTesseract(dict(text=["3"], conf=[95], left=[10], top=[12], width=[30], height=[40]), None)
    monkeypatch.setattr(reader, "_pytesseract", stub)
    image = picture()
    words = reader._read_tesseract(image, ("en",), expects_text=True)
    characters = [image for image, kwargs in stub.calls if kwargs.get("config") == "--psm 10"]
    assert all(max(part.shape) <= 200 for part in characters)
    if crop is True:
        assert len(characters) == 1 and len(stub.calls) == 1
        x0, y0, x1, y1 = reader._print_alone(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY), expects_text=True)[1]
        assert x0 <= 24 and y0 <= 100 and x1 >= 24 + 40 and y1 >= 100 + 64
        assert words[0].box == [x0 + 10, y0 + 12, 30, 40]
    elif crop is False:
        assert characters == []


# A page of print repeated line under line stands in a field of like marks (its 0s one under the other, line after
# line), yet its lines hold other glyphs: every one of its marks is print, with or without an expected text.
@pytest.mark.parametrize("expects_text", [False, True])
def test_a_page_of_print_repeated_line_under_line_keeps_all_its_ink(expects_text):
    page = np.full((900, 1600), 235, np.uint8)
    for number, y in enumerate(range(24, 892, 18)):
        cv2.putText(page, f"LOT {4700 + number} REF 0815 QTY 250 PCS EXP 2027 03 MFG 2612 " * 4, (8, y),
                    cv2.FONT_HERSHEY_SIMPLEX, 0.45, 20, 1)
    alone, _, lined, *_ = reader._print_alone(page, expects_text=expects_text)
    assert lined and np.array_equal(alone, page)


# Where the product names its text, a bare part in which the pass finds no line is read once as it is: its
# texture's marks near the edges are no line running to them, and Tesseract's page layout took minutes over the
# part framed (204 s against 76 s as it is, on this one).
def test_a_bare_part_without_a_line_is_read_as_it_is_where_its_text_is_expected(monkeypatch):
    stub = StubTesseract(dict(text=[], conf=[], left=[], top=[], width=[], height=[]), None)
    monkeypatch.setattr(reader, "_pytesseract", stub)
    part = brushed_metal(1, 4000, 3000)
    assert reader._read_tesseract(part, ("en",), expects_text=True) == []
    assert [(image.shape, kwargs.get("config", "")) for image, kwargs in stub.calls] == [((1200, 1600), "")]


# A character alone is no line; where the product names the text it expects, it is read, as a character.
@pytest.mark.parametrize("character, font, size", [
    ("3", FONTS[0], 64), ("A", FONTS[5], 48), ("M", FONTS[2], 36), ("2", FONTS[7], 80), ("7", FONTS[1], 40),
])
def test_a_character_alone_is_read_where_the_text_is_expected(tesseract_alone, character, font, size):
    label = printed([character], font, size, top=40, seed=3, width=40 + size, height=80 + size)
    assert reader.join_text(reader.read(label, expects_text=True)) == character
    assert reader.read(label) == []


def test_a_light_label_on_a_darker_part_keeps_its_print():
    grey = cv2.cvtColor(on_a_textured_part("LOT 4711", FONTS[0], 28, 0), cv2.COLOR_BGR2GRAY)
    ink = grey < 60
    assert np.array_equal(reader._print_alone(grey)[0][ink], grey[ink])

class CountingTesseract:
    """The real binding, counting its reads."""

    def __init__(self):
        self.binding, self.reads, self.configs = reader._pytesseract, 0, []

    def __getattr__(self, name):
        return getattr(self.binding, name)

    def image_to_data(self, *args, **kwargs):
        self.reads += 1
        self.configs.append(kwargs.get("config", ""))
        return self.binding.image_to_data(*args, **kwargs)


def dots(width, height, per_thousand, seed):
    """A bare part speckled with dots of 1 to 4 px radius, dark to light, `per_thousand` of them a 1000 px."""
    rng = np.random.default_rng(seed)
    part = np.full((height, width), 200, np.uint8)
    count = width * height * per_thousand // 1000
    for x, y, radius, grey in zip(rng.integers(0, width, count), rng.integers(0, height, count),
                                  rng.integers(1, 5, count), rng.integers(0, 170, count)):
        cv2.circle(part, (int(x), int(y)), int(radius), int(grey), -1)
    return cv2.cvtColor(part, cv2.COLOR_GRAY2BGR)


# The engine reads each of these once: a frame with a code near its top edge (whatever Tesseract makes of the code),
# regions tight around a line, which it read two or three times, and speckled parts whose dots the pass takes for
# rows of print by the dozen, edge to edge, which it read three times over, several seconds each. A line 13 px tall
# that read reads unsurely is read once more, cut out and scaled to 40 px.
@pytest.mark.slow
@pytest.mark.parametrize("picture, text, reads", [
    (lambda: code_beside_a_line(480, 640), None, 1),
    (lambda: code_beside_a_line(1080, 1920), None, 1),
    (lambda: tight_crop("LOT 4711", FONTS[0], 34), "LOT 4711", 1),
    (lambda: spaced("MFG 2026 12 14", FONTS[1], 32, 0.25, 0), "MFG 2026 12 14", 1),
    (lambda: spaced("LOT 42", FONTS[5], 20, 0.25, 0, around=2), "LOT 42", 2),
    (lambda: printed(["LOT 4711", "2026-12-14"], FONTS[4], 34, top=40, seed=0), "LOT 4711 2026-12-14", 1),
    (lambda: dots(1024, 768, 7, seed=0), None, 1),
    (lambda: dots(1600, 1200, 5, seed=0), None, 1),
], ids=["640x480 frame", "1920x1080 frame", "tight crop", "tight region", "cropped to its ink", "label",
        "speckled 1024x768", "speckled 1600x1200"])
def test_a_picture_is_read_once(tesseract_alone, monkeypatch, picture, text, reads):
    counting = CountingTesseract()
    monkeypatch.setattr(reader, "_pytesseract", counting)
    read = reader.join_text(reader.read(picture()))
    # A part the pass finds only dots in is not read at all.
    assert counting.reads <= reads and read == (text or read)
    assert all(config == "--psm 6" for config in counting.configs[1:])


# Where the product names its text, a bare part without a line of print was read again as one block and framed;
# and its streaks, overlapping one another from edge to edge, were one shape, read as one character.
@pytest.mark.slow
@pytest.mark.parametrize("seed", [12, 13])
def test_a_bare_brushed_part_is_read_once_where_its_text_is_expected(tesseract_alone, monkeypatch, seed):
    counting = CountingTesseract()
    monkeypatch.setattr(reader, "_pytesseract", counting)
    assert reader.join_text(reader.read(brushed_metal(seed, 1600, 900), expects_text=True)) == ""
    assert counting.configs == [""]


def print_beside_texture():
    """A region 400 x 100 of brushed metal, LOT - 4711 printed on its left; and places in it as [x, y, w, h]: of
    the printed words and the dash, of stretches of the texture, and of words shaped as no glyph is."""
    part = cv2.cvtColor(brushed_metal(3, width=400, height=100), cv2.COLOR_BGR2GRAY)
    cv2.putText(part, "LOT", (10, 60), cv2.FONT_HERSHEY_SIMPLEX, 1.2, 20, 3)
    cv2.line(part, (95, 48), (105, 48), 20, 3)
    cv2.putText(part, "4711", (115, 60), cv2.FONT_HERSHEY_SIMPLEX, 1.2, 20, 3)
    places = {"LOT": [13, 36, 61, 24], "dash": [93, 46, 15, 5], "4711": [116, 36, 85, 24],
              "grain": [260, 30, 70, 30], "rule": [345, 40, 20, 4], "mark after": [210, 46, 15, 5],
              "streak": [13, 40, 190, 14], "speck": [14, 37, 6, 5]}
    return part, places


@pytest.mark.parametrize("read, kept", [
    ([("LOT", 96, "LOT"), ("4711", 95, "4711")], ["LOT", "4711"]),
    # texture read as words, some of them surely, beside print or alone
    ([("LOT", 96, "LOT"), ("SSS", 85, "grain"), ("4711", 95, "4711"), ("=", 96, "rule")], ["LOT", "4711"]),
    ([("SSS", 85, "grain"), ("=", 96, "rule"), ("ee", 50, "grain")], []),
    # a mark between two printed words is print, one beside them is not
    ([("LOT", 96, "LOT"), ("-", 92, "dash"), ("4711", 95, "4711"), ("-", 92, "mark after")],
     ["LOT", "dash", "4711"]),
    # read over print, but shaped as no glyph is: along a streak, or a few pixels tall
    ([("LOT", 96, "LOT"), ("LOTA", 90, "streak"), ("T", 90, "speck")], ["LOT"]),
    ([("LOT", 60, "LOT"), ("4711", 70, "4711")], []),  # print, but none of it surely
])
def test_the_one_block_read_keeps_only_what_reads_as_print(monkeypatch, read, kept):
    part, places = print_beside_texture()
    texts, confs, at = zip(*read)
    block = dict(text=list(texts), conf=list(confs),
                 **{key: [places[place][i] for place in at] for i, key in enumerate(("left", "top", "width", "height"))})
    tesseract(monkeypatch, [dict(text=[]), block], height=100)
    assert [(w.text, w.box) for w in reader._read_tesseract(part, ("en",))] == [
        (text, places[place]) for text, _, place in read if place in kept]


@pytest.mark.parametrize("langs, lang", [
    (("en", "ko"), "eng+kor"), (("ch_sim", "ja", "de"), "chi_sim+jpn+deu"), (("eng", "xx"), "eng+xx"),
    (("ar", "th", "vi", "ru", "pt", "it", "es", "fr", "ch_tra"), "ara+tha+vie+rus+por+ita+spa+fra+chi_tra"),
])
def test_tesseract_language_names(monkeypatch, langs, lang):
    stub = tesseract(monkeypatch, dict(text=[]))
    reader._read_tesseract(np.zeros((10, 10), np.uint8), langs)
    assert stub.calls[0][1]["lang"] == lang


@pytest.mark.parametrize("data, words, logged", [
    (dict(conf=[1]), [], False),                                                 # no "text": nothing read
    (dict(text=["A", "B", "C"], conf=[90, 80], **ROW), ["A", "B"], True),        # a short "conf" list
])
def test_tesseract_partial_results(monkeypatch, caplog, data, words, logged):
    tesseract(monkeypatch, data)
    caplog.set_level(logging.DEBUG, "oxbel.ocr")
    assert [w.text for w in reader._read_tesseract(label(), ("en",))] == words
    assert [r.msg for r in caplog.records] == ([TESS_DEBUG] if logged else [])


@pytest.mark.parametrize("code", ["../../x", "en/../../etc", "e n", "", "\u00e9n"])
def test_tesseract_refuses_language_paths(monkeypatch, caplog, code):
    stub = tesseract(monkeypatch, dict(text=["A"], conf=[90], left=[0], top=[0], width=[1], height=[1]))
    caplog.set_level(logging.DEBUG, "oxbel.ocr")
    assert reader._read_tesseract(label(), ("en", code)) == []
    assert stub.calls == [] and [r.msg for r in caplog.records] == [TESS_DEBUG]


@pytest.mark.parametrize("image", [None, "picture", np.zeros(5, np.uint8), np.zeros((0, 0, 3), np.uint8)])
@pytest.mark.parametrize("engine", ["_read_tesseract", "_read_easyocr"])
def test_any_image_gives_a_list(easy, caplog, image, engine):
    caplog.set_level(logging.DEBUG, "oxbel.ocr")
    easy.results = [(SQUARE, "x", 0.9)] if image is not None else []
    assert isinstance(getattr(reader, engine)(image, ("en",)), list)


# ------------------------------------------------------------- probes


def test_probe_without_easyocr_uses_tesseract(child, require_engine):
    require_engine(reader._HAS_TESSERACT, "Tesseract")
    out = child("import sys; sys.modules['easyocr'] = None\n"
                "from oxbel.inspection.modules.ocr import reader as r\n"
                "print(r._HAS_EASYOCR, r._easyocr, r._HAS_TESSERACT, r.available_backends())")
    assert out == "False None True ['tesseract']"


def test_probe_easyocr_failing_to_import(child, tmp_path):
    (tmp_path / "easyocr").mkdir()
    (tmp_path / "easyocr" / "__init__.py").write_text("raise RuntimeError('CUDA libraries broken')\n")
    out = child("from oxbel.inspection.modules.ocr import reader as r\nprint(r._HAS_EASYOCR, r._easyocr)", tmp_path)
    assert out == "False None"


def test_probe_easyocr_present_never_calls_tesseract(child, tmp_path):
    (tmp_path / "easyocr").mkdir()
    (tmp_path / "easyocr" / "__init__.py").write_text(
        "class Reader:\n"
        "    def __init__(self, langs, **kw): pass\n"
        "    def readtext(self, image): return [([(1, 2), (5, 2), (5, 9), (1, 9)], 'LOT7', 0.9)]\n")
    out = child("from oxbel.inspection.modules.ocr import reader as r\n"
                "r._read_tesseract = lambda *a: 1 / 0\n"
                "import numpy as np\n"
                "print(r.available_backends()[0], r.read(np.zeros((20, 20), np.uint8)))", tmp_path)
    assert out == "easyocr [OcrWord(text='LOT7', conf=0.9, box=[1, 2, 4, 7], backend='easyocr')]"


@pytest.mark.parametrize("set_by_user", [None, "3"])
def test_tesseract_reads_on_one_thread_unless_the_environment_says_otherwise(child, require_engine, tmp_path,
                                                                             set_by_user):
    require_engine(reader._HAS_TESSERACT, "Tesseract")
    seen = tmp_path / "seen"
    program = tmp_path / "bin" / "tesseract"  # the real one, noting the thread limit it is started with
    program.parent.mkdir()
    program.write_text(f'#!/bin/sh\necho "${{OMP_THREAD_LIMIT-unset}}" >> "{seen}"\n'
                       f'exec "{shutil.which("tesseract")}" "$@"\n')
    program.chmod(0o755)
    out = child("import os\n"
                f"os.environ.pop('OMP_THREAD_LIMIT', None)\n"
                + (f"os.environ['OMP_THREAD_LIMIT'] = '{set_by_user}'\n" if set_by_user else "")
                + "from oxbel.inspection.modules.ocr import reader as r\n"
                  "import numpy as np\n"
                  "print(r.read(np.full((40, 120), 255, np.uint8)), os.environ.get('OMP_THREAD_LIMIT'))",
                env={"PATH": f"{program.parent}{os.pathsep}{os.environ['PATH']}"})
    assert out == f"[] {set_by_user}"  # the server's own environment as it was
    assert set(seen.read_text().split()) == {set_by_user or "1"}


def test_probe_pytesseract_without_the_program(child, tmp_path):
    out = child("from oxbel.inspection.modules.ocr import reader as r\n"
                "print(r._HAS_TESSERACT, r._pytesseract is not None, r.has_backend())",
                env={"PATH": str(tmp_path)})
    assert out == "False True False"


def line_of_strokes(tall=32, top=40):
    """A white picture 700 px wide, 120 px high or as much as holds 48 px of ground under a line of glyph-like
    strokes `tall` px tall from x 20 to 220 at y `top`."""
    picture = np.full((max(120, top + tall + 48), 700), 255, np.uint8)
    for x in range(24, 216, 24):
        picture[top:top + tall, x:x + 6] = 0
    return picture


# The stack of lines read again: the line (20, 40, 220, 72) cut with half its height around it, (4, 24, 236, 88),
# framed in a margin of half the stack's 96 rows: a word at (x, y) of the picture stands at (x + 44, y + 24) there.
AGAIN = dict(text=["NET", "500"], conf=[93, 95], left=[64, 144], top=[64, 64], width=[60, 60], height=[32, 32])


# Where the page layout reads words but not those of a line the pass found (a line and a mark read as one unsure
# word, two lines and a code's bars run into one), that line alone is read again, as a block, and its words there
# stand where they read more, and surely.
@pytest.mark.parametrize("first, again, kept", [
    (dict(text=["ee"], conf=[40], left=[180], top=[40], width=[60], height=[32]), AGAIN, ["NET", "500"]),
    (dict(text=["mss"], conf=[47], left=[20], top=[30], width=[200], height=[90]), AGAIN, ["NET", "500"]),
    (dict(text=["mss"], conf=[47], left=[20], top=[30], width=[200], height=[90]),
     dict(AGAIN, conf=[60, 70]), ["mss"]),  # read again, but not surely: the first read stands
    (dict(text=["NET", "500"], conf=[91, 96], left=[20, 100], top=[40, 40], width=[60, 60], height=[32, 32]), None,
     ["NET", "500"]),  # the line read: once
])
def test_a_line_the_page_layout_misses_is_read_again_alone(monkeypatch, first, again, kept):
    stub = StubTesseract([first, again], None)
    monkeypatch.setattr(reader, "_pytesseract", stub)
    picture = line_of_strokes()
    monkeypatch.setattr(reader, "_print_alone",
                        lambda gray, expects_text=False: (gray, None, True, [(20.0, 40.0, 220.0, 72.0)]))
    words = reader._read_tesseract(picture, ("en",))
    assert [w.text for w in words] == kept
    assert len(first_reads(stub, 1 if again is None else 2)) == (1 if again is None else 2)
    if again is not None:
        handed, options = stub.calls[1]
        assert options["config"] == "--psm 6" and handed.shape == (96 + 2 * 48, 232 + 2 * 48)
    if kept == ["NET", "500"]:
        assert [w.box for w in words] == [[20, 40, 60, 32], [100, 40, 60, 32]]


# The page layout reads a clean Hangul line beside a QR code as noise of more words than the line holds (1, ㅁ and 또
# for 로트 번호), the line cut out surely. Where the caller names the text it expects, the line's read stands where
# it reads more letters and digits; asked only whether there is print, where it reads more words.
@pytest.mark.parametrize("expects_text, kept", [(True, ["로트", "번호"]), (False, ["1", "ㅁ", "또"])])
def test_a_labels_line_read_as_noise_of_more_words_is_read_again(monkeypatch, expects_text, kept):
    first = dict(text=["1", "ㅁ", "또"], conf=[55, 50, 85], left=[30, 90, 170], top=[40] * 3, width=[20] * 3,
                 height=[32] * 3)
    stub = StubTesseract([first, dict(AGAIN, text=["로트", "번호"])], None)
    monkeypatch.setattr(reader, "_pytesseract", stub)
    monkeypatch.setattr(reader, "_print_alone",
                        lambda gray, expects_text=False: (gray, None, True, [(20.0, 40.0, 220.0, 72.0)]))
    words = reader._read_tesseract(line_of_strokes(), ("ko",), expects_text=expects_text)
    assert [w.text for w in words] == kept


# Where the caller names the text it expects, a label's line is read again however much of a tight region it
# fills (생산라인 3 of 24 px, of which the page layout read 산 and 인 surely); asked only whether there is print,
# lines that fill over half the region are a texture's chance rows, read once. The line's stack, 96 x 232, fills
# 0.71 of 120 x 260.
@pytest.mark.parametrize("expects_text, kept", [(True, ["NET", "500"]), (False, ["NET"])])
def test_a_labels_line_filling_a_tight_region_is_read_again(monkeypatch, expects_text, kept):
    first = dict(text=["NET"], conf=[93], left=[20], top=[40], width=[60], height=[32])
    stub = StubTesseract([first, AGAIN], None)
    monkeypatch.setattr(reader, "_pytesseract", stub)
    monkeypatch.setattr(reader, "_print_alone",
                        lambda gray, expects_text=False: (gray, None, True, [(20.0, 40.0, 220.0, 72.0)]))
    words = reader._read_tesseract(line_of_strokes()[:, :260], ("en",), expects_text=expects_text)
    assert [w.text for w in words] == kept


# Tesseract now and then reads nothing of a line it reads surely a little larger or smaller. A label's line of which
# the reads of the picture and of its block read no word surely is read again, cut out, at 40 px tall, and where
# nothing of it is read yet, at 52 px; not at a height within a fifth of its own, nor shrunk to a quarter or less. The
# line (20, 50, 220, 50 + tall) is cut with half its height round it and a line's height of ground under it;
# `read_at`, the height at which it reads. Only where the caller names the text it expects: a bare part's chance marks
# are not read so.
@pytest.mark.parametrize("tall, first, read_at, heights, expects_text", [
    (20, None, 40, [40], True),
    (20, None, 52, [40, 52], True),  # where it read nothing at 40 px
    (20, None, None, [40, 52], True),
    (36, None, 52, [52], True),  # 36 px is near enough to 40
    (44, None, None, [], True),  # near both
    (250, None, None, [], True),  # a logo's strokes more likely than print
    (20, ["NE", 40], None, [40], True),  # a word read unsurely: as it stands, then at 40 px, and no more
    (20, ["NET", 95], None, [], True),  # a word read surely: as it stands only (a logo beside it reads surely scaled)
    (20, None, None, [], False),  # asked only whether there is print
])
def test_a_line_read_as_nothing_is_read_again_at_the_heights_tesseract_reads_best(monkeypatch, tall, first, read_at,
                                                                                  heights, expects_text):
    scales = [height / tall for height in heights]
    reads = [dict(text=[])] * (2 + len(heights))
    if read_at:
        scale = read_at / tall
        reads[1 + len(heights)] = dict(
            text=["NET", "500"], conf=[93, 95], left=[round((x + tall / 2) * scale) for x in (4, 84)],
            top=[round(tall / 2 * scale)] * 2, width=[round(60 * scale)] * 2, height=[round(tall * scale)] * 2)
    if first:  # read in the picture as it is
        reads[0] = dict(text=[first[0]], conf=[first[1]], left=[24], top=[50], width=[40], height=[tall])
    stub = StubTesseract(reads, [None, None] + [round(3 * tall * scale) for scale in scales])
    monkeypatch.setattr(reader, "_pytesseract", stub)
    monkeypatch.setattr(reader, "_print_alone", lambda gray, expects_text=False: (
        gray, None, True, [(20.0, 50.0, 220.0, 50.0 + tall)]))
    read = reader._read_tesseract(line_of_strokes(tall, top=50), ("en",), expects_text=expects_text)
    assert [options.get("config") for _, options in stub.calls] == [None] + ["--psm 6"] * (1 + len(heights))
    assert [w.text for w in read] == (["NET", "500"] if read_at else [first[0]] if first else [])
    if read_at:  # in the picture's pixels
        assert [w.box for w in read] == [pytest.approx([20 + x, 50, 60, tall], abs=1) for x in (4, 84)]


# What a line read again scaled reads stands where it reads more letters and digits than were read there, or as many
# more surely; not where it reads as many split into more words (the rings of a hazard sign read 2 beside the 트 of
# 로트).
@pytest.mark.parametrize("texts, confs, lefts, widths, kept", [
    (["NET", "500"], [93, 95], [8, 168], [120, 120], ["NET", "500"]),
    (["2", "ET"], [60, 85], [8, 56], [40, 80], ["NET"]),
])
def test_a_line_read_again_scaled_stands_where_it_reads_more_letters(monkeypatch, texts, confs, lefts, widths, kept):
    # in the pixels of the cut read at twice its size, 40 px
    scaled = dict(text=texts, conf=confs, left=lefts, top=[20, 20], width=widths, height=[40, 40])
    first = dict(text=["NET"], conf=[75], left=[24], top=[50], width=[40], height=[20])  # a fifth of the line, unsurely
    stub = StubTesseract([first, dict(text=[]), scaled], [None, None, 120])  # the cut of 20 + 20 + 20 rows, twice
    monkeypatch.setattr(reader, "_pytesseract", stub)
    monkeypatch.setattr(reader, "_print_alone", lambda gray, expects_text=False: (
        gray, None, True, [(20.0, 50.0, 220.0, 70.0)]))
    assert [w.text for w in reader._read_tesseract(line_of_strokes(20, top=50), ("en",), expects_text=True)] == kept


# Tesseract reads a CJK character now and then right but with next to no confidence (净 of 净含量 with 0.19). Its line
# read again cut out at 40 px, where the caller names the text it expects, confirms it: where a word of that read
# stands over as many characters of the page's words, a character it reads the same, with the confidence a word is
# kept at, takes its confidence; nothing else of that read is taken. The line (20, 50, 220, 70) is read at twice its
# size, cut from x 10: a word from picture x `left` to `right` stands from 2 (left - 10) to 2 (right - 10) there.
@pytest.mark.parametrize("text, conf, left, right, kept", [
    ("净", 53, 20, 36, 0.53),
    ("净含", 60, 20, 82, 0.6),  # read in one word with its neighbour
    ("争", 85, 20, 36, 0.19),  # another character
    ("净", 25, 20, 36, 0.19),  # no surer
    ("净", 90, 140, 160, 0.19),  # elsewhere on the line
    ("型净", 90, 14, 36, 0.19),  # a character more: the page lost one, and which is the word's the read does not tell
])
def test_a_character_read_unsurely_is_confirmed_by_its_line_read_again(monkeypatch, text, conf, left, right, kept):
    first = dict(text=["净", "含"], conf=[19, 85], left=[22, 46], top=[50, 50], width=[12, 34], height=[20, 20])
    again = dict(text=[text], conf=[conf], left=[2 * (left - 10)], top=[20], width=[2 * (right - left)], height=[40])
    stub = StubTesseract([first, dict(text=[]), again], [None, None, 120])  # the line's cut read as it stands first
    monkeypatch.setattr(reader, "_pytesseract", stub)
    monkeypatch.setattr(reader, "_print_alone", lambda gray, expects_text=False: (
        gray, None, True, [(20.0, 50.0, 220.0, 70.0)]))
    read = reader._read_tesseract(line_of_strokes(20, top=50), ("ch_sim",), expects_text=True)
    assert [(w.text, w.conf) for w in read] == [("净", pytest.approx(kept)), ("含", pytest.approx(0.85))]
    assert [w.box for w in read] == [[22, 50, 12, 20], [46, 50, 34, 20]]


# Tesseract's page layout reads a word now and then wrong and doubtfully (02/27 with 0.54 for 03/27 once the underline
# under it is painted) that its line cut out at 40 px reads right and surely (0.93). Where the caller names the text it
# expects, a line holding a word read under 0.85 is read so; a word of that read standing over that word alone, of as
# many characters, as surely as print is and surer by 0.05 at least, takes its place, unless it differs only in a
# letter's case or the marks over letters (LOT read LoT, A read À). Positions as above.
@pytest.mark.parametrize("page, doubt, text, conf, left, right, taken", [
    ("02/27", 54, "03/27", 93, 90, 140, True),
    ("02/27", 54, "03/27", 57, 90, 140, False),  # not as surely as print is
    ("02/27", 80, "03/27", 82, 90, 140, False),  # no surer than the page's read
    ("02/27", 86, "03/27", 93, 90, 140, False),  # read surely enough: not read again
    ("02/27", 54, "3/27", 93, 90, 140, False),  # a character lost
    ("02/27", 54, "DATE03/27", 93, 22, 140, False),  # over both words
    ("02/27", 54, "03/27", 93, 160, 210, False),  # beside it
    ("LOT", 76, "LOT", 93, 90, 140, True),
    ("LOT", 76, "LoT", 93, 90, 140, False),  # only a letter's case: o and O are shaped alike
    ("ÉTÉ", 75, "ETÈ", 93, 90, 140, False),  # only the marks over letters
])
def test_a_word_read_doubtfully_takes_its_line_read_again_where_that_is_surer(monkeypatch, page, doubt, text, conf,
                                                                            left, right, taken):
    first = dict(text=["DATE", page], conf=[95, doubt], left=[22, 90], top=[50, 50], width=[40, 50], height=[20, 20])
    again = dict(text=[text], conf=[conf], left=[2 * (left - 10)], top=[20], width=[2 * (right - left)], height=[40])
    stub = StubTesseract([first, dict(text=[]), again], [None, None, 120])
    monkeypatch.setattr(reader, "_pytesseract", stub)
    monkeypatch.setattr(reader, "_print_alone", lambda gray, expects_text=False: (
        gray, None, True, [(20.0, 50.0, 220.0, 70.0)]))
    read = reader._read_tesseract(line_of_strokes(20, top=50), ("fr",), expects_text=True)
    second = (text, conf / 100) if taken else (page, doubt / 100)
    assert [(w.text, w.conf) for w in read] == [("DATE", pytest.approx(0.95)), (second[0], pytest.approx(second[1]))]
    assert [w.box for w in read] == [[22, 50, 40, 20], [90, 50, 50, 20]]


# A line of which no word is read surely and which holds such a character is read at 40 px once, for both.
def test_a_line_unread_and_unsure_is_read_at_40_px_once(monkeypatch):
    first = dict(text=["净", "含"], conf=[19, 60], left=[22, 46], top=[50, 50], width=[12, 34], height=[20, 20])
    again = dict(text=["净"], conf=[53], left=[20], top=[20], width=[32], height=[40])
    stub = StubTesseract([first, dict(text=[]), again], [None, None, 120])
    monkeypatch.setattr(reader, "_pytesseract", stub)
    monkeypatch.setattr(reader, "_print_alone", lambda gray, expects_text=False: (
        gray, None, True, [(20.0, 50.0, 220.0, 70.0)]))
    read = reader._read_tesseract(line_of_strokes(20, top=50), ("ch_sim",), expects_text=True)
    assert [(w.text, w.conf) for w in read] == [("净", pytest.approx(0.53)), ("含", pytest.approx(0.6))]
    assert [options.get("config") for _, options in stub.calls] == [None, "--psm 6", "--psm 6"]


def code_turned_beside_two_lines(tilt, undecodable, seed=5):
    """Two lines printed on a label and, right of them, an EAN-13's bars (in an order no engine decodes where
    `undecodable`), the whole label turned by `tilt` degrees, as a photograph takes it; with where the bars stand."""
    from ..barcode.test_decoder import ean13_bars

    label = cv2.cvtColor(printed(["LOT 4711", "PASS 42"], FONTS[4], 30, 60, seed, width=640), cv2.COLOR_BGR2GRAY)
    _, code = ean13_bars("590123412345", 2, 120)
    if undecodable:
        code = code[:, np.random.default_rng(seed).permutation(code.shape[1] // 2).repeat(2) * 2]
    bars = np.zeros_like(label, bool)
    bars[50:170, 330:330 + code.shape[1]] = code < 128
    label[bars] = 20
    turn = cv2.getRotationMatrix2D((320, 120), tilt, 1.0)
    label = cv2.warpAffine(label, turn, (640, 240), borderValue=235)
    bars = cv2.warpAffine(bars.astype(np.uint8), turn, (640, 240)) > 0
    return cv2.GaussianBlur(label, (0, 0), 0.8), bars


# Bars standing in a row are a code's whether an engine decodes them or not, also turned so that each bar's box is
# wider than the bar, and are not read as print beside the lines (mss IM for two lines beside a photographed EAN).
@pytest.mark.parametrize("tilt", [0, 3, -4])
@pytest.mark.parametrize("undecodable", [False, True], ids=["decoded", "undecodable"])
def test_a_codes_bars_are_no_print_however_turned(tesseract_alone, tilt, undecodable):
    grey, bars = code_turned_beside_two_lines(tilt, undecodable)
    alone = reader._print_alone(grey, expects_text=True)[0]
    assert not (alone[bars] < 128).any()
    assert reader.join_text(reader.read(grey, expects_text=True)) == "LOT 4711 PASS 42"


def a_line(*words):
    """Tesseract's words, each (text, x, width), 30 px tall on one level."""
    return dict(text=[w[0] for w in words], conf=[90] * len(words), left=[w[1] for w in words],
                top=[40] * len(words), width=[w[2] for w in words], height=[30] * len(words))


# A mark at a line's end (a disc, a hazard diamond, a CE mark) reads as a sign or two set further from the line
# than its print's blanks and characters: it is no print. A number, a word, a character a blank after the line, or
# print set wide, is print wherever it stands.
@pytest.mark.parametrize("words, kept", [
    (a_line(("®", 10, 30), ("P/N", 100, 60), ("88-120-4", 175, 150)), "P/N 88-120-4"),
    (a_line(("GRÖSSE", 10, 120), ("XL", 145, 40), ("®", 230, 30)), "GRÖSSE XL"),
    (a_line(("MÜNCHEN", 10, 150), ("80331", 175, 100), ("CE", 320, 50)), "MÜNCHEN 80331"),
    (a_line(("PIÈCE", 10, 100), ("4", 125, 18)), "PIÈCE 4"),
    (a_line(("NET", 10, 60), ("500", 85, 60), ("g", 160, 18)), "NET 500 g"),
    (a_line(("PASS", 10, 100), ("42", 160, 40)), "PASS 42"),
    (a_line(("MHD", 10, 70), ("31.12.2027", 120, 200)), "MHD 31.12.2027"),
    (a_line(("L", 10, 20), ("O", 57, 20), ("T", 104, 20), ("4", 151, 20)), "L O T 4"),
    (a_line(("LOT", 10, 60), ("4711", 85, 80), ("©", 180, 30)), "LOT 4711 ©"),
    # a monospace face's blank is as wide as its characters, wider than the line is tall
    (a_line(("SN", 10, 48), ("A7-30921", 89, 216)), "SN A7-30921"),
])
def test_a_sign_set_apart_at_a_lines_end_is_no_print(monkeypatch, words, kept):
    tesseract(monkeypatch, words)
    monkeypatch.setattr(reader, "_print_alone", lambda gray, expects_text=False: (gray, None, False, []))
    assert reader.join_text(reader._read_tesseract(np.full((120, 400), 255, np.uint8), ("en",))) == kept


# A logo at a line's end that the reader leaves out after the read (read as a sign set apart, or with next to no
# confidence) still told Tesseract how wide the line's blanks are: CAV3 beside a disc, where the line alone reads
# CAV 3. Such a line is read again without it, and keeps the blanks of that read.
@pytest.mark.slow
@pytest.mark.parametrize("kind, line, font, cap, size", [
    ("disc", "CAV 3", FONTS[0], 14, 14),
    ("recycling", "NET 500 g", FONTS[3], 13, 13),
    ("disc", "NET 500 g", FONTS[3], 14, 18),
])
def test_a_line_keeps_its_blanks_beside_a_logo_left_out(tesseract_alone, kind, line, font, cap, size):
    label = marked_label(logo(kind, size), line, font, cap, "left")
    assert reader.join_text(reader.read(label, ["en"])) == line


# Tesseract's page layout gives some CJK characters a box that runs on over the next character (回 of 回路, a box
# twice as wide as tall, which a word of one character is not), or reads one as another with a confidence of 0 in a
# box holding two (品 of 品質 read 品, 質 beside it 軸): the line keeps them as printed.
@pytest.mark.slow
@pytest.mark.parametrize("line, cap", [("回路 基板", 24), ("回路 基板", 60), ("品質 検査済", 60)])
def test_a_japanese_line_keeps_the_characters_tesseract_boxes_amiss(tesseract_alone, require_engine, line, cap):
    require_engine(Path(IPA_GOTHIC).is_file() and "ja" in reader.installed_langs(), "Japanese print and data")
    label = marked_label(np.full((40, 40), 255, np.uint8), line, IPA_GOTHIC, cap, "left")
    assert reader.join_text(reader.read(label, ["ja"])).replace(" ", "") == line.replace(" ", "")


# Tesseract's page layout reads some words worse than cut out: CJK characters right with a confidence of 0 (製 of
# 製造番号, 克 of 500克), a Latin word otherwise (MAD for MHD once a rule under it is painted). Such a word beside a
# word read surely is read again, in a block with the others like it; a CJK character that block reads as unsurely
# or otherwise is then read as a word alone. Where a read reads it the same it keeps that read's confidence; what
# it reads otherwise, as surely as print is read, is the word (製 read 貞 with a confidence of 0 in the line), with
# what the block read beside it where the line lost that (型 of 型番). A Latin word of one letter is left as read: a
# bare part's scratch reads as one (<i), and read again as surely as print (<q).
READ_AT = dict(left=[60], top=[60], width=[40], height=[40])
WIDER = dict(left=[40], top=[60], width=[60], height=[40])


@pytest.mark.parametrize("unsure, reads, kept, box", [
    ("克", [dict(text=["克"], conf=[74], **READ_AT)], [("500", 0.93), ("克", 0.74)], [100, 40, 40, 40]),
    ("克", [dict(text=["克"], conf=[0], **READ_AT), dict(text=["克"], conf=[91], **READ_AT)], [("500", 0.93), ("克", 0.91)],
     [100, 40, 40, 40]),
    ("克", [dict(text=["充"], conf=[74], **READ_AT), dict(text=["克"], conf=[88], **READ_AT)], [("500", 0.93), ("克", 0.88)],
     [100, 40, 40, 40]),
    ("克", [dict(text=["充"], conf=[74], **READ_AT), dict(text=["充"], conf=[40], **READ_AT)], [("500", 0.93), ("克", 0.0)],
     [100, 40, 40, 40]),
    ("克", [dict(text=["充"], conf=[74], **READ_AT), dict(text=["充"], conf=[90], **READ_AT)], [("500", 0.93), ("充", 0.9)],
     [100, 40, 40, 40]),
    ("番", [dict(text=["型番"], conf=[93], **WIDER)], [("500", 0.93), ("型番", 0.93)], [80, 40, 60, 40]),
    ("MAD", [dict(text=["MHD"], conf=[92], **READ_AT)], [("500", 0.93), ("MHD", 0.92)], [100, 40, 40, 40]),
    ("kg", [dict(text=["kq"], conf=[61], **READ_AT)], [("500", 0.93), ("kg", 0.0)], [100, 40, 40, 40]),
    ("<i", [], [("500", 0.93), ("<i", 0.0)], [100, 40, 40, 40]),
], ids=["the block reads it", "read alone", "read otherwise in the block", "read otherwise", "read otherwise surely",
        "the block reads the character lost beside it", "latin read otherwise surely", "latin, never alone",
        "one latin letter, a texture's scratch as often"])
def test_a_word_read_unsurely_beside_sure_words_is_read_again(monkeypatch, unsure, reads, kept, box):
    picture = np.full((140, 300), 255, np.uint8)
    for x in (24, 44, 64, 104, 124):
        picture[40:80, x:x + 8] = 0
    first = dict(text=["500", unsure], conf=[93, 0], left=[20, 100], top=[40, 40], width=[60, 40], height=[40, 40])
    stub = StubTesseract([first, *reads], None)
    monkeypatch.setattr(reader, "_pytesseract", stub)
    monkeypatch.setattr(reader, "_print_alone", lambda gray, expects_text=False: (gray, None, False, []))
    words = reader._read_tesseract(picture, ("zh",))
    assert [(w.text, w.conf) for w in words] == kept
    assert [kwargs.get("config") for _, kwargs in first_reads(stub, 1 + len(reads))[1:]] == [
        "--psm 6", "--psm 8"][:len(reads)]
    assert words[1].box == box
