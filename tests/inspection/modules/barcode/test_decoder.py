import logging
import types

import cv2
import numpy as np
import pytest

from oxbel.inspection.modules.barcode import decoder

Code = decoder.DecodedCode


def debug_text(engine):
    return engine + " \ub514\ucf54\ub4dc \uc608\uc678: %s"


# ------------------------------------------------------------- fixtures


def qr_image(text, module=6, mode=None):
    """A QR code of `text`; given bytes, OpenCV writes them as they are, in byte mode without ECI (or in `mode`)."""
    params = cv2.QRCodeEncoder.Params()
    if mode is not None:
        params.mode = mode
    code = cv2.QRCodeEncoder.create(params).encode(text)
    code = cv2.resize(code, None, fx=module, fy=module, interpolation=cv2.INTER_NEAREST)
    return cv2.copyMakeBorder(code, 20, 20, 20, 20, cv2.BORDER_CONSTANT, value=255)


def _gf_times(x, y):
    """x times y in the field of QR codes' error correction."""
    z = 0
    for i in range(7, -1, -1):
        z = (z << 1) ^ ((z >> 7) * 0x11D)
        z ^= ((y >> i) & 1) * x
    return z


def _error_words(data, count):
    divisor, root = [0] * (count - 1) + [1], 1
    for _ in range(count):
        divisor = [_gf_times(c, root) ^ (divisor[j + 1] if j + 1 < count else 0) for j, c in enumerate(divisor)]
        root = _gf_times(root, 2)
    rest = [0] * count
    for byte in data:
        factor = byte ^ rest.pop(0)
        rest = [r ^ _gf_times(c, factor) for r, c in zip(rest + [0], divisor)]
    return rest


def eci_qr_image(data, eci, module=6):
    """A QR code (version 1, level L, mask 0) of the bytes `data` in byte mode behind an ECI designator of `eci`:
    OpenCV's encoder writes no ECI but UTF-8's."""
    bits = f"0111{eci:08b}0100{len(data):08b}" + "".join(f"{b:08b}" for b in data)
    assert len(bits) <= 19 * 8 - 4, "version 1 at level L holds 19 bytes"
    bits += "0" * (4 + -(len(bits) + 4) % 8)
    words = ([int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)] + [0xEC, 0x11] * 10)[:19]
    words += _error_words(words, 7)
    size = 21
    dark, fixed = np.zeros((size, size), bool), np.zeros((size, size), bool)
    for top, left in ((0, 0), (0, size - 7), (size - 7, 0)):  # finders and their separators
        for y in range(max(top - 1, 0), min(top + 8, size)):
            for x in range(max(left - 1, 0), min(left + 8, size)):
                ring = max(abs(y - top - 3), abs(x - left - 3))
                dark[y, x], fixed[y, x] = ring != 2 and ring <= 3, True
    for i in range(8, size - 8):  # timing
        dark[6, i] = dark[i, 6] = i % 2 == 0
        fixed[6, i] = fixed[i, 6] = True
    fixed[8, :9] = fixed[:9, 8] = fixed[8, size - 8:] = fixed[size - 8:, 8] = True  # format
    stream = "".join(f"{w:08b}" for w in words)
    at = 0
    for right in range(size - 1, 0, -2):
        right -= right <= 6  # the timing column is skipped
        upward = (right + 1) & 2 == 0
        for step in range(size):
            y = size - 1 - step if upward else step
            for x in (right, right - 1):
                if not fixed[y, x]:
                    dark[y, x] = (stream[at] == "1") != ((x + y) % 2 == 0)
                    at += 1
    level_and_mask = 0b01000  # L, mask 0
    rest = level_and_mask
    for _ in range(10):
        rest = (rest << 1) ^ ((rest >> 9) * 0x537)
    form = [(((level_and_mask << 10) | rest) ^ 0x5412) >> i & 1 == 1 for i in range(15)]
    for i in range(6):
        dark[i, 8] = form[i]
    dark[7, 8], dark[8, 8], dark[8, 7] = form[6:9]
    for i in range(9, 15):
        dark[8, 14 - i] = form[i]
    for i in range(8):
        dark[8, size - 1 - i] = form[i]
    for i in range(8, 15):
        dark[size - 15 + i, 8] = form[i]
    dark[size - 8, 8] = True
    code = cv2.resize(np.where(dark, 0, 255).astype(np.uint8), None, fx=module, fy=module,
                      interpolation=cv2.INTER_NEAREST)
    return cv2.copyMakeBorder(code, 4 * module, 4 * module, 4 * module, 4 * module, cv2.BORDER_CONSTANT, value=255)


def datamatrix_image(text, module=5):
    """A DataMatrix of `text` in UTF-8, or of bytes as they are."""
    from pylibdmtx import pylibdmtx

    encoded = pylibdmtx.encode(text if isinstance(text, bytes) else text.encode(), size="SquareAuto")
    rgb = np.frombuffer(encoded.pixels, np.uint8).reshape(encoded.height, encoded.width, 3)
    grey = cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY)
    # pylibdmtx draws 5 px a module with a 2-module quiet zone: crop to the symbol, then scale.
    ys, xs = np.nonzero(grey < 128)
    symbol = grey[ys.min():ys.max() + 1, xs.min():xs.max() + 1]
    return cv2.resize(symbol, None, fx=module / 5, fy=module / 5, interpolation=cv2.INTER_NEAREST)


L_CODES = ["0001101", "0011001", "0010011", "0111101", "0100011", "0110001", "0101111", "0111011", "0110111",
           "0001011"]
