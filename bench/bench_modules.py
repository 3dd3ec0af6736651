"""Each reading module of the chain against its backend alone, on the same picture in the same run: what the
inspector adds (settings, verdict, the record of what it read) above the engine it calls.

    python bench/bench_modules.py            640 x 480 and 1920 x 1080 frames
    python bench/bench_modules.py --quick    a small frame, a few seconds

Prints per module the median time of the backend alone and of the module, and the median of back-to-back
ratios module / backend (the target is at most 1.10). Each module's reading is checked against its backend's
first. The barcode module at its default groups is set against the QR and 1-D read alone (the target is at most
1.5: it does not wait for the DataMatrix search once those codes pass the part); the search of every group, which
runs the DataMatrix search to its time-out on this part, is printed for scale.

OCR is also set against Tesseract alone on one thread, on the same grey pixels the module's engine reads
(the target is at most 1.10: the module starts Tesseract on one thread, as a busy line PC needs), and against
Tesseract alone with OpenMP's default threads, for scale: on the frame, and on regions tight around its printed
line (the commonest OCR region), which the module must read as that line; how many of them do is counted, and what
Tesseract alone reads there is shown (around a line cropped to its ink it finds no word, which costs it less than
reading the line costs the module). And on bare parts of 1600 x 900 with nothing printed (brushed metal, a grained
cast part, knurling, a perforated plate, speckle), whose texture the module must read as no text, at Tesseract
alone's cost too, and on a page of fine print of that size; with what the pass before the read costs a megapixel.
"""

import argparse
import contextlib
import os
import sys
import tempfile
from pathlib import Path

import cv2
import numpy as np

from bench_boxseer import cost_model
from pairs import median_time, paired_times
from oxbel.inspection.detect import boxseer
from oxbel.inspection.modules.barcode import decoder
from oxbel.inspection.modules.color import analyzer, overlay
from oxbel.inspection.modules.count import counter
from oxbel.inspection.modules.ocr import reader
from oxbel.inspection.registry import get, load_builtin_modules


