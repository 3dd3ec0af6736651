"""A daemon thread busy in a backend when the interpreter exits must not
crash the exiting process: calls in flight finish, later ones park."""

import importlib.util
from pathlib import Path

import pytest

_spec = importlib.util.spec_from_file_location("vit_models", Path(__file__).parent / "modules/patchcore/vit_models.py")
vit_models = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(vit_models)

CALLS = {
    "counter": ("from oxbel.inspection.modules.count import counter",
                "counter.detect_blobs(img)"),
    "overlay": ("from oxbel.inspection.modules.color import overlay",
                "overlay.render_overlay(img, (0, 0, 0), (1, 1, 1), 1.0, 2.0, True)"),
    "crop": ("from oxbel.inspection.modules.object_detect import crop",
             "crop.crop_obb(img, [(0, 0), (900, 0), (900, 900), (0, 900)])"),
    "detector": ("from oxbel.inspection.detect import boxseer\n"
                 "det = object.__new__(boxseer.DfineDetector)",
                 "det._preprocess(img)"),
    "decoder": ("from oxbel.inspection.modules.barcode import decoder",
                "decoder.decode(img, ['qr', '1d'])"),
    "reader": ("from oxbel.inspection.modules.ocr import reader",
               "reader._downscale(img)"),
    # entry points that run the host's or the caller's Python code
    "detector probe": ("from oxbel.inspection.detect import boxseer",
                       "boxseer.available()"),
    "decoder groups": ("from oxbel.inspection.modules.barcode import decoder\n"
                       "class Token:\n"
                       "    def __str__(self): return ' QR '",
                       "decoder.normalize_groups([Token()] * 100)"),
    "reader langs": ("from oxbel.inspection.modules.ocr import reader",
                     "reader._norm_langs(code for code in ['en', 'ko'] * 50)"),
    "reader model folder": ("import os, sys\n"
                            "os.environ['OXBEL_WEIGHTS_DIR'] = os.path.join(sys.argv[1], 'weights')\n"
                            "from oxbel.inspection.modules.ocr import reader",
                            "reader._easyocr_model_dir()"),
}


@pytest.mark.parametrize("backend", sorted(CALLS))
def test_daemon_thread_in_a_backend_at_exit(exits_cleanly, tmp_path, backend):
    setup, call = CALLS[backend]
    exits_cleanly(
        "import threading, time, numpy as np\n"
        f"{setup}\n"
        "img = np.random.default_rng(0).integers(0, 256, (1200, 1800, 3), dtype=np.uint8)\n"
        "def run():\n"
        "    while True:\n"
        f"        {call}\n"
        "threading.Thread(target=run, daemon=True).start()\n"
        "time.sleep(0.05)\n"
        "print('exiting')\n", str(tmp_path))


def test_an_exit_handler_run_after_the_gate_closed_still_calls_a_backend(exits_cleanly):
    # Registered before the backend is imported, so it runs after the gate closes.
    exits_cleanly(
        "import atexit, numpy as np\n"
        "def last():\n"
        "    counter.count_objects(np.zeros((8, 8, 3), np.uint8))\n"
        "    print('exiting')\n"
        "atexit.register(last)\n"
        "from oxbel.inspection.modules.count import counter\n", runs=1)


def test_a_gated_call_inside_another_modules_gated_call_passes_at_exit(exits_cleanly):
    # The decoder calls the token's __str__, which calls the counter: were the
    # inner call parked, the outer would never return and the exit would wait
    # out the gate's whole grace period. Timed by the last exit handler, which
    # runs after the gate closed.
    exits_cleanly(
        "import atexit, threading, time\n"
        "def last():\n"
        "    took = time.monotonic() - ended\n"
        "    print('exiting' if took < 2.5 else f'exit took {took:.1f} s')\n"
        "atexit.register(last)\n"
        "import numpy as np\n"
        "from oxbel.inspection.modules.barcode import decoder\n"
        "from oxbel.inspection.modules.count import counter\n"
        "tiny = np.zeros((4, 4, 3), np.uint8)\n"
        "class Token:\n"
        "    def __str__(self):\n"
        "        counter.count_objects(tiny)\n"
        "        return 'qr'\n"
        "def run():\n"
        "    while True:\n"
        "        decoder.normalize_groups([Token()] * 50)\n"
        "threading.Thread(target=run, daemon=True).start()\n"
        "time.sleep(0.05)\n"
        "ended = time.monotonic()\n")