G_CODES = ["".join("1" if b == "0" else "0" for b in code)[::-1] for code in L_CODES]
R_CODES = ["".join("1" if b == "0" else "0" for b in code) for code in L_CODES]
PARITY = ["LLLLLL", "LLGLGG", "LLGGLG", "LLGGGL", "LGLLGG", "LGGLLG", "LGGGLL", "LGLGLG", "LGLGGL", "LGGLGL"]


def bars_of(bits, module, height):
    row = np.array([0 if b == "1" else 255 for b in bits], np.uint8)
    return np.repeat(np.tile(row, (height, 1)), module, axis=1)


def ean13_bars(first12, module=3, height=120):
    """The text of an EAN-13 symbol (the check digit added) and its bars, without quiet zones."""
    digits = [int(c) for c in first12]
    digits.append((10 - sum(d * (3 if i % 2 else 1) for i, d in enumerate(digits)) % 10) % 10)
    bits = "101" + "".join((L_CODES if PARITY[digits[0]][i] == "L" else G_CODES)[d]
                           for i, d in enumerate(digits[1:7]))
    bits += "01010" + "".join(R_CODES[d] for d in digits[7:]) + "101"
    return "".join(map(str, digits)), bars_of(bits, module, height)


def ean13_image(first12, module=3, height=120):
    """An EAN-13 symbol on a 640 x 480 canvas, slightly blurred (OpenCV's detector is fussy with perfect bars)."""
    text, bars = ean13_bars(first12, module, height)
    canvas = np.full((480, 640), 255, np.uint8)
    y, x = (480 - height) // 2, (640 - bars.shape[1]) // 2
    canvas[y:y + height, x:x + bars.shape[1]] = bars
    return text, cv2.blur(canvas, (3, 3))


EAN, EAN_IMAGE = ean13_image("590123412345")

# Code 128: the bar and space widths of each value, start B at 104, stop at 106.
C128 = ("212222 222122 222221 121223 121322 131222 122213 122312 132212 221213 221312 231212 112232 122132 122231 "
        "113222 123122 123221 223211 221132 221231 213212 223112 312131 311222 321122 321221 312212 322112 322211 "
        "212123 212321 232121 111323 131123 131321 112313 132113 132311 211313 231113 231311 112133 112331 132131 "
        "113123 113321 133121 313121 211331 231131 213113 213311 213131 311123 311321 331121 312113 312311 332111 "
        "314111 221411 431111 111224 111422 121124 121421 141122 141221 112214 112412 122114 122411 142112 142211 "
        "241211 221114 413111 241112 134111 111242 121142 121241 114212 124112 124211 411212 421112 421211 212141 "
        "214121 412121 111143 111341 131141 114113 114311 411113 411311 113141 114131 311141 411131 211412 211214 "
        "211232 2331112").split()


def code128_bars(text, module=3, height=100):
    """The bars of a Code 128 symbol (set B) of `text`, without quiet zones."""
    values = [104] + [ord(c) - 32 for c in text]
    values.append(sum(v * max(i, 1) for i, v in enumerate(values)) % 103)
    widths = "".join(C128[v] for v in values + [106])
    return bars_of("".join(("1" if k % 2 == 0 else "0") * int(w) for k, w in enumerate(widths)), module, height)


def sheet(symbol, times, axis=1, gap=40, caption=None):
    """`times` copies of one label side by side (axis 1) or one above the other (axis 0), each with its quiet
    zone and its `caption` printed under the bars, slightly blurred like a print."""
    label = cv2.copyMakeBorder(symbol, gap, gap + (50 if caption else 0), gap, gap, cv2.BORDER_CONSTANT, value=255)
    if caption:
        cv2.putText(label, caption, (gap + 10, gap + symbol.shape[0] + 40), cv2.FONT_HERSHEY_SIMPLEX, 1.2, 0, 2)
    return cv2.blur(np.concatenate([label] * times, axis=axis), (3, 3))


@pytest.fixture
def engines(require_engine):
    require_engine(decoder._HAS_PYZBAR, "ZBar (libzbar0, pyzbar)")
    require_engine(decoder._HAS_PYDMTX, "libdmtx (libdmtx0b, pylibdmtx)")
    require_engine(decoder._HAS_CV2_BARCODE, "OpenCV's barcode detector")


@pytest.fixture
def slow_dmtx(monkeypatch):
    # libdmtx scans until its time-out or the image's end: on the 900 x 600
    # canvas it finds the symbol after ~150 ms here, and a loaded 2-core
    # machine under the sanitizers takes more than 1.5 s.
    monkeypatch.setattr(decoder, "_DMTX_TIMEOUT_MS", 5000)


def canvas_with_all():
    canvas = np.full((600, 900), 255, np.uint8)
    qr = qr_image("QR-PAYLOAD")
    canvas[20:20 + qr.shape[0], 20:20 + qr.shape[1]] = qr
    dm = cv2.copyMakeBorder(datamatrix_image("DM-PAYLOAD"), 15, 15, 15, 15, cv2.BORDER_CONSTANT, value=255)
    canvas[40:40 + dm.shape[0], 600:600 + dm.shape[1]] = dm
    canvas[300:600, 130:770] = EAN_IMAGE[90:390]
    return canvas


def test_each_fixture_reads(engines, slow_dmtx):
    assert [(c.text, c.symbology) for c in decoder._decode_cv2_qr(qr_image("HELLO"))] == [("HELLO", "QR_CODE")]
    quiet = cv2.copyMakeBorder(datamatrix_image("DM-1"), 10, 10, 10, 10, cv2.BORDER_CONSTANT, value=255)
    assert [c.text for c in decoder._decode_pylibdmtx(quiet)] == ["DM-1"]
    assert [c.text for c in decoder._decode_cv2_qr(canvas_with_all())] == ["QR-PAYLOAD"]
    assert [(c.text, c.symbology) for c in decoder._decode_cv2_barcode(EAN_IMAGE)] == [(EAN, "EAN_13")]
    [ean] = decoder._decode_cv2_barcode(cv2.cvtColor(EAN_IMAGE, cv2.COLOR_GRAY2BGR))
    assert len(ean.points) == 4 and all(len(p) == 2 and type(p[0]) is int for p in ean.points)


