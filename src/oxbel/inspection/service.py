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
from oxbel.inspection.settings import SettingError
from oxbel.management import roi as roi_module
from oxbel.management.product import entry_name, packed_definition, state_name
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
    # What a module noticed in the good images themselves (counts or colours that disagree).
    warnings += [f"product {product_id}: {note}" for state in (states or {}).values()
                 if isinstance(note := (getattr(state, "params", None) or {}).get("teach_note"), str)]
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


def check_package(archive, manifest, product_id) -> None:
    """The definition a package brings, checked as creation checks one before anything of it is unpacked:
    ValueError naming the product, the region or entry and the key. A package of a format this build does not
    read is left to the import, which says so."""
    from oxbel.portability import FORMAT_VERSION

    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT_VERSION:
        return
    product_id = product_id or manifest.get("product_id")
    if not isinstance(product_id, str) or not product_id:
        return
    definition = packed_definition(archive, product_id)
    if definition is not None:
        InspectionService.check_modules(product_id, definition)


class _Step:
    """One entry of the chain: its module key, settings, region, where it cuts the frame, the name of its
    taught state and where it stands in product.json (`at`, as "modules[1]")."""

    __slots__ = ("key", "settings", "region", "roi", "entry", "at")

    def __init__(self, entry: dict, region: str | None, roi, occurrence: int, at: str):
        self.key = entry["type"]
        self.settings = {k: v for k, v in entry.items() if k not in _SETTINGS_SKIP}
        self.region = region
        self.roi = roi
        self.entry = entry_name(self.key, occurrence)
        self.at = at

    @property
    def state_name(self) -> str:
        return state_name(self.entry, self.region)

    @property
    def where(self) -> str:
        """The entry as a message names it."""
        return f"{self.at} ({self.key})" if self.region is None else f"region {self.region!r}, {self.at} ({self.key})"


def _scope(definition: dict):
    """(region name or None, roi, entries, where the entries stand) of the product's chain and each region."""
    yield None, definition.get("roi"), definition.get("modules") or [], "modules"
    for index, region in enumerate(definition.get("regions") or []):
        yield region["name"], region.get("roi"), region.get("modules") or [], f"regions[{index}].modules"


def chain_of(definition: dict) -> list[_Step]:
    steps = []
    for region, roi, entries, at in _scope(definition):
        seen: dict[str, int] = {}
        for index, entry in enumerate(entries):
            entry = {"type": entry} if isinstance(entry, str) else entry
            seen[entry["type"]] = seen.get(entry["type"], 0) + 1
            steps.append(_Step(entry, region, roi, seen[entry["type"]], f"{at}[{index}]"))
    return steps


def _outside(step: _Step, image) -> str | None:
    """What a picture that does not hold the step's region is told, or None: a region that reaches past it
    would be cut short there without a word, and the module would judge another part of the frame."""
    if not isinstance(step.roi, dict) or not step.roi:
        return None
    height, width = image.shape[:2]
    x, y = int(step.roi.get("x", 0)), int(step.roi.get("y", 0))
    right, bottom = x + int(step.roi.get("w", width - x)), y + int(step.roi.get("h", height - y))
    if x < width and y < height and right <= width and bottom <= height:
        return None
    whose = f"region {step.region!r}'s roi" if step.region else "the product's roi"
    return f"{whose} {dict(step.roi)} spans x {x} to {right}, y {y} to {bottom}, which is not inside"


def _refuse_region_outside(product_id, step: _Step, images) -> None:
    for number, image in enumerate(images, 1):
        if (outside := _outside(step, image)) is not None:
            height, width = image.shape[:2]
            raise ValueError(f"product {product_id}: {outside} image {number} of {len(images)} ({width}x{height} "
                             f"pixels); make it fit the pictures, or leave out w or h to reach the edge")


def _checked(product_id, inspector, settings: dict, where: str) -> dict:
    """The entry's settings as its inspector reads them; ValueError naming the entry and the key."""
    try:
        return inspector.check_settings(settings)
    except SettingError as exc:
        raise ValueError(f"product {product_id}: {where}.{exc.key} ({inspector.name}) {exc}") from None


