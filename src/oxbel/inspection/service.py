"""Teaching and inspecting products: a product's chain of inspection modules over one frame.

The chain of a product is its top-level "modules", run on the frame cut to
the product's "roi", and the "modules" of each of its "regions", each run on
the frame cut to that region's own "roi". The verdict is ERROR if any module
gave ERROR, else NG if any gave NG, else OK. Taught model states are read
once and kept until the product is taught or calibrated again.
"""

from __future__ import annotations

import copy
import importlib
import logging
import math
import sys
import threading
import time
from pathlib import Path

import numpy as np

from oxbel.inspection import registry
from oxbel.management import roi as roi_module
from oxbel.management.product import state_name
from oxbel.schemas.common import InspectionResult, ModelState, Verdict
from oxbel.utils import imaging

NOT_TAUGHT = "product is not taught yet (run teach first)"
# Thresholds are learnt from the good images alone. Taught from 20 generated good parts, the anomaly
# module passed every further good part; from 12 it rejected 1 in 360, from 8 most of them.
SAFE_TEACH_IMAGES = 20

_log = logging.getLogger("oxbel.inspection")
_SETTINGS_SKIP = ("type",)


_JOBS_MODULE = "oxbel.inspection.modules.duduz.jobs"
_jobs_missing = False


def _training_running() -> bool:
    """Whether an on-site training holds the GPU; without a training manager none does.

    Asked per frame: a manager that is absent is looked for once per process,
    not at every frame (one already imported is always seen).
    """
    global _jobs_missing
    jobs = sys.modules.get(_JOBS_MODULE)
    if jobs is None and not _jobs_missing:
        try:
            jobs = importlib.import_module(_JOBS_MODULE)
        except ImportError:
            _jobs_missing = True
    any_running = getattr(jobs, "any_running", None)
    return any_running is not None and any_running() is not None


def teach_warning(product_id, count: int, states: dict | None = None) -> str | None:
    """What to tell whoever taught `product_id` from `count` good images into `states` (state name to
    ModelState), or None when the teaching can work: enough images, and scores that spread."""
    warnings = []
    if count < SAFE_TEACH_IMAGES:
        warnings.append(f"product {product_id} was taught from {count} good image{'' if count == 1 else 's'}; a "
                        f"threshold taught from fewer than {SAFE_TEACH_IMAGES} may reject good parts: teach again "
                        f"with {SAFE_TEACH_IMAGES} or more")
    flat = [f"{name} (threshold {state.threshold:g})" for name, state in (states or {}).items() if _no_spread(state)]
    if flat:
        warnings.append(f"product {product_id}: the good images all scored the same for {', '.join(flat)}, which "
                        f"leaves no spread to set a threshold from, so good parts unlike them will be NG: teach "
                        f"again with pictures of different good parts, as the line gives them (not the same frame "
                        f"over and over)")
    return "; ".join(warnings) or None


def _no_spread(state) -> bool:
    """Whether the good images' own scores, from which the module set its threshold, were all alike: the
    deviation is then nil and the threshold sits on the scores themselves."""
    params = getattr(state, "params", None) or {}
    mean, largest = params.get("good_score_mean"), params.get("good_score_max")
    if not isinstance(mean, (int, float)) or not isinstance(largest, (int, float)):
        return False
    # The mean of equal scores may differ from them in the last bits.
    return math.isclose(mean, largest, rel_tol=1e-9)


def _listed(holder, key: str) -> list:
    value = holder.get(key) if isinstance(holder, dict) else None
    return value if isinstance(value, list) else []


def unserved(product_id, definition) -> str | None:
    """Why this build cannot teach or run the product `definition` defines (a module of its chain, in a region
    too, that is not part of this build), or None."""
    in_regions = (entry for region in _listed(definition, "regions") for entry in _listed(region, "modules"))
    for entry in [*_listed(definition, "modules"), *in_regions]:
        if why := registry.not_served(entry.get("type") if isinstance(entry, dict) else entry):
            return f"product {product_id}: {why}"
    return None