def on_part(code, at, size):
    frame = np.full((size[1], size[0], 3), 255, np.uint8)
    frame[at[1]:at[1] + code.shape[0], at[0]:at[0] + code.shape[1]] = code[..., None]
    return frame


# Clean single codes that OpenCV's search for several codes misses: small modules, a part of camera size.
@pytest.mark.parametrize("text, module, at, size", [
    ("LOT-4711", 3, (40, 40), (640, 480)), ("LOT-4711", 4, (150, 200), (640, 480)),
    ("LOT-4711", 2, (40, 40), (1920, 1080)), ("SN123456", 2, (400, 300), (1920, 1080)),
])
def test_the_opencv_engine_reads_a_single_clean_qr_code(monkeypatch, text, module, at, size):
    for flag in ("_HAS_PYZBAR", "_HAS_PYDMTX"):  # a PC without the bindings: OpenCV reads alone
        monkeypatch.setattr(decoder, flag, False)
    picture = on_part(qr_image(text, module), at, size)
    [code] = decoder.decode(picture, ["qr"])
    assert (code.text, code.symbology, code.backend) == (text, "QR_CODE", "opencv-qr")
    xs, ys = [x for x, _ in code.points], [y for _, y in code.points]
    assert len(code.points) == 4 and at[0] + 15 <= min(xs) and max(ys) <= at[1] + qr_image(text, module).shape[0]


@pytest.mark.parametrize("groups, expected, ran", [
    (None, [("QR-PAYLOAD", "opencv-qr"), (EAN, "opencv-barcode"), ("DM-PAYLOAD", "pylibdmtx")],
     ["_decode_cv2_qr", "_decode_cv2_barcode", "_decode_pyzbar", "_decode_pylibdmtx"]),
    (["1d"], [(EAN, "opencv-barcode")], ["_decode_cv2_barcode", "_decode_pyzbar"]),
    (["datamatrix"], [("DM-PAYLOAD", "pylibdmtx")], ["_decode_pylibdmtx"]),
    ([" QR ", "1D"], [("QR-PAYLOAD", "opencv-qr"), (EAN, "opencv-barcode")],
     ["_decode_cv2_qr", "_decode_cv2_barcode", "_decode_pyzbar"]),
])
def test_one_canvas_with_all_three(engines, slow_dmtx, monkeypatch, groups, expected, ran):
    calls = []
    for name in ("_decode_cv2_qr", "_decode_cv2_barcode", "_decode_pyzbar", "_decode_pylibdmtx"):
        real = getattr(decoder, name)
        monkeypatch.setattr(decoder, name, lambda image, real=real, name=name: (calls.append(name), real(image))[1])
    codes = decoder.decode(canvas_with_all(), groups)
    assert [(c.text, c.backend) for c in codes] == expected
    assert calls == ran


def side_by_side(symbol, times, gap=30):
    """`times` copies of one symbol in a row on a white part, each with its quiet zone."""
    symbol = cv2.copyMakeBorder(symbol, gap, gap, gap, gap, cv2.BORDER_CONSTANT, value=255)
    return np.hstack([symbol] * times)


@pytest.mark.parametrize("make", [qr_image, datamatrix_image])
@pytest.mark.parametrize("times", [1, 2, 3])
def test_identical_codes_at_two_places_are_two_codes_and_one_code_is_one(engines, slow_dmtx, make, times):
    """Two engines read each QR code (OpenCV and ZBar): each code comes back once, with its own outline."""
    codes = decoder.decode(side_by_side(make("LOT-4711"), times))
    assert [code.text for code in codes] == ["LOT-4711"] * times
    middles = sorted(sum(x for x, _ in code.points) / len(code.points) for code in codes)
    assert all(b - a > make("LOT-4711").shape[1] for a, b in zip(middles, middles[1:]))


@pytest.mark.parametrize("text", ["Straße-12", "라벨-4711", "日本-1", "Ça va-3", "Ελλάδα-7", "LOT-4711"])
def test_a_qr_code_reads_the_text_it_holds_once(engines, text):
    """ZBar takes the UTF-8 of many texts for Shift-JIS or Big5 ("Straﾃ歹-12"): its text is the code's own."""
    assert [(code.text, code.backend) for code in decoder._decode_pyzbar(qr_image(text))] == [(text, "pyzbar")]
    assert [code.text for code in decoder.decode(side_by_side(qr_image(text), 2))] == [text, text]


# QR codes whose bytes say nothing of their encoding (byte mode, no ECI), and one in Kanji mode, which is
# Shift-JIS by definition. OpenCV and ZBar read them differently; each is one code with the text it holds.
LEGACY = [
    pytest.param("Straße-12".encode("latin-1"), None, "Straße-12", id="latin-1"),
    pytest.param("ラベル-4711".encode("shift_jis"), None, "ラベル-4711", id="shift-jis"),
    pytest.param("ラベル".encode("shift_jis"), cv2.QRCodeEncoder_MODE_KANJI, "ラベル", id="kanji mode"),
    pytest.param("Straße-12".encode(), cv2.QRCodeEncoder_MODE_ECI, "Straße-12", id="utf-8 named by its eci"),
]


