"""Calibration with pictures of good and of bad parts through a real `oxbel serve`: a product whose taught
threshold lets small defects through catches them afterwards, its good parts stay OK, and a restart keeps it."""

import base64
import json

import cv2
import numpy as np
import pytest

from .conftest import png_b64, wait_for, write_site
from .test_line import records_of

LINE_IO = {"camera": {"driver": "file", "params": {"path": "@LINE@"}}, "trigger": {"source": "software"},
           "sinks": [{"type": "textdrain"}]}


def textured(seed: int, defect: bool = False, light: float = 1.0, grey: int = 110) -> np.ndarray:
    """A part with a grainy surface under a `light` that scales its brightness; a defect is a square of 10
    pixels of `grey`. Under the taught light a faint one (110) scores above the good parts and below the taught
    threshold (1.5 x the largest score of the taught pictures), a darker one (90) above it."""
    rng = np.random.default_rng(seed)
    surface = rng.normal(128, 20, (120, 160))
    if defect:
        x, y = 5 * int(rng.integers(6, 26)), 5 * int(rng.integers(6, 18))
        surface[y:y + 10, x:x + 10] = grey
    return cv2.cvtColor(np.clip(surface * light, 0, 255).astype(np.uint8), cv2.COLOR_GRAY2BGR)


TAUGHT = range(40)
# Pictures of the line that the product was not taught from, for the calibration and for the line.
CALIBRATION = {"good": range(100, 120), "defect": range(200, 210)}
LINE = [(seed, False) for seed in range(120, 124)] + [(seed, True) for seed in range(210, 214)]
LINE_PICTURES = [textured(seed, defect) for seed, defect in LINE]


def pictures(kind: str) -> list:
    return [textured(seed, kind == "defect") for seed in CALIBRATION[kind]]


def put_on_line(tmp_path, pictures: list) -> None:
    """The line's camera gives `pictures` from the next run on."""
    line = tmp_path / "line"
    for old in line.iterdir():
        old.unlink()
    for number, picture in enumerate(pictures):
        cv2.imwrite(str(line / f"{number:02d}.png"), picture)


def taught_line(tmp_path, serve, line: list = LINE_PICTURES):
    """A server on a line of the `line` pictures, with product p1 (anomaly) taught from `TAUGHT`."""
    site = write_site(tmp_path, LINE_IO)
    put_on_line(tmp_path, line)
    server = serve(site)
    assert server.request("POST", "/api/products", {"product_id": "p1", "modules": ["anomaly"]})[0] == 201
    code, taught = server.request("POST", "/api/products/p1/teach",
                                  {"images": [png_b64(textured(seed)) for seed in TAUGHT]})
    assert code == 200 and taught["warning"] is None, taught
    return site, server


def run_line(tmp_path, server, during=None) -> list[str]:
    """The verdicts of one run over the line's parts; `during(server)` is called while it runs."""
    before, parts = len(records_of(tmp_path)), len(list((tmp_path / "line").iterdir()))
    code, started = server.request("POST", "/api/runtime/start", {"product_id": "p1"})
    assert code == 200, started
    if during:
        during(server)
    for number in range(parts):
        assert server.request("POST", "/runtime/trigger", {})[0] == 200
        wait_for(lambda: len(records_of(tmp_path)) > before + number, f"the result of part {number}", timeout=60)
    assert server.request("POST", "/api/runtime/stop")[0] == 200
    return [record["verdict"] for record in records_of(tmp_path)[before:]]


def calibration(server, product_id: str = "p1", **body):
    body = {kind: [png_b64(image) for image in pictures(kind)] for kind in ("good", "defect")} | body
    return server.request("POST", f"/api/products/{product_id}/calibrate", body)