# Entry points that the run's threads (inspection, result log) and the
# server's worker threads (status badge, model lookups) sit in, all daemon
# threads. Some crash one exit in twenty: each case runs twenty times.
DAEMON_CALLS = {
    "model lookups": ("from oxbel import weights",
                      "weights.available('anomaly', 'x.onnx')\n"
                      "        weights.status()"),
    "status badge": ("from oxbel.api import system",
                     "system._onnx_device()"),
    "backbone": ("from oxbel.inspection.modules.patchcore import backbone\n"
                 "extractor = backbone.get_extractor()",
                 "backbone.is_available()\n"
                 "        extractor.extract(img[:300, :300])"),
    "anomaly": ("from oxbel.inspection.modules.anomaly import detector, feature, heatfield\n"
                "from oxbel.inspection.modules.anomaly.patchvault import Patchvault\n"
                "grey = feature.extract_feature(np.zeros((64, 64, 3), np.uint8), 128)\n"
                "bank = Patchvault.build([grey, grey])",
                "detector.heatfield(feature.extract_feature(img, 128), bank)\n"
                # A whole frame's PNG, four at a time in each of twenty runs on two busy cores, has outlasted
                # the exit's grace of 10 s; the crop still keeps a call in flight as the exit begins.
                "        heatfield.render_overlay(img[:300, :300], np.ones((64, 64)), 0.5)"),
    "regions and images": ("from oxbel.management import roi\n"
                           "from oxbel.utils import imaging\n"
                           "zones = [{'name': 'a', 'roi': {'x': 0, 'y': 0, 'w': 50, 'h': 50}, 'verdict': 'NG'}]",
                           "roi.render_zone_map(roi.apply_roi(img, {'x': 1, 'y': 1, 'w': 900, 'h': 900}), zones)\n"
                           "        imaging.encode_png_b64(imaging.decode_image(png))\n"
                           "        imaging.to_gray_resized(img)"),
    "result log": ("from oxbel.management.recordvault import Recordvault\n"
                   "from oxbel.schemas.common import InspectionResult, Verdict\n"
                   "vault = Recordvault(os.path.join(ROOT, str(os.getpid())))\n"
                   "ng = InspectionResult(score=1.0, verdict=Verdict.NG, threshold=0.5, module='anomaly')",
                   "vault.append('p', ng, img[:300, :300])\n"
                   "        vault.tail('p', 5)"),
}


@pytest.mark.parametrize("entry", sorted(DAEMON_CALLS))
def test_daemon_threads_in_run_and_server_calls_at_exit(exits_cleanly, tmp_path, entry):
    # The weights root comes from site.yaml, so every model lookup reads the file.
    (tmp_path / "site.yaml").write_text(f"site:\n  weights_dir: {tmp_path / 'weights'}\n")
    vit_models.tiny_vit(vit_models.model_path(tmp_path / "weights"))
    setup, call = DAEMON_CALLS[entry]
    exits_cleanly(
        "import os, sys, threading, time, numpy as np\n"
        "import cv2\n"
        "ROOT = sys.argv[1]\n"
        "os.environ.pop('OXBEL_WEIGHTS_DIR', None)\n"
        "os.environ['OXBEL_CONFIG'] = os.path.join(ROOT, 'site.yaml')\n"
        f"{setup}\n"
        "img = np.random.default_rng(0).integers(0, 256, (1200, 1800, 3), dtype=np.uint8)\n"
        "png = cv2.imencode('.png', img[:300, :300])[1].tobytes()\n"
        "def run():\n"
        "    while True:\n"
        f"        {call}\n"
        "for _ in range(4):\n"
        "    threading.Thread(target=run, daemon=True).start()\n"
        "time.sleep(0.1)\n"
        "print('exiting')\n", str(tmp_path), runs=20)