@pytest.mark.parametrize("data, mode, text", LEGACY)
def test_a_qr_code_in_a_legacy_encoding_is_one_code_read_right(engines, data, mode, text):
    code = qr_image(data, mode=mode)
    assert [c.text for c in decoder._decode_cv2_qr(code)] == [text]
    assert [c.text for c in decoder._decode_pyzbar(code)] == [text]
    assert [(c.text, c.backend) for c in decoder.decode(code, ["qr"])] == [(text, "opencv-qr")]
    assert [c.text for c in decoder.decode(side_by_side(code, 2), ["qr"])] == [text, text]


def turned(picture, angle):
    framed = cv2.copyMakeBorder(picture, 40, 40, 40, 40, cv2.BORDER_CONSTANT, value=255)
    h, w = framed.shape
    return cv2.warpAffine(framed, cv2.getRotationMatrix2D((w / 2, h / 2), angle, 1.0), (w, h), borderValue=255)


# QR codes whose ECI names their character set: each is read in it, whichever the set, by each engine (ZBar itself
# knows ISO-8859-x, Shift-JIS and UTF-8 by their ECI; OpenCV tells it the others' at its outline), however turned.
@pytest.mark.parametrize("text, charset, eci, angle", [
    ("批次-4711", "gbk", 29, 0), ("批次-4711", "gbk", 29, 90), ("批次-4711", "gbk", 29, 200),
    ("批次-4711", "big5", 28, 30), ("批次-4711", "gb18030", 32, 0), ("라벨-4711", "euc-kr", 30, 135),
    ("Привет-1", "cp1251", 22, 0), ("€ 12,50", "cp1252", 23, 280), ("Ça-12", "utf-16-be", 25, 0),
    ("Ελλάδα-7", "iso8859-7", 9, 0), ("Straße-12", "latin-1", 3, 0), ("日本-1", "shift_jis", 20, 0),
    ("Straße-12", "utf-8", 26, 0),
])
def test_a_qr_code_is_read_in_the_character_set_its_eci_names(engines, text, charset, eci, angle):
    code = turned(eci_qr_image(text.encode(charset), eci), angle)
    assert [c.text for c in decoder._decode_cv2_qr(code)] == [text]
    assert [c.text for c in decoder._decode_pyzbar(code)] == [text]
    assert [(c.text, c.backend) for c in decoder.decode(code, ["qr"])] == [(text, "opencv-qr")]


@pytest.mark.parametrize("data, eci, text", [
    ("Straße".encode("latin-1"), 27, "Straße"),  # bytes that are no ASCII: read as without an ECI
    ("Straße".encode("latin-1"), 14, "Straße"),  # a number the table leaves free
    ("Straße".encode(), 3, "Stra\u00c3\u009fe"),  # the set named, where the bytes are UTF-8 too
])
def test_an_eci_that_names_no_set_of_the_bytes_leaves_them_to_the_default(engines, data, eci, text):
    assert [c.text for c in decoder._decode_cv2_qr(eci_qr_image(data, eci))] == [text]


def test_a_kanji_code_costs_opencv_none_of_the_other_codes():
    """OpenCV's text of a Kanji-mode code is no UTF-8: read as text, it failed the whole picture."""
    codes = [qr_image("ラベル".encode("shift_jis"), module=4, mode=cv2.QRCodeEncoder_MODE_KANJI),
             qr_image("LOT-4711", module=4)]
    picture = np.hstack([cv2.copyMakeBorder(c, 0, 200 - c.shape[0], 0, 0, cv2.BORDER_CONSTANT, value=255)
                         for c in codes])
    assert sorted(c.text for c in decoder._decode_cv2_qr(picture)) == ["LOT-4711", "ラベル"]


FIRST, SECOND = [(0, 0), (0, 9), (9, 9), (9, 0)], [(20, 0), (20, 9), (29, 9), (29, 0)]


@pytest.mark.parametrize("guessed, data, text", [
    ("Straﾃ歹-12", "Straße-12".encode(), "Straße-12"),  # UTF-8, or what an ECI named, given as UTF-8
    ("Stra絽-12", "Straße-12".encode("latin-1"), "Straße-12"),  # no ECI: ISO-8859-1, the standard's default
    ("crè絽", "crème".encode("latin-1"), "crème"),
    ("日本", "日本".encode("shift_jis"), "日本"),  # not Latin-1 text (C1 controls): Shift-JIS
    ("①", "①".encode("cp932"), "①"),
    ("\x85@", b"\x85@", "\x85@"),  # neither: ISO-8859-1
])
def test_zbar_reads_a_qr_code_by_its_own_bytes(monkeypatch, guessed, data, text):
    """ZBar's text of a QR code is its guess among Shift-JIS, Big5 and ISO-8859-1; its binary read gives the
    code's bytes, which are read as they say. Without that read (another binding, an older ZBar) ZBar's text
    stays as it gave it."""
    results = [zbar_result(guessed.encode(), polygon=FIRST), zbar_result("日本".encode(), polygon=SECOND)]
    monkeypatch.setattr(decoder, "_pyzbar", types.SimpleNamespace(decode=lambda image: results))
    assert [c.text for c in decoder._decode_pyzbar(np.zeros((4, 4), np.uint8))] == [guessed, "日本"]
    held = [("QRCODE", [list(p) for p in FIRST], data, [], "UP"),
            ("QRCODE", [list(p) for p in SECOND], "日本".encode("shift_jis"), [], "UP")]
    monkeypatch.setattr(decoder, "_zbar_symbols", lambda image: held)
    assert [c.text for c in decoder._decode_pyzbar(np.zeros((4, 4), np.uint8))] == [text, "日本"]