def untaught_warning(product_id, teaching: list[dict]) -> str | None:
    """What to tell whoever starts `product_id` when a module of its chain is not taught, or None."""
    untaught = [entry["module"] if entry["region"] is None else f"{entry['module']} (region {entry['region']})"
                for entry in teaching if not entry["taught"]]
    if not untaught:
        return None
    return (f"product {product_id}: not taught: {', '.join(untaught)}; every part is ERROR (not_taught) until "
            f"it is: stop the run and teach the product")


class _Step:
    """One module of the chain: its key, settings, region and where it cuts the frame."""

    __slots__ = ("key", "settings", "region", "roi")

    def __init__(self, entry: dict, region: str | None, roi):
        self.key = entry["type"]
        self.settings = {k: v for k, v in entry.items() if k not in _SETTINGS_SKIP}
        self.region = region
        self.roi = roi

    @property
    def state_name(self) -> str:
        return state_name(self.key, self.region)


def chain_of(definition: dict) -> list[_Step]:
    steps = []
    for entry in definition.get("modules") or []:
        steps.append(_Step({"type": entry} if isinstance(entry, str) else entry, None, definition.get("roi")))
    for region in definition.get("regions") or []:
        for entry in region.get("modules") or []:
            steps.append(_Step({"type": entry} if isinstance(entry, str) else entry, region["name"],
                               region.get("roi")))
    return steps


def _refuse_region_outside(product_id, step: _Step, images) -> None:
    """A region that reaches past a picture would be cut short there without a word, and the module taught on
    another part of the frame than the one meant: refused, naming the region and the picture."""
    if not isinstance(step.roi, dict) or not step.roi:
        return
    for number, image in enumerate(images, 1):
        height, width = image.shape[:2]
        x, y = int(step.roi.get("x", 0)), int(step.roi.get("y", 0))
        right, bottom = x + int(step.roi.get("w", width - x)), y + int(step.roi.get("h", height - y))
        if x >= width or y >= height or right > width or bottom > height:
            whose = f"region {step.region!r}'s roi" if step.region else "the product's roi"
            raise ValueError(f"product {product_id}: {whose} {dict(step.roi)} spans x {x} to {right}, y {y} to "
                             f"{bottom}, which is not inside image {number} of {len(images)} ({width}x{height} "
                             f"pixels); make it fit the pictures, or leave out w or h to reach the edge")


def _images(images) -> list:
    """Teaching images as arrays: encoded files are decoded; ValueError names the first bad one by its
    position ("image 2 of 3"), as the server's routes do."""
    if images is None:
        raise ValueError("teaching needs at least one image, got none")
    images = list(images)
    out = []
    for number, image in enumerate(images, 1):
        which = f"image {number} of {len(images)}"
        if isinstance(image, (bytes, bytearray, memoryview)):
            try:
                image = imaging.decode_image(image)
            except ValueError as exc:
                raise ValueError(f"{which}: {exc}") from None
        try:
            imaging.validate_image(image)
        except (TypeError, ValueError) as exc:
            raise ValueError(f"{which}: {exc}") from None
        out.append(image)
    if not out:
        raise ValueError("teaching needs at least one image, got none")
    return out