@pytest.mark.slow
def test_calibration_makes_a_product_that_missed_its_defects_catch_them(tmp_path, serve):
    site, server = taught_line(tmp_path, serve)
    state = tmp_path / "art" / "products" / "p1" / "models" / "anomaly.json"
    taught = json.loads(state.read_text())["threshold"]

    def refused_while_running(server):
        assert calibration(server) == (409, {"detail": "calibrating product p1 is refused while a run is active "
                                                       "(the run owns the devices); stop the run first"})

    assert run_line(tmp_path, server, refused_while_running) == ["OK"] * 8  # every defect passed
    assert json.loads(state.read_text())["threshold"] == taught

    code, answer = calibration(server)
    assert code == 200, answer
    assert (answer["product_id"], answer["good"], answer["defect"], list(answer["calibrated"])) == \
        ("p1", 20, 10, ["anomaly"])
    found = answer["calibrated"]["anomaly"]
    assert found["method"] == "youden_j" and found["youden_j"] == 1.0
    assert found["threshold"] == found["good_max"] < found["defect_min"] < taught
    assert json.loads(state.read_text())["threshold"] == found["threshold"]
    expected = ["OK"] * 4 + ["NG"] * 4
    assert run_line(tmp_path, server) == expected

    server.close()
    server = serve(site)
    assert run_line(tmp_path, server) == expected
    assert {record["threshold"] for record in records_of(tmp_path)[-8:]} == {round(found["threshold"], 4)}


# The line's defects (grey 90) score above the taught threshold under the taught light, and below a good part
# under 10 % more light; faint defects (110) under a light a little off score between the two.
CAUGHT = [textured(seed) for seed in (120, 121)] + [textured(seed, True, grey=90) for seed in (600, 601)]
DARK = [textured(seed, True, grey=40) for seed in (500, 501, 502)]

# Calibrations whose new threshold judges their own pictures no better than the taught one. Each case: the good
# and the defect pictures, and what the taught and the new threshold misjudge of them (good NG, defects OK).
KEPT = {
    "the same picture as good and as defect": ([textured(300)], [textured(300)], (0, 1), (0, 1)),
    # Youden's J weighs one of two good pictures above two of five defects; the line counts parts.
    "a good part under more light, faint defects below it": (
        [textured(300), textured(301, light=1.1)], [textured(401, True, 0.95), textured(402, True, 1.05), *DARK],
        (1, 0), (0, 2)),
}
# As many good parts under a drifting light as faint defects among them: the taught threshold rejects every
# good part, the new one fewer, and it lets defects through.
DRIFT = {"good": [textured(seed, light=light) for seed, light in ((310, 0.85), (311, 0.9), (312, 1.1), (313, 1.15))],
         "defect": [textured(seed, True, light) for seed, light in ((410, 0.8), (411, 0.9), (412, 1.05), (413, 1.2))]}


def misjudging(judged: dict, good: int, defect: int) -> str:
    return (f"passes {judged['defect_ok']} of {defect} defect pictures as OK and rejects {judged['good_ng']} of "
            f"{good} good ones as NG")


@pytest.mark.slow
def test_a_calibration_never_puts_in_a_threshold_that_misjudges_its_pictures_more_and_says_what_each_misjudges(
        tmp_path, serve):
    _, server = taught_line(tmp_path, serve, CAUGHT)
    state = tmp_path / "art" / "products" / "p1" / "models" / "anomaly.json"
    taught = state.read_bytes()
    threshold = json.loads(taught)["threshold"]
    assert run_line(tmp_path, server) == ["OK", "OK", "NG", "NG"]

    for case, (good, defect, before, new) in KEPT.items():
        code, answer = calibration(server, good=[png_b64(image) for image in good],
                                   defect=[png_b64(image) for image in defect])
        assert code == 200, (case, answer)
        assert state.read_bytes() == taught, case
        found = answer["calibrated"]["anomaly"]
        assert found["method"] == "youden_j" and found["kept"] is True, (case, found)
        assert found["before"] == {"threshold": threshold, "good_ng": before[0], "defect_ok": before[1]}, case
        assert found["new"] == {"threshold": found["threshold"], "good_ng": new[0], "defect_ok": new[1]}, case
        said = (misjudging(found["before"], len(good), len(defect)),
                misjudging(found["new"], len(good), len(defect)))
        assert answer["warning"] == {
            "the same picture as good and as defect":
                f"product p1: anomaly keeps its threshold {threshold:g}: no threshold separates these good and "
                f"defect pictures (the new one, {found['threshold']:g}, {said[1]}; the one before {said[0]})",
            "a good part under more light, faint defects below it":
                f"product p1: anomaly keeps its threshold {threshold:g}, which {said[0]}: the new one, "
                f"{found['threshold']:g}, {said[1]}, more of them wrong",
        }[case]
    assert run_line(tmp_path, server) == ["OK", "OK", "NG", "NG"]  # the line's defects are still caught

    code, answer = calibration(server, **{kind: [png_b64(image) for image in DRIFT[kind]] for kind in DRIFT})
    assert code == 200, answer
    found = answer["calibrated"]["anomaly"]
    assert found["kept"] is False and json.loads(state.read_text())["threshold"] == found["threshold"]
    assert found["before"] == {"threshold": threshold, "good_ng": 4, "defect_ok": 0}
    new = found["new"]
    assert new["threshold"] == found["threshold"] and new["good_ng"] + new["defect_ok"] < 4 and new["defect_ok"] > 0
    assert answer["warning"] == (f"product p1: anomaly's new threshold {found['threshold']:g} {misjudging(new, 4, 4)} "
                                 f"(the one before, {threshold:g}, {misjudging(found['before'], 4, 4)})")
    # What the answer says of the new threshold is what the line then does with those parts.
    put_on_line(tmp_path, DRIFT["good"] + DRIFT["defect"])
    verdicts = run_line(tmp_path, server)
    assert (verdicts[:4].count("NG"), verdicts[4:].count("OK")) == (new["good_ng"], new["defect_ok"])