# A DataMatrix's bytes read as a QR code's are: UTF-8 where they are UTF-8, else ISO-8859-1, the default of both.
@pytest.mark.parametrize("data, text", [
    ("Straße-12".encode("latin-1"), "Straße-12"), ("Größe Ä1".encode("latin-1"), "Größe Ä1"),
    ("Straße-12".encode(), "Straße-12"), ("라벨-4711".encode(), "라벨-4711"), (b"DM-1", "DM-1"),
])
def test_a_datamatrix_reads_the_text_its_bytes_hold(engines, slow_dmtx, data, text):
    code = cv2.copyMakeBorder(datamatrix_image(data), 10, 10, 10, 10, cv2.BORDER_CONSTANT, value=255)
    assert [c.text for c in decoder._decode_pylibdmtx(code)] == [text]
    assert [c.text for c in decoder.decode(code, ["datamatrix"])] == [text]


def code128_image():
    return cv2.copyMakeBorder(code128_bars("LOT-4711"), 40, 40, 40, 40, cv2.BORDER_CONSTANT, value=255)


SYMBOLS = {"ean-13": (EAN, ean13_bars("590123412345")[1]), "code128": ("LOT-4711", code128_bars("LOT-4711"))}


@pytest.mark.parametrize("symbol", SYMBOLS)
@pytest.mark.parametrize("times, axis, caption", [
    (1, 1, False), (2, 1, False), (3, 1, False), (2, 0, False), (3, 0, False), (2, 0, True), (3, 0, True),
])
def test_identical_1d_labels_at_their_places_are_each_a_code(engines, symbol, times, axis, caption):
    """ZBar gives one symbol for every label of one text: each label is a code, with its own outline."""
    text, bars = SYMBOLS[symbol]
    codes = decoder.decode(sheet(bars, times, axis, caption=text if caption else None), ["1d"])
    assert [code.text for code in codes] == [text] * times
    middles = sorted(np.mean(code.points, axis=0)[1 - axis] for code in codes)
    assert all(b - a > bars.shape[axis] for a, b in zip(middles, middles[1:]))


def glare(picture, rows, left=0.04):
    """A band of the picture washed out by light: `left` of its contrast remains."""
    washed = picture.copy()
    washed[rows] = 255 - ((255 - washed[rows].astype(np.float32)) * left).astype(np.uint8)
    return washed


def overprinted(picture, shift):
    return np.minimum(picture, np.roll(picture, shift, axis=(0, 1)))


@pytest.mark.parametrize("symbol", SYMBOLS)
@pytest.mark.parametrize("damage", [
    lambda p: glare(p, slice(70, 110)),  # ZBar reads above and below the band, whose bars still show
    lambda p: overprinted(p, (2, 2)),  # ZBar reads only the edges, where one print shows alone
    lambda p: overprinted(p, (3, 1)),
])
def test_one_1d_label_read_in_pieces_is_one_code(engines, symbol, damage):
    text, bars = SYMBOLS[symbol]
    label = sheet(cv2.resize(bars, (bars.shape[1], 140), interpolation=cv2.INTER_NEAREST), 1)
    assert [code.text for code in decoder.decode(damage(label), ["1d"])] == [text]


# ------------------------------------------------------- merging (fakes)


def engines_returning(monkeypatch, **lists):
    for name in ("_decode_cv2_qr", "_decode_cv2_barcode", "_decode_pyzbar", "_decode_pylibdmtx"):
        monkeypatch.setattr(decoder, name, lambda image, codes=lists.get(name, []): list(codes))
    for flag in ("_HAS_CV2_QR", "_HAS_CV2_BARCODE", "_HAS_PYZBAR", "_HAS_PYDMTX"):
        monkeypatch.setattr(decoder, flag, True)


def test_one_code_from_two_engines_is_kept_once(monkeypatch):
    engines_returning(
        monkeypatch,
        _decode_cv2_qr=[Code("A", "QR_CODE", "opencv-qr", [[1, 1]])],
        _decode_cv2_barcode=[Code("123", "EAN_13", "opencv-barcode"), Code("123", "CODE_128", "opencv-barcode")],
        _decode_pyzbar=[Code("A", "QRCODE", "pyzbar"), Code("123", "EAN13", "pyzbar"), Code("A", "DATABAR", "pyzbar")],
        _decode_pylibdmtx=[Code("A", "DATA_MATRIX", "pylibdmtx")])
    codes = decoder.decode(np.zeros((4, 4), np.uint8))
    assert [(c.text, c.symbology, c.backend) for c in codes] == [
        ("A", "QR_CODE", "opencv-qr"), ("123", "EAN_13", "opencv-barcode"), ("123", "CODE_128", "opencv-barcode"),
        ("A", "DATABAR", "pyzbar"), ("A", "DATA_MATRIX", "pylibdmtx")]
    assert codes[0].points == [[1, 1]]
    # The group filter drops what an engine found outside the selection.
    assert [c.symbology for c in decoder.decode(None, ["1d"])] == ["EAN_13", "CODE_128"]