class InspectionService:
    def __init__(self, products, root):
        self.products = products
        self.root = Path(root)
        self._lock = threading.Lock()
        # product id -> (definition, chain, {state name: ModelState})
        self._taught: dict[str, tuple] = {}
        self._inspectors: dict[str, object] = {}

    # --------------------------------------------------------------- helpers

    def _inspector(self, key: str):
        inspector = self._inspectors.get(key)
        if inspector is None:
            if key not in registry.registered():
                # A service used outside the server (command line, scripts) finds the built-ins too.
                registry.load_builtin_modules()
            inspector = registry.get(key)()
            self._inspectors[key] = inspector
        return inspector

    def _product(self, product_id):
        """Definition, chain and taught states, read once per product until it is taught again."""
        key = str(product_id)
        with self._lock:
            cached = self._taught.get(key)
        if cached is not None:
            return cached
        definition = self.products.get(product_id)
        steps = chain_of(definition)
        # All from one reading of the models folder: a teaching that lands meanwhile is not half seen.
        loaded = self.products.load_states(product_id, [(step.key, step.region) for step in steps])
        states = {step.state_name: state for step, state in zip(steps, loaded) if state is not None}
        entry = (definition, steps, states)
        with self._lock:
            self._taught[key] = entry
        return entry

    def check_modules(self, product_id, definition: dict) -> None:
        """ValueError naming the known modules when the chain names none, or one that nothing here inspects:
        such a product would be created fine and then give ERROR for every frame."""
        if not registry.registered():
            registry.load_builtin_modules()
        if why := unserved(product_id, definition):
            raise ValueError(why)
        known = registry.registered()
        regions = definition.get("regions")
        in_regions = [region.get("modules") for region in regions if isinstance(region, dict)] \
            if isinstance(regions, list) else []
        if not definition.get("modules") and not any(in_regions):
            raise ValueError(f"product {product_id} names no inspection module: add one to 'modules' (known "
                             f"modules: {', '.join(known)}), or to the 'modules' of one of its regions")
        for entry in definition.get("modules") or []:
            key = entry.get("type") if isinstance(entry, dict) else entry
            if isinstance(key, str) and key not in known:
                raise ValueError(f"product {product_id}: unknown inspection module {key!r}; "
                                 f"known modules: {', '.join(known)}")

    def unserved(self, product_id) -> str | None:
        """Why this build cannot run `product_id` (see `unserved`), or None; a definition that cannot be read is
        left to whoever reads it next."""
        try:
            return unserved(product_id, self.products.get(product_id))
        except (LookupError, ValueError, OSError):
            return None

    def teaching(self, product_id) -> list[dict]:
        """Per module of the chain whether a taught state is stored for it, as a run of the product needs."""
        return [{"module": step.key, "region": step.region,
                 "taught": self.products.has_state(product_id, step.key, step.region)}
                for step in chain_of(self.products.get(product_id))]

    def forget(self, product_id) -> None:
        """Drops what is kept of a product (after it was deleted or replaced on disk)."""
        with self._lock:
            self._taught.pop(str(product_id), None)

    # -------------------------------------------------------------- teaching

    def teach(self, product_id, images, config: dict | None = None) -> dict:
        """Teaches every module of the chain from good images; nothing is stored unless all succeed."""
        definition = self.products.get(product_id)
        if why := unserved(product_id, definition):
            raise ValueError(why)
        images = _images(images)
        steps = chain_of(definition)
        if not steps:
            raise ValueError(f"product {product_id}: no inspection modules configured (product.json 'modules')")
        for step in steps:
            _refuse_region_outside(product_id, step, images)
        taught = {}
        for step in steps:
            cuts = [roi_module.apply_roi(image, step.roi) for image in images]
            settings = {**step.settings, **(config or {}), "product_id": str(product_id)}
            state = self._inspector(step.key).teach(cuts, settings)
            state.product_id = str(product_id)
            taught[step] = state
        self.products.save_states(product_id, [(state, step.region) for step, state in taught.items()])
        self.forget(product_id)
        states = {step.state_name: state for step, state in taught.items()}
        if warning := teach_warning(product_id, len(images), states):
            _log.warning("%s", warning)
        return states

    def calibrate(self, product_id, good_images, defect_images) -> dict:
        """Moves each taught module's threshold with defect samples; returns each module's metrics."""
        definition, steps, states = self._product(product_id)
        good = _images(good_images)
        defect = _images(defect_images) if defect_images else []
        metrics = {}
        updated = []
        for step in steps:
            state = states.get(step.state_name)
            if state is None:
                raise ValueError(f"product {product_id}: {NOT_TAUGHT}")
            cut = lambda images: [roi_module.apply_roi(image, step.roi) for image in images]  # noqa: E731
            # Inspectors recalibrate the state they are given: frames keep the kept one until the files are written.
            state = copy.copy(state)
            state.params, state.arrays = dict(state.params or {}), dict(state.arrays or {})
            out = self._inspector(step.key).calibrate_threshold(state, cut(good), cut(defect))
            if isinstance(out, ModelState):
                # One inspector kind hands back its recalibrated state, with the metrics kept in its params;
                # the other returns the metrics themselves.
                state = out
                out = state.params.get("calibration")
            metrics[step.state_name] = out
            updated.append((step, state))
        self.products.save_states(product_id, [(state, step.region) for step, state in updated])
        self.forget(product_id)
        return metrics

    # ------------------------------------------------------------ inspecting

    def _run_step(self, product_id, step: _Step, image, states) -> InspectionResult:
        try:
            inspector = self._inspector(step.key)
        except KeyError:
            if why := registry.not_served(step.key):
                return InspectionResult.error(step.key, f"product {product_id}: {why}")
            known = ", ".join(registry.registered()) or "none"
            return InspectionResult.error(step.key, f"unknown inspection module '{step.key}' in product "
                                                    f"{product_id}; registered: {known}")
        state = states.get(step.state_name)
        if state is None:
            return InspectionResult.error(step.key, NOT_TAUGHT)
        try:
            result = inspector.inspect(roi_module.apply_roi(image, step.roi), state, with_overlay=True)
        except Exception as exc:
            return InspectionResult.error(step.key, f"module '{step.key}' failed: {type(exc).__name__}: {exc}")
        if result.verdict != Verdict.ERROR:
            try:
                finite = math.isfinite(result.score)
            except TypeError:
                finite = False
            if not finite:
                # NaN > threshold is false: a part would pass on a score that means nothing.
                return InspectionResult.error(step.key, f"module '{step.key}' gave a score that is not a finite "
                                                        f"number ({result.score!r}); teach the product again")
        return result

    def inspect(self, product_id, image, frame_id=None) -> InspectionResult:
        started = time.perf_counter()
        definition, steps, states = self._product(product_id)
        roi = definition.get("roi") or None
        if not steps:
            result = InspectionResult.error("chain", f"product {product_id}: no inspection modules configured")
        elif _training_running() and not (guard := self._gpu_guard(steps))["ok"]:
            result = InspectionResult.error(steps[0].key, str(guard.get("message", "GPU memory is short")))
        else:
            result = self._combine(product_id, steps, image, states)
        result.frame_id = frame_id
        result.inspected_at = time.time()
        result.elapsed_ms = (time.perf_counter() - started) * 1000.0
        result.roi = dict(roi) if isinstance(roi, dict) else None
        return result

    @staticmethod
    def _gpu_guard(steps) -> dict:
        vramwarden = importlib.import_module("oxbel.inspection.vramwarden")
        return vramwarden.check([step.key for step in steps])

    def _combine(self, product_id, steps, image, states) -> InspectionResult:
        results = [(step, self._run_step(product_id, step, image, states)) for step in steps]
        verdicts = [r.verdict for _, r in results]
        wanted = Verdict.ERROR if Verdict.ERROR in verdicts else Verdict.NG if Verdict.NG in verdicts else Verdict.OK
        step, decider = next((s, r) for s, r in results if r.verdict == wanted)
        chain = []
        for s, r in results:
            entry = {"module": s.key, "verdict": r.verdict.value, "score": r.score}
            if s.region is not None:
                entry["region"] = s.region
            if r.verdict == Verdict.ERROR and r.error_message:
                entry["error"] = r.error_message
            chain.append(entry)
        details = {k: v for k, v in (decider.details or {}).items()}
        details["chain"] = chain
        regions = [s for s, _ in results if s.region is not None]
        if regions:
            overlay = self._zone_map(image, results)
        else:
            overlay = decider.overlay
        return InspectionResult(score=decider.score, verdict=wanted, threshold=decider.threshold,
                                module=decider.module, details=details, overlay=overlay)

    @staticmethod
    def _zone_map(image, results) -> str | None:
        zones: dict[str, dict] = {}
        rank = {Verdict.OK: 0, Verdict.NG: 1, Verdict.ERROR: 2}
        for step, result in results:
            if step.region is None:
                continue
            zone = zones.setdefault(step.region, {"name": step.region, "roi": step.roi, "verdict": "OK"})
            if rank[result.verdict] > rank[Verdict(zone["verdict"])]:
                zone["verdict"] = result.verdict.value
        return roi_module.render_zone_map(np.asarray(image), list(zones.values()))
