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
import json
import logging
import math
import os
import sys
import threading
import time
from pathlib import Path

import numpy as np

from oxbel import paths
from oxbel.inspection import calibration, registry
from oxbel.inspection.settings import SettingError, describe
from oxbel.management import roi as roi_module
from oxbel.management.product import (StateRefused, StateTooLarge, entry_name, packed_definition, read_states,
                                      state_module, state_name, validate_definition)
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
    ModelState), or None when the teaching can work: enough images, and scores that spread. Empty `states`
    (no module of the chain learns) need no warning: `nothing_to_teach` says what happened."""
    if states == {}:
        return None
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


def nothing_to_teach(product_id, teaching: list[dict]) -> str:
    """What to tell whoever taught `product_id` when no module of its chain (`teaching`, as `teaching` gives it)
    learns from good images."""
    modules = list(dict.fromkeys(entry["module"] for entry in teaching))
    if len(modules) == 1:
        return (f"product {product_id}: its module ({modules[0]}) needs no teaching: it judges each part by its "
                f"settings alone, so nothing was taught")
    return (f"product {product_id}: its modules ({', '.join(modules)}) need no teaching: they judge each part by "
            f"their settings alone, so nothing was taught")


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
    def named(entry):
        said = [f"region {entry['region']}"] if entry["region"] is not None else []
        said += [entry["why"]] if entry.get("why") else []
        return f"{entry['module']} ({', '.join(said)})" if said else entry["module"]

    untaught = [named(entry) for entry in teaching if not entry["taught"]]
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
    def place(self) -> str:
        """The entry as a settings message names it."""
        return self.at if self.region is None else f"region {self.region!r}, {self.at}"

    @property
    def where(self) -> str:
        """The entry as a message names it."""
        return f"{self.place} ({self.key})"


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


def _dimensions(shape) -> str:
    return "x".join(str(side) for side in shape) or "a single value"


def _fits(step: _Step, state: ModelState, shapes: dict, where: Path) -> str | None:
    """Why the stored `state` is not the teaching of the entry `step`, or None when it is. A state taught with
    settings other than the entry's is another entry's (or an earlier chain's); StateRefused, naming the file
    `where`, for an array (`shapes`: name to shape and element type, from its header) that no teach of the
    entry makes: larger (StateTooLarge), so that a few KB of a package never unpack to gigabytes, empty, or of
    another element type."""
    try:
        inspector = registry.get(step.key)
        settings = inspector.check_settings(step.settings)
    except (KeyError, SettingError):
        return None  # the chain's own check names the entry: no run or teach takes it as it is
    if (otherwise := inspector.taught_otherwise(settings, state.params or {})) is not None:
        return f"{step.at} was taught with {otherwise}"
    largest = inspector.largest_arrays(settings)
    if largest is None:
        return None
    types = inspector.stored_types(settings) or {}
    whose = f"a teach of {step.at} ({step.key})"
    for name, (shape, dtype) in shapes.items():
        bound = largest.get(name)
        if bound is None:
            raise StateTooLarge(f"{where}: holds the array {name!r}, which {whose} does not make")
        stored = f"{where}: {name!r} is {_dimensions(shape)} {dtype}"
        made = _dimensions(bound) + (f" {np.dtype(types[name])}" if name in types else "")
        if name in types:
            # The other byte order holds the same numbers in as many bytes.
            right = dtype.newbyteorder("=") == np.dtype(types[name])
        else:
            # A teach stores real numbers; wider ones than a float64 are no teaching's.
            right = dtype.kind in "biuf" and dtype.itemsize <= 8
        if not right:
            raise StateRefused(f"{stored}, where {whose} makes at most {made}")
        if len(shape) != len(bound) or any(side > most for side, most in zip(shape, bound)):
            raise StateTooLarge(f"{stored}, larger than the {made} {whose} makes")
        if not all(shape):
            raise StateRefused(f"{stored}, an empty array, where {whose} makes at most {made}")
    return None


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


def _refuse_region_outside(product_id, step: _Step, images, kind: str = "") -> None:
    """ValueError naming the first of `images` (the `kind` ones: "good", "defect") that does not hold the step's
    region."""
    kind = f"{kind} " if kind else ""
    for number, image in enumerate(images, 1):
        if (outside := _outside(step, image)) is not None:
            height, width = image.shape[:2]
            raise ValueError(f"product {product_id}: {outside} {kind}image {number} of {len(images)} ({width}x"
                             f"{height} pixels); make it fit the pictures, or leave out w or h to reach the edge")


def _checked(product_id, inspector, settings: dict, where: str, ready: bool = False) -> dict:
    """The entry's settings as its inspector reads them, and with `ready` what they need loaded too (see
    BaseInspector.check_ready); ValueError naming the entry and the key."""
    try:
        checked = inspector.check_settings(settings)
        if ready:
            inspector.check_ready(checked)
        return checked
    except SettingError as exc:
        raise ValueError(f"product {product_id}: {where}.{exc.key} ({inspector.name}) {exc}") from None


def _skipped(step: _Step, reader: _Step) -> InspectionResult:
    """The result of an entry that reads inside a box which the entry before it did not find: the part lacks
    what it must show, so it is NG, and the entry says why it read nothing."""
    return InspectionResult(score=0.0, verdict=Verdict.NG, threshold=0.0, module=step.key,
                            details={"skipped": f"{reader.where} found no box to read in"})


class _Reading:
    """Where each entry of a chain reads in some pictures: each picture cut to the entry's region, or, after an
    entry that crops, inside the box that entry found in it (None where it found none). Teach, calibrate and
    inspect each walk the chain with one of these, so an entry reads in the same place in all three."""

    def __init__(self, images: list):
        self._images = images
        self._boxes: dict = {}  # region -> (the entry that crops, each picture's area or None)

    def areas(self, step: _Step) -> tuple:
        """(the entry in whose box `step` reads, or None when it reads its region; each picture's area)."""
        reader, inside = self._boxes.get(step.region, (None, None))
        if reader is None:
            return None, [roi_module.apply_roi(image, step.roi) for image in self._images]
        return reader, inside

    def after(self, step: _Step, inspector, state, areas: list, results: list | None = None) -> list | None:
        """When `step` crops, notes and returns the box it finds in each of its `areas` (None where it finds
        none, or could not judge) for the entries after it; `results` are its results there where they are
        at hand. None when it does not crop."""
        if state is None or not callable(getattr(inspector, "area_for_next", None)) \
                or not (state.params or {}).get("crop"):
            return None
        if results is None:
            results = [None if area is None else inspector.inspect(area, state, with_overlay=False)
                       for area in areas]
        found = [None if area is None or result.verdict == Verdict.ERROR
                 else inspector.area_for_next(area, result, state.params) for area, result in zip(areas, results)]
        self._boxes[step.region] = (step, found)
        return found


def _refuse_boxless(product_id, step: _Step, found: list | None, kind: str) -> None:
    """ValueError for a sample picture in which the cropping `step` finds no box: the entries after it would
    learn, or be calibrated, on nothing."""
    for number, area in enumerate(found or [], 1):
        if area is None:
            # Such a defect part is NG by the missing box alone, whatever the entries after it would read.
            hint = "; leave it out of the defect samples: a part without the box is NG" if kind == "defect" else ""
            raise ValueError(f"product {product_id}: {step.where} finds no box to read in, in {kind} image "
                             f"{number} of {len(found)}; the modules after it read inside that box{hint}")


def _images(images, kind: str = "") -> list:
    """Teaching images as arrays: encoded files are decoded; ValueError names the first bad one by its
    position ("image 2 of 3", or with a `kind` "defect image 2 of 3"), as the server's routes do."""
    if images is None:
        raise ValueError("teaching needs at least one image, got none")
    images = list(images)
    out = []
    for number, image in enumerate(images, 1):
        which = f"{kind} image {number} of {len(images)}" if kind else f"image {number} of {len(images)}"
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


def admit_import(folder, product_id) -> None:
    """The product `product_id` of a package, unpacked in `folder` before it takes its place, checked as a load
    checks it: StateRefused naming the file for a taught state no teach of its entry makes (larger, empty, of
    another type, or whose headers lie), before its arrays are unpacked. The taught states that no entry of its
    chain names are removed, so that no entry added later takes one for its own."""
    folder = Path(folder)
    definition_path, models = folder / paths.PRODUCT_DEF_FILENAME, folder / paths.MODELS_DIRNAME
    try:
        definition = validate_definition(json.loads(definition_path.read_bytes()), definition_path)
    except (OSError, ValueError):
        return  # imported as it came: the product's own checks name what is wrong with it
    if not models.is_dir():
        return
    registry.load_builtin_modules()
    steps = chain_of(definition)
    _drop_strays(models, {step.state_name for step in steps}, product_id)
    for step in steps:
        try:
            read_states(models, product_id, [(step.entry, step.region)], shown=Path(paths.MODELS_DIRNAME),
                        check=lambda _, *state, step=step: _fits(step, *state))
        except StateRefused as exc:
            raise StateRefused(f"product {product_id}: the package's {exc}; it was not imported") from None
        except ValueError:
            continue  # a state that cannot be read is named where the product is read


def _drop_strays(models: Path, named: set, product_id) -> None:
    """Removes the taught states in `models` of inspection modules that no entry (`named`: the state names of
    the chain's entries) names."""
    known = set(registry.registered())
    dropped = []
    for path in sorted(models.iterdir()):
        stem, suffix = os.path.splitext(path.name)
        if suffix in (".json", ".npz") and stem not in named and state_module(stem) in known and path.is_file():
            path.unlink()
            dropped.append(path.name)
    if dropped:
        _log.warning("product %s: %s taught no entry of the imported chain; left out of the import", product_id,
                     ", ".join(f"models/{name}" for name in dropped))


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
        loaded = self.products.load_states(product_id, [(step.entry, step.region) for step in steps],
                                           check=lambda index, *state: _fits(steps[index], *state))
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

    def check_ready(self, product_id, definition: dict) -> None:
        """ValueError naming the entry and the key of what this PC cannot run the chain with (a model file that
        is missing or does not load, a class its model lacks); asked at teach and at a run's start, as the
        models load there."""
        for step in chain_of(definition):
            _checked(product_id, self._inspector(step.key), step.settings, step.place, ready=True)

    @staticmethod
    def modules() -> list[dict]:
        """Each module a chain may name, with the settings it takes (None where the module reads its own)."""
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
            if not inspector.needs_teaching(_checked(product_id, inspector, step.settings, step.place)):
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
        """Per entry of the chain whether it has what a run of the product needs: a taught state stored that
        is its own, or settings that need none; "why" says what keeps a stored one from counting."""
        definition = self.products.get(product_id)
        steps = chain_of(definition)
        try:
            settled = self._settled(product_id, steps)
        except ValueError:
            settled = {}
        entries = []
        for step in steps:
            entry = {"module": step.key, "region": step.region, "entry": step.at, "taught": True}
            if step.state_name not in settled:
                entry["taught"], why = self._stored(product_id, step)
                if why:
                    entry["why"] = why
            entries.append(entry)
        return entries

    def _stored(self, product_id, step: _Step) -> tuple[bool, str | None]:
        """Whether the entry's own taught state is stored, and why one that is stored does not count; its
        arrays are not read."""
        said = []

        def check(_, state, shapes, where):
            try:
                said.append(_fits(step, state, shapes, where))
            except StateRefused as exc:
                said.append(str(exc))
            return said[-1]

        try:
            state = self.products.load_states(product_id, [(step.entry, step.region)], check=check, arrays=False)[0]
        except ValueError as exc:
            return False, str(exc)
        return state is not None, said[0] if said else None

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
        self.check_ready(product_id, definition)
        for step in steps:
            _refuse_region_outside(product_id, step, images)
        taught, settled = {}, self._settled(product_id, steps)
        reading = _Reading(images)
        for step in steps:
            inspector = self._inspector(step.key)
            _, cuts = reading.areas(step)
            state = settled.get(step.state_name)
            if state is None:
                settings = {**step.settings, **(config or {}), "product_id": str(product_id)}
                state = inspector.teach(cuts, settings)
                state.product_id = str(product_id)
                taught[step] = state
            _refuse_boxless(product_id, step, reading.after(step, inspector, state, cuts), "good")
        self.products.save_states(product_id, [(state, step.region, step.entry) for step, state in taught.items()])
        self.forget(product_id)
        states = {step.state_name: state for step, state in taught.items()}
        if warning := teach_warning(product_id, len(images), states):
            _log.warning("%s", warning)
        return states

    def calibrate(self, product_id, good_images, defect_images) -> dict:
        """Moves each taught module's threshold with defect samples; returns each module's metrics. Each entry
        is given the samples where teach and inspect give it the pictures: its region, or the box of a
        cropping entry before it. A threshold that separates the samples not at all, or misjudges more of them
        than the one before, is not put in (see oxbel.inspection.calibration): the entry's metrics say what
        each one misjudges and whether the one before is kept."""
        definition, steps, states = self._product(product_id)
        good = _images(good_images, "good")
        defect = _images(defect_images, "defect") if defect_images else []
        for step in steps:
            _refuse_region_outside(product_id, step, good, "good")
            _refuse_region_outside(product_id, step, defect, "defect")
        metrics = {}
        updated = []
        readings = {"good": _Reading(good), "defect": _Reading(defect)}
        for step in steps:
            before = states.get(step.state_name)
            if before is None:
                raise ValueError(f"product {product_id}: {NOT_TAUGHT}")
            inspector = self._inspector(step.key)
            cuts = {kind: reading.areas(step)[1] for kind, reading in readings.items()}
            # Inspectors recalibrate the state they are given: frames keep the kept one until the files are written.
            state = copy.copy(before)
            state.params, state.arrays = dict(state.params or {}), dict(state.arrays or {})
            out = inspector.calibrate_threshold(state, cuts["good"], cuts["defect"])
            if isinstance(out, ModelState):
                # One inspector kind hands back its recalibrated state, with the metrics kept in its params;
                # the other returns the metrics themselves.
                state = out
                out = state.params.get("calibration")
            if inspector.calibrates_threshold:
                out = {**(out or {}), **calibration.weighed(inspector, before, state, cuts)}
                if out["kept"]:
                    state = before
            metrics[step.state_name] = out
            # An entry that learns nothing follows its settings: nothing of it is stored.
            if state is not before and inspector.needs_teaching(state.params or {}):
                updated.append((step, state))
            for kind, reading in readings.items():
                _refuse_boxless(product_id, step, reading.after(step, inspector, state, cuts[kind]), kind)
        if updated:
            self.products.save_states(product_id, [(state, step.region, step.entry) for step, state in updated])
            self.forget(product_id)
        if warning := calibration.calibration_warning(product_id, metrics, len(good), len(defect)):
            _log.warning("%s", warning)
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
        results, reading = [], _Reading([image])
        for step in steps:
            reader, (area,) = reading.areas(step)
            if reader is not None and area is None:
                results.append((step, _skipped(step, reader)))
                continue
            result = self._run_step(product_id, step, image, states, None if reader is None else area)
            results.append((step, result))
            reading.after(step, self._inspectors.get(step.key), states.get(step.state_name), [area], [result])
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
        elif wanted == Verdict.OK:
            overlay = decider.overlay
        else:
            # The record keeps one overlay: that of the first entry that did not pass and drew one, so the
            # evidence of an NG (the colour's swatches, an anomaly's heat map) is kept whichever entry decided,
            # a code read wrong before it or an ERROR.
            overlay = next((r.overlay for _, r in results if r.verdict != Verdict.OK and r.overlay), None)
        return InspectionResult(score=decider.score, verdict=wanted, threshold=decider.threshold,
                                module=decider.module, details=details, overlay=overlay)

    @staticmethod
    def _zone_map(image, results) -> str | None:
        """Each region framed in the colour of its verdict, the product's own region first: a part NG there is
        seen on the map as one NG in a region is. The product's region is named by its modules, as the results
        name its entries."""
        main = ", ".join(dict.fromkeys(step.key for step, _ in results if step.region is None))
        zones: dict[str | None, dict] = {}
        rank = {Verdict.OK: 0, Verdict.NG: 1, Verdict.ERROR: 2}
        for step, result in results:
            zone = zones.setdefault(step.region, {"name": step.region if step.region is not None else main,
                                                  "roi": step.roi, "verdict": "OK"})
            if rank[result.verdict] > rank[Verdict(zone["verdict"])]:
                zone["verdict"] = result.verdict.value
        return roi_module.render_zone_map(np.asarray(image), list(zones.values()))