@pytest.mark.parametrize("second, kept", [
    (Code("A", "QRCODE", "pyzbar", [[12, 12], [12, 48], [48, 48], [48, 12]]), 1),  # outlined a pixel or two apart
    (Code("A", "QRCODE", "pyzbar", [[10, 30], [50, 30]]), 1),  # ZBar's outline of a 1-D code: its scan line
    (Code("A", "QRCODE", "pyzbar", [[60, 10], [100, 10], [100, 50], [60, 50]]), 2),  # the next label of the sheet
    (Code("A", "QRCODE", "pyzbar", [[40, 40], [80, 40], [80, 80], [40, 80]]), 2),  # a corner overlapping: two
    (Code("A", "QRCODE", "pyzbar", [["x", 1]]), 1),  # an outline that cannot be read: taken for the one
    # one code that two engines read in two ways is still one code, the first engine's
    (Code("A\x83", "QRCODE", "pyzbar", [[12, 12], [12, 48], [48, 48], [48, 12]]), 1),
    (Code("A\x83", "QRCODE", "pyzbar", [[60, 10], [100, 10], [100, 50], [60, 50]]), 2),
    (Code("A\x83", "QRCODE", "pyzbar", None), 2),
    (Code("A", "DATA_MATRIX", "pylibdmtx", [[12, 12], [12, 48], [48, 48], [48, 12]]), 2),  # another kind of code
    # a long outline around the place of the code: another code beyond it, not the same
    (Code("B", "QRCODE", "pyzbar", [[-200, 20], [-200, 40], [260, 40], [260, 20]]), 2),
])
def test_one_code_where_two_engines_outline_one_place(monkeypatch, second, kept):
    engines_returning(monkeypatch, _decode_cv2_qr=[Code("A", "QR_CODE", "opencv-qr", [[10, 10], [50, 10], [50, 50],
                                                                                       [10, 50]])],
                      _decode_pyzbar=[second])
    assert [c.backend for c in decoder.decode(np.zeros((4, 4), np.uint8))] == ["opencv-qr", second.backend][:kept]


LABEL_1, LABEL_2, LABEL_3 = ([[x, 60], [x + 360, 60], [x + 360, 110], [x, 110]] for x in (80, 530, 980))
AROUND_LABEL_3 = [[930, 20], [1390, 20], [1390, 150], [930, 150]]


# OpenCV's barcode reader misreads a label of a photographed sheet as an EAN, its box around the whole label that ZBar
# read along its bars: one place, the label's reading. Where nothing lies one within the other, each code counts.
@pytest.mark.parametrize("opencv, zbar, read", [
    ([("5558489260248", "EAN_13", AROUND_LABEL_3)], [("LOT-4711", "CODE128", at) for at in (LABEL_1, LABEL_2, LABEL_3)],
     ["LOT-4711"] * 3),
    ([("LOT-4711", "CODE_128", at) for at in (LABEL_1, LABEL_2, LABEL_3)], [("5558489260248", "EAN13", AROUND_LABEL_3)],
     ["LOT-4711"] * 3),
    # a box around two labels holds both
    ([("5558489260248", "EAN_13", [[60, 40], [900, 40], [900, 130], [60, 130]])],
     [("LOT-4711", "CODE128", at) for at in (LABEL_1, LABEL_2)], ["LOT-4711"] * 2),
    # side by side, or one over another only in part: two codes
    ([("5558489260248", "EAN_13", AROUND_LABEL_3)], [("LOT-4711", "CODE128", LABEL_2)], ["5558489260248", "LOT-4711"]),
    ([("5558489260248", "EAN_13", [[1000, 20], [1390, 20], [1390, 150], [1000, 150]])],
     [("LOT-4711", "CODE128", LABEL_3)], ["5558489260248", "LOT-4711"]),
    # one engine's two codes, or codes of two groups, stay as they are
    ([("5558489260248", "EAN_13", AROUND_LABEL_3), ("LOT-4711", "CODE_128", LABEL_3)], [],
     ["5558489260248", "LOT-4711"]),
    ([], [("5558489260248", "QRCODE", AROUND_LABEL_3), ("LOT-4711", "CODE128", LABEL_3)],
     ["5558489260248", "LOT-4711"]),
])
def test_a_code_whose_outline_holds_another_engines_code_is_that_code(monkeypatch, opencv, zbar, read):
    engines_returning(monkeypatch, _decode_cv2_barcode=[Code(*code[:2], "opencv-barcode", code[2]) for code in opencv],
                      _decode_pyzbar=[Code(*code[:2], "pyzbar", code[2]) for code in zbar])
    assert [c.text for c in decoder.decode(np.zeros((4, 4), np.uint8))] == read


def photographed(symbol, times, seed):
    """A sheet of `times` identical labels in a row, photographed: turned a few degrees, lit unevenly, with grain,
    out of focus and stored as JPEG."""
    rng = np.random.default_rng(seed)
    page = cv2.copyMakeBorder(sheet(symbol, times), 40, 40, 40, 40, cv2.BORDER_CONSTANT, value=255)
    h, w = page.shape
    page = cv2.warpAffine(page, cv2.getRotationMatrix2D((w / 2, h / 2), rng.uniform(-6, 6), 1.0), (w, h),
                          borderValue=255)
    y, x = np.mgrid[0:h, 0:w]
    light = 1 - rng.uniform(0.1, 0.45) * (x / w * rng.uniform(0.5, 1) + y / h * rng.uniform(0, 0.5))
    page = page * light + rng.normal(0, rng.uniform(1, 5), page.shape)
    page = cv2.GaussianBlur(np.clip(page, 0, 255).astype(np.uint8), (0, 0), rng.uniform(0.6, 1.6))
    return cv2.imdecode(cv2.imencode(".jpg", page, [cv2.IMWRITE_JPEG_QUALITY, int(rng.integers(40, 85))])[1],
                        cv2.IMREAD_GRAYSCALE)


# Seeds on which OpenCV reads one label as an EAN-8 or a UPC-A, its box around that label (on 103 also over most of
# ZBar's outline of it)
@pytest.mark.parametrize("seed", [9, 103, 106])
def test_a_photographed_sheet_of_three_labels_reads_three_codes(engines, seed):
    picture = photographed(code128_bars("LOT-4711", 3, 90), 3, seed)
    assert [c.text for c in decoder._decode_cv2_barcode(picture)] not in ([], ["LOT-4711"])
    assert [c.text for c in decoder.decode(picture, ["1d"])] == ["LOT-4711"] * 3