def _skipped(step: _Step, reader: _Step) -> InspectionResult:
    """The result of an entry that reads inside a box which the entry before it did not find: the part lacks
    what it must show, so it is NG, and the entry says why it read nothing."""
    return InspectionResult(score=0.0, verdict=Verdict.NG, threshold=0.0, module=step.key,
                            details={"skipped": f"{reader.where} found no box to read in"})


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

    @staticmethod
    def _known(key: str) -> bool:
        if key not in registry.registered():
            registry.load_builtin_modules()
        return key in registry.registered()

    def _product(self, product_id):
        """Definition, chain and taught states, read once per product until it is taught again."""
        key = str(product_id)
        with self._lock:
            cached = self._taught.get(key)
        if cached is not None:
            return cached
        definition = self.products.get(product_id)
        steps = chain_of(definition)
        settled = self._settled(product_id, steps)
        # All from one reading of the models folder: a teaching that lands meanwhile is not half seen.
        loaded = self.products.load_states(product_id, [(step.entry, step.region) for step in steps])
        states = {step.state_name: state for step, state in zip(steps, loaded) if state is not None}
        states.update(settled)
        entry = (definition, steps, states)
        with self._lock:
            self._taught[key] = entry
        return entry

    @staticmethod
    def check_modules(product_id, definition: dict) -> None:
        """ValueError naming the known modules when the chain names none, or one that nothing here inspects:
        such a product would be created fine and then give ERROR for every frame."""
        registry.load_builtin_modules()  # a module registered by hand must not hide the built-in ones
        if why := unserved(product_id, definition):
            raise ValueError(why)
        known = registry.registered()
        regions = definition.get("regions")
        in_regions = [region.get("modules") for region in regions if isinstance(region, dict)] \
            if isinstance(regions, list) else []
        if not definition.get("modules") and not any(in_regions):
            raise ValueError(f"product {product_id} names no inspection module: add one to 'modules' (known "
                             f"modules: {', '.join(known)}), or to the 'modules' of one of its regions")
        for region, _, entries, at in _scope(definition):
            where = "" if region is None else f"region {region!r}, "
            for index, entry in enumerate(entries):
                key = entry.get("type") if isinstance(entry, dict) else entry
                if not isinstance(key, str):
                    continue
                if key not in known:
                    raise ValueError(f"product {product_id}: {where}{at}[{index}]: unknown inspection module "
                                     f"{key!r}; known modules: {', '.join(known)}")
                settings = {k: v for k, v in entry.items() if k not in _SETTINGS_SKIP} \
                    if isinstance(entry, dict) else {}
                _checked(product_id, registry.get(key), settings, f"{where}{at}[{index}]")

    @staticmethod
    def modules() -> list[dict]:
        """Each module a chain may name, with the settings it takes (None where the module reads its own)."""
        from oxbel.inspection.settings import describe

        if not registry.registered():
            registry.load_builtin_modules()
        known = [{"key": key, "settings": None if registry.get(key).SETTINGS is None
                  else describe(registry.get(key).SETTINGS)} for key in registry.registered()]
        return sorted(known, key=lambda m: m["key"])

    def _settled(self, product_id, steps) -> dict:
        """The states of the entries that learn nothing, made from their settings as they stand now;
        ValueError naming the entry whose settings no run could use."""
        settled = {}
        for step in steps:
            if registry.not_served(step.key) or not self._known(step.key):
                continue  # a module nothing here inspects is an ERROR of each part, naming it
            inspector = self._inspector(step.key)
            where = step.at if step.region is None else f"region {step.region!r}, {step.at}"
            if not inspector.needs_teaching(_checked(product_id, inspector, step.settings, where)):
                settled[step.state_name] = inspector.teach([], {**step.settings, "product_id": str(product_id)})
        return settled

    def unserved(self, product_id) -> str | None:
        """Why this build cannot run `product_id` (see `unserved`), or None; a definition that cannot be read is
        left to whoever reads it next."""
        try:
            return unserved(product_id, self.products.get(product_id))
        except (LookupError, ValueError, OSError):
            return None

    def teaching(self, product_id) -> list[dict]:
        """Per entry of the chain whether it has what a run of the product needs: a taught state stored, or
        settings that need none."""
        definition = self.products.get(product_id)
        steps = chain_of(definition)
        try:
            settled = self._settled(product_id, steps)
        except ValueError:
            settled = {}
        return [{"module": step.key, "region": step.region, "entry": step.at,
                 "taught": step.state_name in settled or self.products.has_state(product_id, step.entry,
                                                                                step.region)}
                for step in steps]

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
        self.check_modules(product_id, definition)
        for step in steps:
            _refuse_region_outside(product_id, step, images)
        taught, settled = {}, self._settled(product_id, steps)
        areas: dict = {}  # region -> (entry that crops, each image's area to read in)
        for step in steps:
            inspector = self._inspector(step.key)
            reader, inside = areas.get(step.region, (None, None))
            cuts = inside or [roi_module.apply_roi(image, step.roi) for image in images]
            state = settled.get(step.state_name)
            if state is None:
                settings = {**step.settings, **(config or {}), "product_id": str(product_id)}
                state = inspector.teach(cuts, settings)
                state.product_id = str(product_id)
                taught[step] = state
            if callable(getattr(inspector, "area_for_next", None)) and state.params.get("crop"):
                areas[step.region] = (step, self._areas(product_id, step, inspector, state, cuts))
        self.products.save_states(product_id, [(state, step.region, step.entry) for step, state in taught.items()])
        self.forget(product_id)
        states = {step.state_name: state for step, state in taught.items()}
        if warning := teach_warning(product_id, len(images), states):
            _log.warning("%s", warning)
        return states

    @staticmethod
    def _areas(product_id, step: _Step, inspector, state, cuts) -> list:
        """Where the entries after a cropping one read in each good image; ValueError for an image in which
        the entry finds no box, since the next ones would be taught on nothing."""
        areas = []
        for number, cut in enumerate(cuts, 1):
            area = inspector.area_for_next(cut, inspector.inspect(cut, state, with_overlay=False), state.params)
            if area is None:
                raise ValueError(f"product {product_id}: {step.where} finds no box to read in, in good image "
                                 f"{number} of {len(cuts)}; the modules after it read inside that box")
            areas.append(area)
        return areas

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
            if self._inspector(step.key).needs_teaching(state.params or {}):  # the others follow their settings
                updated.append((step, state))
        self.products.save_states(product_id, [(state, step.region, step.entry) for step, state in updated])
        self.forget(product_id)
        return metrics

    # ------------------------------------------------------------ inspecting

    def _run_step(self, product_id, step: _Step, image, states, area=None) -> InspectionResult:
        """The entry's result on the frame cut to its region, or on `area` when an entry before it chose
        where it reads."""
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
        if area is None and (outside := _outside(step, image)) is not None:
            height, width = np.asarray(image).shape[:2]
            return InspectionResult.error(step.key, f"the frame is {width}x{height} pixels: {outside} it; check "
                                                    f"the camera's resolution, or the roi of product {product_id}")
        try:
            result = inspector.inspect(roi_module.apply_roi(image, step.roi) if area is None else area, state,
                                       with_overlay=True)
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

    def _results(self, product_id, steps, image, states) -> list:
        """(entry, result) of each entry in chain order; the entries after one that crops read in its box."""
        results, areas = [], {}
        for step in steps:
            reader, area = areas.get(step.region, (None, None))
            if reader is not None and area is None:
                results.append((step, _skipped(step, reader)))
                continue
            result = self._run_step(product_id, step, image, states, area)
            results.append((step, result))
            state = states.get(step.state_name)
            inspector = self._inspectors.get(step.key)
            if state is not None and callable(getattr(inspector, "area_for_next", None)) \
                    and (state.params or {}).get("crop"):
                found = None
                if result.verdict != Verdict.ERROR:
                    source = area if area is not None else roi_module.apply_roi(image, step.roi)
                    found = inspector.area_for_next(source, result, state.params)
                areas[step.region] = (step, found)
        return results

    def _combine(self, product_id, steps, image, states) -> InspectionResult:
        results = self._results(product_id, steps, image, states)
        verdicts = [r.verdict for _, r in results]
        wanted = Verdict.ERROR if Verdict.ERROR in verdicts else Verdict.NG if Verdict.NG in verdicts else Verdict.OK
        step, decider = next((s, r) for s, r in results if r.verdict == wanted)
        chain = []
        for s, r in results:
            entry = {"module": s.key, "entry": s.at, "verdict": r.verdict.value, "score": r.score,
                     "threshold": r.threshold}
            if s.region is not None:
                entry["region"] = s.region
            if r.verdict == Verdict.ERROR and r.error_message:
                entry["error"] = r.error_message
            read = {k: v for k, v in (r.details or {}).items() if k != "error"}
            if read:
                entry["read"] = read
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
