"""`oxbel doctor`, `oxbel models` and `oxbel product`: the installation, model weights and product packages.

Each failure is one "[!!]" line naming the object and what to do, and exit 1;
nothing is left half-written (the weights and package modules write under
temporary names and rename).
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import importlib.metadata
import importlib.util
import os
import platform
import sys
from pathlib import Path

import oxbel

OK, BAD, DIM = "[ok] ", "[!!] ", "[--] "
TORCH_SITE = "https://pytorch.org/get-started/locally/"

# (extra, what it gives, the distributions it installs, the module that shows it works)
EXTRAS = (
    ("onnx", "ONNX models on the CPU", ("onnxruntime",), "onnxruntime"),
    ("gpu", "ONNX models on the GPU", ("onnxruntime-gpu",), "onnxruntime"),
    ("ocr", "OCR", ("pytesseract", "easyocr"), "oxbel.inspection.modules.ocr.reader"),
    ("codes", "bar and matrix codes", ("pyzbar", "pylibdmtx"), "pyzbar.pyzbar"),
    ("genicam", "GenICam cameras", ("harvesters", "genicam"), "harvesters"),
    ("train", "duduz training, needs PyTorch", ("torch", "timm", "transformers", "scipy", "segment-anything",
                                                "segment-anything-hq", "addict", "pycocotools", "albumentations",
                                                "einops", "empatches", "positional-encodings", "scikit-learn",
                                                "tensorboardX"), "torch"),
)
CORE = ("numpy", "cv2", "yaml", "pymodbus", "fastapi", "uvicorn", "oxbel.paths", "oxbel.deps",
        "oxbel.management.recordvault", "oxbel.io.camera.diskshot", "oxbel.runtime.backpressure")
DUDUZ_ENV = {"sam_dir": "OXBEL_DUDUZ_SAM_DIR", "teacher": "OXBEL_DUDUZ_TEACHER",
             "imagenet_dir": "OXBEL_DUDUZ_IMAGENET", "logic_ckpt_dir": "OXBEL_DUDUZ_CKPT"}


def _say(text: str) -> None:
    print(text, flush=True)


def _fail(text: str) -> int:
    print(BAD + text, file=sys.stderr, flush=True)
    return 1


def _version(distribution: str) -> str | None:
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return None


def _importable(name: str) -> str | None:
    """None when `name` imports, else why not (one line)."""
    try:
        importlib.import_module(name)
        return None
    except Exception as exc:  # a broken optional package is a finding, not a crash
        return f"{type(exc).__name__}: {str(exc).splitlines()[0] if str(exc) else ''}".rstrip(": ")


# ------------------------------------------------------------------ doctor

def cmd_doctor(args: argparse.Namespace) -> int:
    from oxbel import config, homespots, pathcheck

    _say(f"oxbel {oxbel.__version__}  Python {platform.python_version()}  {platform.system()} {platform.release()}")
    core_ok = True
    broken = [(name, why) for name in CORE if (why := _importable(name))]
    if broken:
        core_ok = False
        for name, why in broken:
            _say(f"{BAD}core: {name} does not import: {why}\n        fix: pip install --force-reinstall oxbel")
    else:
        _say(f"{OK}core: numpy, OpenCV, pymodbus, the web server and the native modules load")

    _say("")
    _say("modules:")
    for extra, what, distributions, probe in EXTRAS:
        installed = [d for d in distributions if _version(d)]
        if extra == "onnx" and _version("onnxruntime-gpu") and not _version("onnxruntime"):
            installed = ["onnxruntime-gpu"]
        fix = f'pip install "oxbel[{extra}]"'
        if extra == "ocr":  # the lean engine first: EasyOCR's extra brings PyTorch, gigabytes of it
            fix = ('apt-get install tesseract-ocr tesseract-ocr-eng, then pip install "oxbel[tesseract]" '
                   '(EasyOCR instead, with PyTorch: pip install "oxbel[ocr]")')
        if extra == "gpu":
            fix += ("  (first: pip uninstall onnxruntime - the CPU and GPU builds of ONNX Runtime "
                    "cannot share one environment)")
        # Either OCR engine reads: EasyOCR is the optional one, beside Tesseract.
        absent = [d for d in distributions if d not in installed] if extra != "ocr" else []
        if extra == "train" and _duduz_not_built():
            # Whatever of it is installed, nothing here trains with it: no install is advised.
            _say(f"{DIM}{extra:<8} {what}: not part of this build (see duduz below)")
            continue
        if extra == "train" and "torch" in absent:
            # The extra leaves PyTorch out: the CUDA build a line PC needs cannot be named in its metadata.
            fix = f"install a CUDA build of PyTorch from {TORCH_SITE}, then: {fix}"
        if not installed:
            _say(f"{DIM}{extra:<8} {what}: not installed\n        fix: {fix}")
        elif absent:
            _say(f"{BAD}{extra:<8} {what}: partly installed, missing {', '.join(absent)}\n        fix: {fix}")
        elif why := _importable(probe):
            _say(f"{BAD}{extra:<8} {what}: installed but broken ({why})\n        fix: {fix}")
        else:
            versions = ", ".join(f"{d} {_version(d)}" for d in installed)
            mark, finding = _ocr_engine() if extra == "ocr" else (OK, versions)
            _say(f"{mark}{extra:<8} {what}: {finding}")

    # site.yaml names folders that the sections below look in: a file that cannot be read is said once,
    # where it is, and the rest is checked without it.
    # An artefact root the environment sets is resolved as site.yaml is loaded, which reads it: asked first, and
    # where it does not answer, the site is loaded without it and it is named in its place.
    moved_root = _as_set("ARTIFACTS_DIR")
    root_silent = pathcheck.unreached([moved_root]) if moved_root is not None else {}
    try:
        with _unset("ARTIFACTS_DIR") if root_silent else contextlib.nullcontext():
            site, site_error = config.load_config(), None
    except config.ConfigError as exc:
        site, site_error = None, exc
        core_ok = False
    unknown = "unknown: site.yaml cannot be read"

    _say("")
    _say("model weights:")
    silent = {}
    if site_error is not None:
        _say(f"{DIM}not checked: the weights folder is {unknown} (see 'where things are')")
    elif not _say_weights(silent := silent_weights_folders()):
        core_ok = False

    _say("")
    _say("where things are:")
    if site is not None:
        _say(f"  site.yaml    {site.path}{'' if site.path.exists() else '  (not written yet: defaults apply)'}")
        # The root the environment sets is the one in use where site.yaml names none.
        in_use_silent = root_silent and not (site.raw.get("site") or {}).get("artifacts_dir")
        if unreached := root_silent if in_use_silent else pathcheck.unreached([site.artifacts_dir]):
            core_ok = False
            _say(f"{BAD}artifacts    {next(iter(unreached.values()))}; the products and results there cannot be "
                 f"used until it answers")
        else:
            _say(f"  artifacts    {site.artifacts_dir}")
        _say(f"  weights      {_where('WEIGHTS_DIR', config.weights_root, silent)}")
    else:
        _say(f"{BAD}site.yaml    {config.config_path()}: {site_error}")
        _say(f"  artifacts    ({unknown})")
        _say(f"  weights      ({unknown})")
    _say(f"  cache        {_where('CACHE_DIR', homespots.cache_dir, silent)}")

    _say("")
    if why := _duduz_not_built():
        # Nothing here reads the training assets: their folders are neither shown nor missed.
        _say(f"duduz: {why}")
        return 0 if core_ok else 1
    _say("duduz assets:")
    missing = []
    if site_error is not None:
        _say(f"{DIM}not checked: the asset folders are {unknown} (see 'where things are')")
        missing.append("the asset folders (site.yaml cannot be read)")
    for key, (path, origin) in (duduz_assets().items() if site_error is None else ()):
        present = Path(path).exists()
        _say(f"  {key:<15} {path}  ({origin}){'' if present else '  MISSING'}")
        if not present:
            missing.append(key)
    packages = [name for name in _training_imports() if importlib.util.find_spec(name) is None]
    if packages:
        missing.insert(0, f'Python packages {", ".join(packages)} (pip install "oxbel[train]")')
    if importlib.util.find_spec("torch") is None:
        missing.insert(0, f"PyTorch (a CUDA build from {TORCH_SITE})")
    if missing:
        _say(f"duduz: cannot train: missing {', '.join(missing)}\n"
             f"        fix: oxbel models link <folder with pretrained_models/ logic/ imagenette2/ models/>")
    else:
        _say("duduz: can train")
    return 0 if core_ok else 1


def _say_weights(silent: dict) -> bool:
    """The doctor's model weights: each module the manifest lists, and the files placed by hand; False when a
    folder they are looked up in did not answer (`silent`) or cannot be reached, which is said in their place."""
    from oxbel import config

    if silent:
        for said in silent.values():
            _say(f"{BAD}{said}; {NOT_LOOKED_FOR}")
        return False
    try:
        status = _module_weights()
        if not status:
            _say(f"{DIM}no module lists weights in the manifest; files placed by hand under the weights root are used")
        for module, state in status.items():
            damaged = _damaged(state)
            if damaged:
                _say(f"{BAD}{module}: damaged: {'; '.join(_damage(row) for row in damaged)}\n"
                     f"        fix: {_repair(module)}")
            elif state["ready"]:
                _say(f"{OK}{module}")
            else:
                _say(f"{DIM}{module}: weights missing\n        fix: oxbel models download --module {module}")
        _say_placed(status)
    except OSError as exc:
        if (reason := config.disk_unreachable(exc)) is None:
            raise
        _say(f"{BAD}{reason}")
        return False
    return True


def _module_weights() -> dict:
    """The readiness report of the modules the manifest lists; empty, and said, when the manifest cannot be
    read. A folder looked in that cannot be reached is left to the caller to say."""
    from oxbel import config, weights

    try:
        return weights.status()
    except Exception as exc:
        if config.disk_unreachable(exc) is not None:
            raise
        _say(f"{BAD}the weights manifest cannot be read: {exc}")
        return {}


NOT_LOOKED_FOR = "the weights there were not looked for: try again once it answers"


# The places the environment may move to a folder of its own, where the weights are looked up.
WEIGHTS_MOVED_BY = ("WEIGHTS_DIR", "CACHE_DIR")


def silent_weights_folders() -> dict:
    """Each folder the weights are looked up in (the weights root, the cache, a module's folder in either) whose
    share has not answered within the bound of a path check, with a sentence naming it; empty when all answered.
    Asked before the lookup, which waits for as long as such a share does. A folder that the environment names is
    asked as it is set first: naming the others resolves it, which reads it. So is site.yaml's folder where no
    variable names the weights folder: a command reads site.yaml to find it (a server takes it from the site it
    loaded)."""
    from oxbel import config, pathcheck, weights

    if silent := pathcheck.unanswered(_moved(*WEIGHTS_MOVED_BY, site=_as_set("WEIGHTS_DIR") is None)):
        return silent
    try:
        listed = [(module, name) for module in weights.known_modules() for name in weights.module_files(module)]
    except Exception:  # a manifest that cannot be read is said by the lookup; the files placed by hand remain
        listed = []
    folders = weights_folders()
    for module, name in [*listed, *((module, name) for module, _, name, _ in _placed_by_hand())]:
        folders += [Path(path).parent for path in weights.search_paths(module, name)]
    return pathcheck.unanswered(folders)


def weights_folders() -> list[Path]:
    """The folders the model weights are looked up in: the weights root, then the download cache."""
    from oxbel import config, weights

    return [config.weights_root(), Path(weights.cache_dir("_")).parent]


def _moved(*names: str, site: bool) -> list[Path]:
    """The folders the environment moves the places `names` to, as they are set, and with `site` the folder of
    site.yaml, which a command reads to find a place the file may move: asked first, since resolving them reads
    them."""
    names += ("CONFIG" if _as_set("CONFIG") is not None else "CONFIG_DIR",) if site else ()
    return [path for name in names if (path := _as_set(name)) is not None]


NOTHING_DONE = "nothing was done: try again once it answers"


def _said_silent(command: str, silent: dict, after: str = NOTHING_DONE) -> bool:
    """Each folder of `silent` (pathcheck.unanswered: its share did not answer) said in a line of `command` naming
    it; True when there is one. A command asks its folders so before it touches them: its own look would wait for
    as long as the share."""
    for said in silent.values():
        _fail(f"{command}: {said}; {after}")
    return bool(silent)


def _as_set(name: str) -> Path | None:
    """The folder OXBEL_<name> (or its old name) moves a place to, as it is set: `~` expanded and made absolute,
    its links not resolved (homespots.env_path resolves them, which reads the folder); None when unset."""
    from oxbel import homespots

    for prefix in ("OXBEL_", homespots._LEGACY_ENV_PREFIX):
        if value := os.environ.get(f"{prefix}{name}"):
            return Path(value).expanduser().absolute()
    return None


@contextlib.contextmanager
def _unset(name: str):
    """Without the variables that move the place `name` (OXBEL_<name> and its old name) for as long as it lasts."""
    from oxbel import homespots

    kept = {variable: os.environ.pop(variable) for variable in (f"{prefix}{name}" for prefix in
                                                                 ("OXBEL_", homespots._LEGACY_ENV_PREFIX))
            if variable in os.environ}
    try:
        yield
    finally:
        os.environ.update(kept)


def _where(name: str, find, silent: dict) -> str:
    """A folder the environment may move, for "where things are": as it is set when it did not answer (finding
    it would wait for it), else as find() gives it."""
    as_set = _as_set(name)
    if as_set is not None and as_set in silent:
        return f"{as_set}  (did not answer)"
    return str(find())


def _duduz_not_built() -> str | None:
    """Why this build cannot train duduz models, or None."""
    from oxbel.inspection import registry

    return registry.NOT_IN_THIS_BUILD.get("duduz")


def _ocr_engine() -> tuple[str, str]:
    """(mark, finding) for OCR: the engine the reader uses. Either engine reads; EasyOCR is the optional one."""
    from oxbel.inspection.modules.ocr import reader

    engines = list(reader.available_backends())
    if "easyocr" in engines:
        also = ", Tesseract as well" if "tesseract" in engines else ""
        return OK, f"EasyOCR {_version('easyocr')} in use{also}"
    if "tesseract" in engines:
        try:
            version = reader._pytesseract.get_tesseract_version()
            languages = ", ".join(reader._pytesseract.get_languages(config=""))
        except Exception as exc:  # it answered at load; a failure now is a finding, not a crash
            return BAD, f"Tesseract does not answer ({type(exc).__name__}: {exc})"
        return OK, (f"Tesseract {version} in use (language data: {languages or 'none'})\n"
                    f"        optional: EasyOCR, which needs PyTorch: pip install easyocr")
    return BAD, ("no engine answers: Tesseract is not installed or not on PATH\n"
                 "        fix: install Tesseract with its English data (Debian: tesseract-ocr tesseract-ocr-eng)")


def _training_imports() -> list[str]:
    """What the training child imports, as the training jobs module checks it before a start."""
    try:
        from oxbel.inspection.modules.duduz import jobs
    except ImportError:
        return []
    return [name for name, _hint in jobs._TRAIN_IMPORTS]


def duduz_assets() -> dict:
    """Each asset's path and where it came from: the environment, site.yaml or the default."""
    from oxbel import config, homespots

    paths = config.duduz_train_assets()
    try:
        recorded = config.load_config().raw.get("duduz") or {}
    except Exception:
        recorded = {}
    out = {}
    for key, env_name in DUDUZ_ENV.items():
        if homespots.env_path(env_name.removeprefix("OXBEL_")) is not None:
            origin = f"from {env_name}"
        elif isinstance(recorded, dict) and recorded.get(key):
            origin = "from site.yaml"
        else:
            origin = "default"
        out[key] = (paths[key], origin)
    return out


# ------------------------------------------------------------------ models

def _modules(args) -> list[str]:
    from oxbel import weights

    known = weights.known_modules()
    chosen = args.module or known
    unknown = [m for m in chosen if m not in known]
    if unknown:
        raise LookupError(f"unknown module {unknown[0]!r}; the manifest knows: {', '.join(known) or 'none'}\n"
                          f"        {_by_hand(unknown[0])}")
    return list(chosen)


def _by_hand(module: str) -> str:
    """Where the files of a module the manifest does not list go: no command of this build brings them."""
    return f"fix: place its files by hand in {_hand_folder(module)}; a file placed there counts as present"


def _hand_folder(module: str) -> str:
    from oxbel import config

    try:
        return str(Path(config.weights_root()) / module)
    except Exception as exc:  # a site.yaml that cannot be read: the folder is named by its place in it
        return f"<weights folder>/{module} (site.weights_dir; it cannot be read now: {exc})"


def cmd_models_download(args: argparse.Namespace) -> int:
    from oxbel import weights

    try:
        modules = _modules(args)
    except LookupError as exc:
        return _fail(f"models download: {exc}")
    if not modules:
        _say(f"{DIM}the weights manifest lists no module: nothing to download")
        return 0
    failed = 0
    for module in modules:
        # What is said stays outside the try: a reader that has gone is no failure of the module.
        try:
            weights.download_module(module, force=args.force, show=sys.stdout.isatty(), needs=args.needs,
                                    mirror_first=args.mirror)
        except Exception as exc:
            failed += 1
            _fail(f"{module}: {str(exc) or type(exc).__name__}")
            continue
        _say(f"{OK}{module}: weights in {weights.cache_dir(module)}")
    return 1 if failed else 0


def cmd_models_import(args: argparse.Namespace) -> int:
    from oxbel import pathcheck, weights

    folder = Path(args.folder)
    if _said_silent("models import", pathcheck.unanswered([folder]) or silent_weights_folders()):
        return 1
    if not folder.is_dir():
        return _fail(f"models import: no such folder: {folder}")
    imported, failed = 0, 0
    for module in weights.known_modules():
        before = _cache_copies(module)
        try:
            weights.import_module_files(module, folder, show=sys.stdout.isatty(), needs=args.needs)
        except weights.WeightsNotFound:
            _say(f"{DIM}{module}: not in {folder}")
            continue
        except Exception as exc:
            failed += 1
            _fail(f"{module}: {str(exc) or type(exc).__name__}")
            continue
        imported += 1
        # The copy in use may lie outside the cache (the weights folder): the import cannot mend that one.
        still = _damaged(weights.status()[module])
        for row in still:
            failed += 1
            _fail(f"{module}: {_damage(row)}; the import filled the cache, but this copy is found first\n"
                  f"        fix: replace or remove {row['path']}")
        if still:
            continue
        # A copy that was there and is another file now failed the manifest: the import replaced it.
        after = _cache_copies(module)
        mended = [name for name, identity in before.items() if after.get(name) != identity]
        also = f" (replaced the damaged {', '.join(mended)})" if mended else ""
        _say(f"{OK}{module}: imported into {weights.cache_dir(module)}{also}")
    if failed:
        return 1
    if not weights.known_modules():
        return _fail(f"models import: this build's weights manifest lists no module, so nothing can be imported "
                     f"from {folder}\n        {_by_hand('<module>')}")
    if not imported:
        return _fail(f"models import: {folder} holds no model file the manifest lists")
    return 0


def _cache_copies(module: str) -> dict:
    """name -> (inode, modification time) of each file of `module` present in the cache."""
    from oxbel import weights

    folder = Path(weights.cache_dir(module))
    copies = {}
    for name in weights.module_files(module):
        try:
            found = (folder / name).stat()
        except OSError:
            continue
        copies[name] = (found.st_ino, found.st_mtime_ns)
    return copies


def _teacher(models: Path) -> Path | None:
    found = sorted(models.glob("teacher*.pth")) or sorted(models.glob("*.pth"))
    return found[0] if found else None


def cmd_models_link(args: argparse.Namespace) -> int:
    from oxbel import config

    if why := _duduz_not_built():
        # The asset paths serve the duduz training alone: written here, they would promise it.
        return _fail(f"models link: nothing was written: {why}")
    root = Path(args.folder).expanduser().resolve()
    if not root.is_dir():
        return _fail(f"models link: no such folder: {root}")
    imagenet = root / "imagenette2"
    wanted = {
        "sam_dir": root / "pretrained_models",
        "teacher": _teacher(root / "models") if (root / "models").is_dir() else None,
        "imagenet_dir": imagenet / "train" if (imagenet / "train").is_dir() else imagenet,
        "logic_ckpt_dir": root / "logic",
    }
    missing = [key for key, path in wanted.items() if path is None or not path.exists()]
    if missing:
        names = {"sam_dir": "pretrained_models/", "teacher": "models/teacher*.pth", "imagenet_dir": "imagenette2/",
                 "logic_ckpt_dir": "logic/"}
        return _fail(f"models link: {root} lacks {', '.join(names[k] for k in missing)}; nothing was written")
    try:
        raw = config.load_config().raw
    except Exception as exc:
        return _fail(f"models link: {exc}")
    raw = dict(raw)
    duduz = dict(raw.get("duduz") or {}) if isinstance(raw.get("duduz"), dict) else {}
    duduz.update({key: str(path) for key, path in wanted.items()})
    raw["duduz"] = duduz
    written = config.save_raw(raw)
    for key, path in wanted.items():
        _say(f"  {key:<15} {path}")
    _say(f"{OK}linked in {written}; check with: oxbel doctor")
    return 0


def cmd_models_cache(args: argparse.Namespace) -> int:
    from oxbel import pathcheck, weights

    after = "the weights there cannot be used until it answers"
    # The folder as the environment sets it is asked first: finding the cache resolves it, which reads it.
    if _said_silent("models cache", pathcheck.unreached(_moved("CACHE_DIR", site=False)), after):
        return 1
    folder = Path(weights.cache_dir("_")).parent
    if _said_silent("models cache", pathcheck.unreached([folder]), after):
        return 1
    print(folder)
    return 0


def cmd_models_status(args: argparse.Namespace) -> int:
    from oxbel import weights

    if _said_silent("models status", silent_weights_folders(), NOT_LOOKED_FOR):
        return 1
    status = weights.status()
    if not status:
        _say(f"{DIM}the weights manifest lists no module")
    _say_placed(status)
    for module, state in status.items():
        damaged = _damaged(state)
        if damaged:
            _say(f"{BAD}{module}: damaged files")
        else:
            _say(f"{OK if state['ready'] else DIM}{module}: {'ready' if state['ready'] else 'missing files'}")
        for row in state["files"]:
            size = _on_disk(row)
            where = row["path"] if row["present"] else "missing"
            if row in damaged:
                where += f"  DAMAGED: the manifest says {row['size']:,} bytes"
            _say(f"    {row['name']:<32} {(row['size'] if size is None else size) or 0:>12,}  {where}")
        if damaged:
            _say(f"        fix: {_repair(module)}")
    return 0


def _say_placed(status: dict) -> None:
    """Whether the files that the modules the manifest does not list look up (the patchcore backbone, the
    detector's model) are where the lookup reads them, placed by hand."""
    from oxbel import weights

    for module, what, name, without in _placed_by_hand():
        if module in status:
            continue
        paths = [Path(path) for path in weights.search_paths(module, name)]
        found = next((path for path in paths if path.is_file()), None)
        if found is not None:
            _say(f"{OK}{what}: {name}, {found.stat().st_size:,} bytes, at {found}")
        else:
            looked = "".join(f"\n          {path}" for path in paths)
            _say(f"{DIM}{what}: {name} is not placed: {without}\n        looked in:{looked}\n"
                 f"        fix: place the file by hand at one of these paths (see docs/weights.md for what it must be)")
        # A product may name another model file of the module's folder.
        others = sorted({other.name for folder in dict.fromkeys(path.parent for path in paths) if folder.is_dir()
                         for other in folder.glob("*.onnx")} - {name})
        if others:
            _say(f"        also placed there: {', '.join(others)}")


def _placed_by_hand() -> tuple:
    """(module, what it is, file name, what is lost without it) of each model file that no manifest lists and
    that the lookup reads where a hand placed it."""
    from oxbel.inspection.detect import boxseer
    from oxbel.inspection.modules.patchcore import backbone

    return (("patchcore", "patchcore backbone", backbone.onnx_filename(backbone.DEFAULT_MODEL),
             "the module patchcore cannot teach or inspect"),
            ("detect", "detector", boxseer.DEFAULT_WEIGHTS,
             "the modules detect and object_detect cannot inspect with their default model"))


def _on_disk(row: dict) -> int | None:
    """The size of the file a status row found (one stat, no reading), or None when there is none."""
    if not row["present"]:
        return None
    try:
        return Path(row["path"]).stat().st_size
    except OSError:
        return None


def _damaged(state: dict) -> list:
    """The file rows of a module's status whose file in use has another size than the manifest's."""
    return [row for row in state["files"] if _on_disk(row) not in (None, row["size"])]


def _damage(row: dict) -> str:
    return f"{row['name']} at {row['path']} is {_on_disk(row):,} bytes where the manifest says {row['size']:,}"


def _repair(module: str) -> str:
    return f"oxbel models import <folder with the file>  or, online: oxbel models download --module {module} --force"


def cmd_models_purge(args: argparse.Namespace) -> int:
    from oxbel import pathcheck, weights

    if _said_silent("models purge", pathcheck.unanswered(_moved("CACHE_DIR", site=False))):
        return 1
    folder = Path(weights.cache_dir("_")).parent
    if _said_silent("models purge", pathcheck.unanswered([folder])):
        return 1
    # Without --module: every module folder the cache holds, also one the manifest no longer lists.
    modules = args.module or sorted(entry.name for entry in _folders(folder))
    if not modules:
        _say(f"{DIM}nothing to purge: {folder} holds no module folder")
        return 0
    failed = 0
    for module in modules:
        try:
            freed = weights.purge([module])
        except Exception as exc:  # a key that is no plain folder name, a folder that cannot be read
            failed += 1
            _fail(f"models purge: {module}: {str(exc) or type(exc).__name__}")
            continue
        left = Path(weights.cache_dir(module)).exists()
        if left:
            failed += 1
            _fail(f"models purge: {module}: {weights.cache_dir(module)} could not be deleted whole "
                  f"({freed:,} bytes were in it); close what holds its files and purge again")
        elif freed or args.module:
            _say(f"{OK if freed else DIM}{module}: {freed:,} bytes freed"
                 f"{'' if freed else f' (no folder {weights.cache_dir(module)})'}")
    _say(f"        weights placed by hand ({_hand_folder('<module>')}) are not touched")
    return 1 if failed else 0


def _folders(folder: Path) -> list:
    try:
        return [entry for entry in folder.iterdir() if entry.is_dir()]
    except FileNotFoundError:
        return []


def cmd_models_verify(args: argparse.Namespace) -> int:
    from oxbel import weights

    bad = checked = 0
    for module in weights.known_modules():
        for name, entry in weights.module_files(module).items():
            if not weights.available(module, name):
                continue
            path = weights.model_path(module, name)
            checked += 1
            try:
                weights.verify(path, entry["sha256"], entry.get("size"))
            except Exception as exc:
                bad += 1
                _fail(f"{module}/{name} at {path}: {str(exc).splitlines()[0]}\n"
                      f"        fix: {_repair(module)}")
                continue
            _say(f"{OK}{module}/{name}")
    if not checked:
        _say(f"{DIM}no model file to check")
    return 1 if bad else 0


# ------------------------------------------------------------------ product

def cmd_product_export(args: argparse.Namespace) -> int:
    from oxbel import portability

    command = f"product export {args.product_id}"
    output = Path(args.output)
    try:
        if _said_silent(command, _silent_products(output.parent, output, product_id=args.product_id)):
            return 1
    except (ValueError, OSError) as exc:  # an id that is no plain folder name; site.yaml that cannot be read
        return _fail(f"{command}: {exc}")
    if output.is_dir():
        output = output / f"{args.product_id}.zip"
    try:
        manifest = portability.export_product(args.product_id, output, with_images=args.with_images)
    except (portability.PortabilityError, LookupError, ValueError, OSError) as exc:
        return _fail(f"product export {args.product_id}: {_said_of(exc)}")
    count = len(manifest.get("files", ())) if isinstance(manifest, dict) else 0
    _say(f"{OK}exported {args.product_id} to {output} ({count} files)")
    return 0


def cmd_product_import(args: argparse.Namespace) -> int:
    from oxbel import config, portability
    from oxbel.inspection.service import check_package
    from oxbel.management.product import import_id, note_import, plain_package_id

    archive = Path(args.archive)
    try:
        if _said_silent("product import", _silent_products(archive.parent, archive)):
            return 1
    except (ValueError, OSError) as exc:
        return _fail(f"product import {archive}: {exc}")
    if archive.is_dir():
        return _fail(f"product import: {archive} is a folder: give the package file (.zip) that "
                     f"`oxbel product export` wrote")
    if not archive.is_file():
        return _fail(f"product import: no such file: {archive}")
    try:
        manifest = portability.peek(archive)
        root = config.artifacts_root()
        if args.as_id:
            import_id(args.as_id, root)
        else:
            plain_package_id(manifest, "with --as <id>", root)
        check_package(archive, manifest, args.as_id)
        del manifest  # the import reads it again: two copies of a large one are not held at once
        folder = portability.import_product(archive, product_id=args.as_id, force=args.force)
        note_import(Path(folder).name, config.artifacts_root())
    except (portability.PortabilityError, LookupError, ValueError, OSError) as exc:
        return _fail(f"product import {archive}: {_said_of(exc)}")
    _say(f"{OK}imported {archive} as {Path(folder).name} into {folder}")
    kept = getattr(folder, "kept_log", None)
    if kept is not None:
        _say(f"        the package brought a result log of its own: the line's own was kept as {kept}")
    return 0


def _said_of(exc: Exception) -> str:
    """A share that cannot be reached said as such, naming its file; any other error as it words itself."""
    from oxbel import config

    return config.disk_unreachable(exc) or str(exc)


def _silent_products(*folders, product_id: str | None = None) -> dict:
    """Of `folders`, the products folder and the product's own (`product_id`), each whose share did not answer
    (pathcheck.unanswered). The folders the environment or site.yaml may move the products to are asked first,
    as they are set: finding the products folder reads them. ValueError for an id that is no plain folder name."""
    from oxbel import config, pathcheck, paths
    from oxbel.management.product import plain_id

    if product_id is not None:
        plain_id(product_id)
    if silent := pathcheck.unanswered([*folders, *_moved("ARTIFACTS_DIR", site=True)]):
        return silent
    root = config.artifacts_root()
    products = [paths.products_root(root)]
    if product_id is not None:
        products.append(paths.product_dir(product_id, root))
    return pathcheck.unanswered(products)


# ------------------------------------------------------------------ parsers

GROUP_HELP = "show this help"


DOWNLOAD_HELP = "fetch weights over the network"
NOTHING_TO_DOWNLOAD = "nothing to download in this build: its weights manifest lists no module"
LINK_HELP = "point at foundation assets you already have (no copy)"
NOTHING_TO_LINK = "links nothing in this build: the assets serve duduz training, which this build does not hold"


def _lists_weights() -> bool:
    """Whether the weights manifest lists a module; one that cannot be read is no reason to fail a help page."""
    from oxbel import weights

    try:
        return bool(weights.known_modules())
    except Exception:
        return True


def add_parsers(sub) -> None:
    from oxbel.argtypes import given_name

    doctor = sub.add_parser("doctor", help="diagnose the installation")
    doctor.add_argument("topic", nargs="?", choices=["help"], default=None,
                        help="`help` shows this page instead of running the checks")
    doctor.set_defaults(func=lambda args: _help_of(doctor) if args.topic == "help" else cmd_doctor(args),
                        on_shares=True)

    models = sub.add_parser("models", help="manage model weights")
    models.set_defaults(func=lambda args: _help_of(models))
    msub = models.add_subparsers(dest="models_command", metavar="<action>")
    msub.add_parser("help", help=GROUP_HELP).set_defaults(func=lambda args: _help_of(models))
    # What the help promises is what this build's commands do: a build whose manifest lists no module has nothing
    # to download, and one without the duduz pipeline has no assets to point at.
    download = msub.add_parser("download", help=DOWNLOAD_HELP if _lists_weights() else NOTHING_TO_DOWNLOAD)
    download.add_argument("--module", action="append", default=None, help="repeatable; default: all")
    download.add_argument("--force", action="store_true", help="re-download even if present")
    download.add_argument("--for", dest="needs", choices=["inference", "training"], default=None,
                          help="fetch only what that use needs. Training assets are much larger")
    download.add_argument("--mirror", action="store_true", help="try our mirror before the original source")
    download.set_defaults(func=cmd_models_download)
    imports = msub.add_parser("import", help="load weights from a folder (offline sites)")
    imports.add_argument("folder", help="folder holding the model files")
    imports.add_argument("--for", dest="needs", choices=["inference", "training"], default=None,
                         help="import only what that use needs. Training assets are much larger")
    imports.set_defaults(func=cmd_models_import, on_shares=True)
    link = msub.add_parser("link", help=NOTHING_TO_LINK if _duduz_not_built() else LINK_HELP)
    link.add_argument("folder", help="folder holding pretrained_models/ · logic/ · ...")
    link.set_defaults(func=cmd_models_link, on_shares=True)
    msub.add_parser("cache", help="print the cache directory").set_defaults(func=cmd_models_cache,
                                                                            on_shares=True)
    msub.add_parser("status", help="what is downloaded and where").set_defaults(func=cmd_models_status,
                                                                                on_shares=True)
    msub.add_parser("verify", help="re-check SHA-256 of cached files").set_defaults(func=cmd_models_verify,
                                                                                       on_shares=True)
    said = "delete downloaded or imported weights from the cache; weights placed by hand and products stay"
    purge = msub.add_parser("purge", help=said, description=said)
    purge.add_argument("--module", action="append", default=None,
                       help="repeatable; default: every module folder in the cache")
    purge.set_defaults(func=cmd_models_purge, on_shares=True)

    product = sub.add_parser("product", help="move a taught product between machines")
    product.set_defaults(func=lambda args: _help_of(product))
    psub = product.add_subparsers(dest="product_command", metavar="<action>")
    psub.add_parser("help", help=GROUP_HELP).set_defaults(func=lambda args: _help_of(product))
    export = psub.add_parser("export", help="pack a taught product into one file")
    export.add_argument("product_id")
    export.add_argument("-o", "--output", required=True, type=given_name, help="the .zip to write")
    export.add_argument("--with-images", action="store_true",
                        help="include the teaching images. They are factory photos - off by default")
    export.set_defaults(func=cmd_product_export, on_shares=True)
    load = psub.add_parser("import", help="load a product package made elsewhere")
    load.add_argument("archive")
    load.add_argument("--as", dest="as_id", default=None, type=given_name,
                      help="store it under a different product id")
    load.add_argument("--force", action="store_true", help="replace an existing product")
    load.set_defaults(func=cmd_product_import, on_shares=True)


def _help_of(parser: argparse.ArgumentParser) -> int:
    parser.print_help()
    return 0