@pytest.mark.parametrize("values, expected", [
    (None, None), ([], None), ("", None), (["QR", " 1d "], {"qr", "1d"}), (["1D", "qr", "DataMatrix"], None),
    (["other", "  "], None), (["qr", "other"], {"qr"}), ("qr", None), ({"datamatrix"}, {"datamatrix"}),
    (iter(["1d"]), {"1d"}),
])
def test_normalize_groups(values, expected):
    assert decoder.normalize_groups(values) == expected


def test_normalize_groups_refuses_non_iterables():
    with pytest.raises(TypeError):
        decoder.normalize_groups(5)
    assert decoder.groups() == ("qr", "1d", "datamatrix")


@pytest.mark.parametrize("symbology, group", [
    ("QR_CODE", "qr"), ("qr", "qr"), ("DATA_MATRIX", "datamatrix"), ("datamatrix", "datamatrix"),
    ("dmtx", "datamatrix"), ("QR_MATRIX", "qr"), ("EAN_13", "1d"), ("CODE_128", "1d"), ("BARCODE", "1d"),
    ("UNKNOWN", "1d"), ("", "1d"), (None, "1d"),
])
def test_group_of(symbology, group):
    assert decoder._group_of(symbology) == group


@pytest.mark.parametrize("arr, points", [
    ([[10.5, 20.5]], [[10, 20]]), ([[11.5, 0.4]], [[12, 0]]), (np.arange(8).reshape(1, 4, 2), [[0, 1], [2, 3], [4, 5], [6, 7]]),
    ([1, 2, 3], None), ([], []), ([[float("nan"), 1]], None), ([[float("inf"), 1]], None), (None, None),
    ([["a", "b"]], None),
])
def test_to_points(arr, points):
    assert decoder._to_points(arr) == points


# ---------------------------------------------------------- engine adapters


class FakeDetector:
    result = None

    def detectAndDecodeWithType(self, image):
        return FakeDetector.result


@pytest.fixture
def fake_barcode(monkeypatch, caplog):
    monkeypatch.setattr(cv2.barcode, "BarcodeDetector", FakeDetector)
    caplog.set_level(logging.DEBUG, "oxbel.barcode")
    return FakeDetector


@pytest.mark.parametrize("result, expected", [
    ((True, ["", "T"], ["EAN_13", "CODE_128"], None), [("T", "CODE_128", None)]),
    ((True, ["a", "b", "c"], ["EAN_8", ""], [[[1, 2], [3, 4]]]),
     [("a", "EAN_8", [[1, 2], [3, 4]]), ("b", "BARCODE", None), ("c", "BARCODE", None)]),
    ((True, ["a"], None, None), [("a", "BARCODE", None)]),
    ((True, ["a"], [7], None), [("a", "7", None)]),
    ((False, ["a"], ["EAN_13"], None), []), ((True, None, None, None), []),
])
def test_cv2_barcode_adapter(fake_barcode, caplog, result, expected):
    fake_barcode.result = result
    codes = decoder._decode_cv2_barcode(np.zeros((4, 4), np.uint8))
    assert [(c.text, c.symbology, c.points) for c in codes] == expected
    assert all(c.backend == "opencv-barcode" for c in codes) and caplog.records == []


@pytest.mark.parametrize("result", [(True, ["a"], ["EAN_13"]), (True, ["a"], ["EAN_13"], None, None)])
def test_cv2_barcode_wrong_arity(fake_barcode, caplog, result):
    fake_barcode.result = result
    assert decoder._decode_cv2_barcode(np.zeros((4, 4), np.uint8)) == []
    [record] = caplog.records
    assert record.msg == debug_text("opencv-barcode") and isinstance(record.args[0], ValueError)


def test_cv2_barcode_needs_the_typed_call(child):
    out = child("import cv2\n"
                "class Old:\n"
                "    def detectAndDecodeMulti(self, image): return (True, ['x'], [[0, 0]], None)\n"
                "cv2.barcode.BarcodeDetector = Old\n"
                "from oxbel.inspection.modules.barcode import decoder as d\n"
                "import numpy as np\n"
                "print(d._HAS_CV2_BARCODE, 'opencv-barcode' in d.available_backends(), "
                "d.decode(np.zeros((9, 9), np.uint8), ['1d']), d._decode_cv2_barcode(None))")
    assert out == "False False [] []"


Point = types.SimpleNamespace


def zbar_result(data, kind="QRCODE", polygon=()):
    return types.SimpleNamespace(data=data, type=kind, polygon=[Point(x=x, y=y) for x, y in polygon])


class Boom:
    @property
    def data(self):
        raise RuntimeError("engine result broken")


def test_pyzbar_adapter(monkeypatch, caplog):
    results = [zbar_result(b"A\xff", "EAN13", [(10, 20), (10, 80), (90.7, 80), (90, 20)]), zbar_result(b"", "QRCODE"),
               zbar_result(bytearray(b"B")), Boom(), zbar_result(b"never")]
    monkeypatch.setattr(decoder, "_pyzbar", types.SimpleNamespace(decode=lambda image: results))
    monkeypatch.setattr(decoder, "_zbar_symbols", lambda image: [])
    caplog.set_level(logging.DEBUG, "oxbel.barcode")
    codes = decoder._decode_pyzbar(np.zeros((4, 4), np.uint8))
    assert codes == [Code("A\ufffd", "EAN13", "pyzbar", [[10, 20], [10, 80], [90, 80], [90, 20]]),
                     Code("", "QRCODE", "pyzbar", None), Code("B", "QRCODE", "pyzbar", None)]
    assert [r.msg for r in caplog.records] == [debug_text("pyzbar")]