def frame(height, width):
    """A label: a QR code beside its text, dark discs below, on a lit tray with a little noise."""
    image = np.full((height, width, 3), 225, np.uint8)
    code = cv2.QRCodeEncoder.create().encode("LOT-4711")
    side = height // 3
    code = cv2.resize(code, (side, side), interpolation=cv2.INTER_NEAREST)
    image[20:20 + side, 20:20 + side] = code[..., None]
    cv2.putText(image, "LOT 4711", (side + 60, 20 + side // 2), cv2.FONT_HERSHEY_SIMPLEX, height / 240, (0, 0, 0),
                max(2, height // 120))
    for index in range(5):
        cv2.circle(image, (width // 10 + index * width // 6, height * 3 // 4), height // 12, (40, 40, 40), -1)
    noise = np.random.default_rng(0).normal(0, 2, image.shape)
    return np.clip(image + noise, 0, 255).astype(np.uint8)


def cases(image):
    """(module key, settings, backend alone, how the module's reading must equal the backend's)."""
    reference = [60.0, 0.0, 0.0]
    return [
        ("barcode", {"expected": "LOT-4711"}, lambda: decoder.decode(image, ["qr", "1d"]),
         lambda read, out: [c["text"] for c in read["codes"]] == [c.text for c in out]),
        ("ocr", {"pattern": r"LOT \d+"}, lambda: reader.join_text(reader.read(image, None, 0.3)),
         lambda read, out: read["text"] == out),
        ("count", {"polarity": "dark"},
         lambda: counter.count_objects(image, polarity="dark", min_area_frac=0.001, max_area_frac=0.5),
         lambda read, out: read["count"] == out),
        ("color", {"reference": reference},
         lambda: overlay.render_overlay(image, reference, measured := analyzer.mean_lab(image),
                                        float(np.linalg.norm(measured - np.asarray(reference))), 5.0, False),
         lambda read, out: True),
        ("detect", {"device": "cpu", "conf": 0.5},
         lambda: boxseer.get_detector(boxseer.DEFAULT_WEIGHTS, "cpu").detect(image, 0.5, 0.45),
         lambda read, out: [d["xyxy"] for d in read["detections"]] == [list(d.xyxy) for d in out]),
    ]


def bare_parts(height, width):
    """Bare parts with nothing printed: brushed metal (noise smeared along the brushing, a sheen across) and a
    grained cast part with faint streaks of machining."""
    rng = np.random.default_rng(12)
    streaks = cv2.GaussianBlur(rng.normal(0, 1, (height, width)), (0, 0), sigmaX=20, sigmaY=0.8)
    sheen = np.linspace(0, 20, width)[None, :]
    brushed = 150 + streaks / streaks.std() * 14 + sheen + rng.normal(0, 2.5, (height, width))
    grain = cv2.resize(rng.normal(0, 5.6, (height // 4 + 1, width // 4 + 1)), (width, height),
                       interpolation=cv2.INTER_CUBIC)
    machining = np.sin(np.arange(width) / 6)[None, :] * 2
    grained = 155 + grain + machining + rng.normal(0, 1.6, (height, width))
    knurled = rng.normal(150, 8, (height, width))
    for start in range(-height, width + height, 8):  # grooves 8 px apart, crossed
        cv2.line(knurled, (start, 0), (start + height, height), 60, 2, cv2.LINE_AA)
        cv2.line(knurled, (start, height), (start + height, 0), 60, 2, cv2.LINE_AA)
    knurled = cv2.GaussianBlur(knurled, (0, 0), 0.8)
    perforated = rng.normal(190, 6, (height, width))
    for y in range(6, height, 12):  # 14,400 holes on 1600 x 900
        for x in range(6, width, 12):
            cv2.circle(perforated, (x, y), 4, 40, -1, cv2.LINE_AA)
    perforated = cv2.GaussianBlur(perforated, (0, 0), 1.0)
    speckled = rng.normal(200, 5, (height, width))
    count = height * width // 100
    for x, y, size in zip(rng.integers(0, width, count), rng.integers(0, height, count), rng.integers(1, 4, count)):
        cv2.circle(speckled, (int(x), int(y)), int(size) // 2, 50, -1)
    return {name: cv2.cvtColor(np.clip(part, 0, 255).astype(np.uint8), cv2.COLOR_GRAY2BGR)
            for name, part in (("brushed metal", brushed), ("grained part", grained), ("knurled part", knurled),
                               ("perforated plate", perforated), ("speckled part", speckled))}


def fine_print(height, width):
    """A page of fine print: lines of 10 px capitals from edge to edge."""
    page = np.full((height, width), 235, np.uint8)
    for number, y in enumerate(range(24, height - 8, 18)):
        cv2.putText(page, f"LOT {4700 + number} REF 0815 QTY 250 PCS EXP 2027 03 MFG 2612 " * 4, (8, y),
                    cv2.FONT_HERSHEY_SIMPLEX, 0.45, 20, 1)
    return cv2.cvtColor(page, cv2.COLOR_GRAY2BGR)


def tight_regions(image):
    """Regions around the frame's printed line: two pixels around its ink, and a quarter of its height."""
    side = image.shape[0] // 3
    band = image[20:20 + side, side + 40:]  # the line's rows, right of the code
    dark = np.argwhere(band.min(axis=2) < 128)
    (y0, x0), (y1, x1) = dark.min(0), dark.max(0)
    quarter = (y1 - y0) // 4
    return {"2 px around its ink": band[y0 - 2:y1 + 3, x0 - 2:x1 + 3],
            "a quarter of its height around": band[y0 - quarter:y1 + quarter + 1, x0 - quarter:x1 + quarter + 1]}


@contextlib.contextmanager
def tesseract_started_with(env):
    """The binding starts Tesseract with `env` meanwhile (the reader's own environment for it put back after)."""
    binding = sys.modules[reader._pytesseract.__name__ + ".pytesseract"]
    kept, binding.environ = binding.environ, env
    try:
        yield
    finally:
        binding.environ = kept


def tesseract_alone(image, inspector, state, repeats):
    """The module beside Tesseract alone on the same grey pixels: on one thread (the target), and with its
    default threads (for scale)."""
    tess = reader._pytesseract
    gray = reader._downscale(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY))[0]

    def alone(env):
        with tesseract_started_with(env):
            return tess.image_to_data(gray, lang="eng", output_type=tess.Output.DICT)

    one_thread = dict(os.environ, OMP_THREAD_LIMIT="1")
    every_core = {key: value for key, value in os.environ.items() if key != "OMP_THREAD_LIMIT"}
    alone_s, module_s, ratio = paired_times(lambda: alone(one_thread), lambda: inspector.inspect(image, state),
                                            repeats)
    default_s = median_time(lambda: alone(every_core), max(3, repeats // 3))
    print(f"  {'':8s} Tesseract alone, one thread {alone_s * 1e3:8.2f} ms  module {module_s * 1e3:8.2f} ms  "
          f"module / Tesseract {ratio:.3f}")
    print(f"  {'':8s} Tesseract alone, OpenMP's default threads {default_s * 1e3:8.2f} ms")


def bare_parts_read(inspector, state, repeats):
    """The module on bare parts of 1600 x 900 against Tesseract alone; whether each read no text. Tesseract
    takes seconds over some textures, so these are timed fewer times. Then a page of fine print, which it must
    read."""
    bare, repeats = True, max(3, repeats // 3)
    for name, part in bare_parts(900, 1600).items():
        text = inspector.inspect(part, state).details["text"]
        gray = reader._downscale(cv2.cvtColor(part, cv2.COLOR_BGR2GRAY))[0]
        painting = median_time(lambda: reader._print_alone(gray, expects_text=True), repeats)
        per_megapixel = painting / (gray.size / 1e6)
        print(f"  {'':8s} bare {name} 1600 x 900: read {text!r}; painting over what is no print "
              f"{painting * 1e3:8.2f} ms ({per_megapixel * 1e3:.1f} ms a megapixel)")
        tesseract_alone(part, inspector, state, repeats)
        bare = bare and text == ""
    page = fine_print(900, 1600)
    text = inspector.inspect(page, state).details["text"]
    gray = cv2.cvtColor(page, cv2.COLOR_BGR2GRAY)
    painting = median_time(lambda: reader._print_alone(gray, expects_text=True), repeats)
    print(f"  {'':8s} a page of fine print 1600 x 900: read {len(text.split())} words; painting over what is no "
          f"print {painting * 1e3:8.2f} ms ({painting / (gray.size / 1e6) * 1e3:.1f} ms a megapixel)")
    tesseract_alone(page, inspector, state, repeats)
    return bare and len(text.split()) > 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small frame, a few seconds")
    args = parser.parse_args(argv)
    sizes = [(240, 320)] if args.quick else [(480, 640), (1080, 1920)]
    repeats = 5 if args.quick else 21
    weights = Path(tempfile.mkdtemp(prefix="bench-modules-"))
    os.environ["OXBEL_WEIGHTS_DIR"] = str(weights)
    (weights / "detect").mkdir()
    (weights / "detect" / boxseer.DEFAULT_WEIGHTS).write_bytes(cost_model(0.25 if args.quick else 1.0)[0])
    load_builtin_modules()
    ok = True
    for height, width in sizes:
        image = frame(height, width)
        print(f"{width} x {height}:")
        for key, settings, backend, same in cases(image):
            if key == "ocr" and not reader.has_backend():
                print("  ocr: no OCR engine installed, skipped")
                continue
            inspector = get(key)()
            state = inspector.teach([image], settings)
            result = inspector.inspect(image, state)
            if not same(result.details, backend()):
                print(f"  {key}: the module read {result.details} where its backend read {backend()}")
                ok = False
                continue
            backend_s, module_s, ratio = paired_times(backend, lambda: inspector.inspect(image, state), repeats)
            print(f"  {key:8s} backend {backend_s * 1e3:8.2f} ms  module {module_s * 1e3:8.2f} ms  "
                  f"module / backend {ratio:.3f}  ({result.verdict.value})")
            if key == "ocr" and "tesseract" in reader.available_backends() and "easyocr" not in \
                    reader.available_backends():
                tesseract_alone(image, inspector, state, repeats)
                gray = reader._downscale(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY))[0]
                painting = median_time(lambda: reader._print_alone(gray, expects_text=True), repeats)
                print(f"  {'':8s} of it, painting over what is no print (the code engines asked where a code may "
                      f"stand) {painting * 1e3:8.2f} ms")
                regions = tight_regions(image)
                right = 0
                for name, region in regions.items():
                    text = inspector.inspect(region, state).details["text"]
                    right += text == "LOT 4711"
                    grey = cv2.cvtColor(region, cv2.COLOR_BGR2GRAY)
                    alone = reader._pytesseract.image_to_string(grey, lang="eng").split()
                    print(f"  {'':8s} region {region.shape[1]} x {region.shape[0]}, {name}: read {text!r} "
                          f"(Tesseract alone: {' '.join(alone)!r})")
                    tesseract_alone(region, inspector, state, repeats)
                print(f"  {'':8s} tight regions read as their line: {right} of {len(regions)}")
                ok = ok and right == len(regions)
                if (height, width) == sizes[-1]:
                    ok = bare_parts_read(inspector, state, repeats) and ok
            if key == "barcode":
                every = median_time(lambda: decoder.decode(image, None), max(3, repeats // 3))
                print(f"  {'':8s} every group searched {every * 1e3:8.2f} ms")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