# Each case: the product, what the body is made of, the answer's status and what its detail starts with.
REFUSALS = {
    "no defect pictures": ("t", {"defect": []}, 400, "product t: calibration needs at least one defect image"),
    "no good pictures": ("t", {"good": []}, 400, "product t: calibration needs at least one good image"),
    "a defect picture that is not Base64": (
        "t", {"defect": ["TOTAL", base64.b64encode(b"notes, not a picture\n").decode()]}, 400,
        "defect image 1 of 2 cannot be decoded: it is not Base64 text"),
    "a good picture that does not decode": (
        "t", {"good": [png_b64(textured(1)), base64.b64encode(b"notes, not a picture\n").decode()]}, 400,
        "good image 2 of 2 cannot be decoded: "),
    "a defect picture that does not hold the region": (
        "t", {"defect": [png_b64(textured(5, True)), png_b64(textured(6, True)[:100])]}, 400,
        "product t cannot be calibrated: product t: the product's roi {'x': 0, 'y': 0, 'w': 160, 'h': 120} spans "
        "x 0 to 160, y 0 to 120, which is not inside defect image 2 of 2 (160x100 pixels)"),
    "a product not taught yet": ("u", {}, 400, "product u cannot be calibrated: product u: product is not taught "
                                               "yet (run teach first)"),
    "an unknown product": ("nope", {}, 404, "no such product: nope"),
    "a body without the defect pictures": ("t", {"defect": None}, 422, "defect is missing from the request"),
}


@pytest.mark.slow
def test_calibration_refuses_what_it_cannot_work_with_naming_it(tmp_path, serve):
    server = serve(write_site(tmp_path, LINE_IO))
    roi = {"x": 0, "y": 0, "w": 160, "h": 120}
    for product in ("t", "u"):
        assert server.request("POST", "/api/products", {"product_id": product, "modules": ["anomaly"],
                                                        "roi": roi})[0] == 201
    assert server.request("POST", "/api/products/t/teach",
                          {"images": [png_b64(textured(seed)) for seed in range(3)]})[0] == 200
    state = tmp_path / "art" / "products" / "t" / "models" / "anomaly.json"
    before = state.read_bytes()
    small = {"good": [png_b64(textured(seed)) for seed in range(10, 13)],
             "defect": [png_b64(textured(seed, True)) for seed in range(20, 22)]}
    failed = []
    for case, (product, body, status, said) in REFUSALS.items():
        body = {key: value for key, value in (small | body).items() if value is not None}
        code, answer = server.request("POST", f"/api/products/{product}/calibrate", body)
        if code != status or not answer["detail"].startswith(said):
            failed.append((case, code, answer))
    assert failed == []
    assert state.read_bytes() == before
    # A part of a body was named above: the same body whole calibrates.
    code, answer = server.request("POST", "/api/products/t/calibrate", small)
    assert code == 200 and answer["calibrated"]["anomaly"]["method"] == "youden_j", answer