def test_a_failure_parting_labels_keeps_zbars_codes(monkeypatch, caplog):
    outline = [(10, 20), (10, 80), (90, 80), (90, 20)]
    results = [zbar_result(b"123", "EAN13", outline), zbar_result(b"456", "CODE128", [(x + 100, y) for x, y in outline])]
    monkeypatch.setattr(decoder, "_pyzbar", types.SimpleNamespace(decode=lambda image: results))
    monkeypatch.setattr(decoder, "_zbar_symbols", lambda image: [("EAN13", None, b"123", [("x", 1), (2, 3)], "UP")])
    caplog.set_level(logging.DEBUG, "oxbel.barcode")
    codes = decoder._decode_pyzbar(np.zeros((100, 200), np.uint8))
    assert [(c.text, c.points[0]) for c in codes] == [("123", [10, 20]), ("456", [110, 20])]
    assert [r.msg for r in caplog.records] == ["pyzbar labels: %s"]


class Undecodable:
    def decode(self, *args):
        raise LookupError("no codec")

    def __str__(self):
        return "raw"


def test_pylibdmtx_adapter_fakes(monkeypatch):
    rect = types.SimpleNamespace(left=10, top=20, width=30, height=40)
    seen = {}

    def decode(image, **kwargs):
        seen.update(kwargs)
        return [types.SimpleNamespace(data=b"X", rect=rect), types.SimpleNamespace(data=b"Y"),
                types.SimpleNamespace(data=Undecodable(), rect=None)]

    monkeypatch.setattr(decoder, "_pydmtx", types.SimpleNamespace(decode=decode))
    codes = decoder._decode_pylibdmtx(np.zeros((100, 50), np.uint8))
    # y counted up from the bottom edge of a 100-px image: rows 40..80.
    assert codes == [Code("X", "DATA_MATRIX", "pylibdmtx", [[10, 40], [40, 40], [40, 80], [10, 80]]),
                     Code("Y", "DATA_MATRIX", "pylibdmtx", None), Code("raw", "DATA_MATRIX", "pylibdmtx", None)]
    assert seen == {"timeout": 300, "shrink": 1}


@pytest.mark.parametrize("shape, shrink", [((999, 1500), 1), ((1000, 2000), 2), ((4096, 1080), 4), ((480, 640), 1)])
def test_pylibdmtx_shrink(monkeypatch, shape, shrink):
    seen = {}
    monkeypatch.setattr(decoder, "_pydmtx", types.SimpleNamespace(decode=lambda image, **kw: seen.update(kw) or []))
    decoder._decode_pylibdmtx(np.zeros(shape, np.uint8))
    assert seen["shrink"] == shrink


@pytest.mark.parametrize("side", [400, 2100])
@pytest.mark.parametrize("turns", [0, 1, 2, 3])
def test_datamatrix_corners_on_the_symbol(engines, slow_dmtx, side, turns):
    symbol = np.ascontiguousarray(np.rot90(datamatrix_image("ROT-CHECK", module=10 if side > 1000 else 8), turns))
    frame = np.full((side, side), 255, np.uint8)
    top, left = side // 3, side // 4
    frame[top:top + symbol.shape[0], left:left + symbol.shape[1]] = symbol
    [code] = decoder._decode_pylibdmtx(frame)
    assert code.text == "ROT-CHECK"
    tolerance = max(1, side // 1000) + 1
    xs, ys = [p[0] for p in code.points], [p[1] for p in code.points]
    assert abs(min(xs) - left) <= tolerance and abs(max(xs) - (left + symbol.shape[1] - 1)) <= tolerance
    assert abs(min(ys) - top) <= tolerance and abs(max(ys) - (top + symbol.shape[0] - 1)) <= tolerance
    assert code.points[0][1] == code.points[1][1] < code.points[2][1]  # the top edge comes first


@pytest.mark.parametrize("engine, binding", [("_decode_pyzbar", "_pyzbar"), ("_decode_pylibdmtx", "_pydmtx")])
def test_absent_binding_logs_and_gives_nothing(monkeypatch, caplog, engine, binding):
    monkeypatch.setattr(decoder, binding, None)
    caplog.set_level(logging.DEBUG, "oxbel.barcode")
    assert getattr(decoder, engine)(np.zeros((4, 4), np.uint8)) == []
    assert [r.msg for r in caplog.records] == [debug_text(engine[len("_decode_"):].replace("cv2_", "opencv-"))]


@pytest.mark.parametrize("image", [None, "picture", np.zeros(5, np.uint8), np.zeros((4, 4), np.float64),
                                   np.zeros((0, 0), np.uint8)])
def test_decode_any_image_gives_a_list(image):
    assert decoder.decode(image) == []


def test_no_engine(monkeypatch):
    for flag in ("_HAS_CV2_QR", "_HAS_CV2_BARCODE", "_HAS_PYZBAR", "_HAS_PYDMTX"):
        monkeypatch.setattr(decoder, flag, False)
    assert decoder.available_backends() == [] and decoder.decode(qr_image("X"), ["qr"]) == []


def test_cv2_qr_adapter_skips_empty_texts(monkeypatch, caplog):
    class FakeQR:
        def detectAndDecodeMulti(self, image):
            return True, ("", "B", "C"), np.array([[[0.5, 1.5]] * 4, [[2, 3]] * 4]), None

    monkeypatch.setattr(cv2, "QRCodeDetector", FakeQR)
    caplog.set_level(logging.DEBUG, "oxbel.barcode")
    codes = decoder._decode_cv2_qr(np.zeros((4, 4), np.uint8))
    assert codes == [Code("B", "QR_CODE", "opencv-qr", [[2, 3]] * 4), Code("C", "QR_CODE", "opencv-qr", None)]
    assert caplog.records == []
