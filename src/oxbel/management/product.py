"""Products on disk: definitions and taught model states under the artefact root.

Every path comes from oxbel.paths. A product is its folder; its definition is
product.json, its taught states lie in models/ as <name>.json with the arrays
in <name>.npz beside it (<name> is the module key, or <region>__<module> for
a module of one region). Products travel between PCs as packages, so whatever
is read here is outside input: arrays load without pickles and no stored name
can reach outside models/.
"""

from __future__ import annotations

import functools
import json
import logging
import math
import os
import shutil
import stat
import threading
import time
import unicodedata
import zipfile
import zlib
from pathlib import Path

import numpy as np

from oxbel import paths
from oxbel.management import staging
from oxbel.schemas.common import ModelState

_log = logging.getLogger("oxbel.products")
_REGION_SEPARATOR = "__"
# Beside results.jsonl: up to when the log holds results that an import brought from another PC.
IMPORT_NOTE = "imported.json"
_NAME_MAX_BYTES = 255


def plain_id(product_id) -> str:
    """`product_id` as given to a route or command: one plain folder name, or ValueError saying why.

    The store itself takes the last component of a path-like id; an id from
    outside must already be that name, so that the id a run reports (and
    hashes for the PLC) is the folder's, not an alias of it.
    """
    text = str(product_id)
    if paths.safe_id(text) != text or "\\" in text:  # safe_id refuses '', '.' and '..' in its own words
        raise ValueError(f"product id {text[:80]!r} is not a plain name: it names one folder, so it holds no '/' "
                         f"or '\\'")
    if text.startswith("."):
        raise ValueError(f"product id {text[:80]!r} may not begin with '.': such folders are hidden or reserved")
    if len(text.encode("utf-8")) > _NAME_MAX_BYTES:
        raise ValueError(f"product id {text[:40]!r}... is {len(text)} characters long; a product id names a folder "
                         f"and may take at most {_NAME_MAX_BYTES} bytes")
    return text


# Names that become files and folders travel with the product to other PCs and disks: a Linux PC, a Windows line
# PC, a USB stick. What one of them cannot hold, or holds as another name, is refused where the name is given.
# Line breaks and control characters: a tab or a newline in a name reads as blank in every listing and splits the
# log line that names it. Blanks are text like any other.
_UNPRINTED = ("Cc", "Zl", "Zp")
_NOT_IN_NAMES = '/\\<>:"|?*'
# Windows gives these to devices, with any extension and in any case: "con", "NUL.txt", "Com1.x".
_DEVICE_NAMES = frozenset(["CON", "PRN", "AUX", "NUL",
                           *(f"{port}{n}" for port in ("COM", "LPT") for n in range(1, 10))])


def unportable(name: str, begins_names: bool = False) -> str | None:
    """Why `name` cannot be the name of a file or folder on every disk a product travels to (Linux, Windows,
    a USB stick), said after the name ("holds ':', ..."), or None. Its length is left to the caller, who knows
    what is added to it. With `begins_names`, `name` is never a name by itself, only the beginning of names
    ("<name>__anomaly.json")."""
    if not name:
        return "is empty"
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return "holds text that is no UTF-8"
    if (char := next((char for char in name if unicodedata.category(char) in _UNPRINTED), None)) is not None:
        return f"holds the control character {char!r}"
    if (char := next((char for char in name if char in _NOT_IN_NAMES), None)) is not None:
        return f"holds {char!r}, which Windows takes in no name ({' '.join(_NOT_IN_NAMES)})"
    if name[-1] in ". ":
        return "ends in a dot or a blank, which Windows drops from a name"
    if name[0] == ".":
        return "begins with a dot: such files and folders are hidden"
    # Windows reads a device's name in what comes before a name's first dot: "CON__anomaly.json" is a file,
    # "con.1__anomaly.json" is not.
    device = name.split(".", 1)[0].rstrip(" ").upper()
    if device in _DEVICE_NAMES and not (begins_names and "." not in name):
        return f"is a name Windows keeps for a device ({device}, with any extension and in any case)"
    return None


def name_key(name: str) -> str:
    """`name` as a disk that ignores case, or one that normalises text (é composed or decomposed), sees it."""
    return unicodedata.normalize("NFC", name).lower()


def new_product_id(product_id) -> str:
    """The id of a product about to be created or imported: plain_id's rules, and a name every disk the product
    travels to can hold (unportable). Products that already hold another stay reachable through plain_id."""
    text = plain_id(product_id)
    if (why := unportable(text)) is not None:
        raise ValueError(f"product id {text[:80]!r} {why}: a product's id is the name of its folder, on this PC "
                         f"and on every disk its package is taken to\n        fix: give another id")
    return text


def listed_names(root) -> list[str]:
    """The names of what the products folder holds, as it lists them, nothing under them asked: a product's folder
    on a share that does not answer concerns no other product."""
    try:
        names = os.listdir(paths.products_root(root))
    except (FileNotFoundError, NotADirectoryError):
        return []
    return [name for name in names if _utf8(name)]


def _utf8(name: str) -> bool:
    """A folder whose name is no UTF-8 is no product id, and listed it would make the whole list unanswerable."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _stored(product_id: str, names: list[str], root) -> bool:
    """Whether the products folder lists `product_id` itself and its definition is there; TimeoutError naming the
    path when that one file does not answer in time."""
    from oxbel import pathcheck

    if product_id not in names:
        return False
    found = pathcheck.path_status(paths.product_def_path(product_id, root))
    return found is not None and stat.S_ISREG(found.st_mode)


def import_id(product_id, root) -> str:
    """The id a package is imported under, or ValueError: a product stored here under that very id keeps it
    whatever rule it was made by, so that its own package goes back over it; any other id is a new product's
    (new_product_id). TimeoutError naming the path when that product's definition does not answer in time."""
    text = plain_id(product_id)
    return text if _stored(text, listed_names(root), root) else new_product_id(text)


def unlike_stored(product_id, root) -> None:
    """ValueError when the new product `product_id` differs from a stored one's id only in case or in the
    normalisation of its text: on a disk that ignores case (Windows, a USB stick) both are one folder. A product
    stored under that very id (as the products folder lists it, which a disk that ignores case does in the case
    it was made in) is no new product. The others are compared by name alone: whatever such a folder holds, a
    disk that ignores case takes it for the new product's."""
    text, names = str(product_id), listed_names(root)
    if _stored(text, names, root):
        return
    key = name_key(text)
    stored = next((other for other in names if other != text and name_key(other) == key), None)
    if stored is not None:
        raise ValueError(f"product id {text[:80]!r} differs from the product {stored!r} here only in "
                         f"case or in how its letters are encoded: on a disk that ignores case (Windows, a USB "
                         f"stick) they are one folder, and they read as one id"
                         f"\n        fix: give another id, or use {stored!r} itself")


def plain_package_id(manifest, how: str, root) -> None:
    """The product id a package's manifest names, as import_id checks it under the artefact root `root`; `how`
    says how to give another."""
    target = manifest.get("product_id") if isinstance(manifest, dict) else None
    if isinstance(target, str) and target:
        try:
            import_id(target, root)
        except ValueError as exc:
            raise ValueError(f"the package's {exc}; import it under a plain id {how}") from None


# A definition is a few kilobytes; what a package brings in its place is read no further than this.
_PACKED_DEFINITION_LIMIT = 1 << 20


def packed_definition(archive, product_id) -> dict | None:
    """The definition a package brings for `product_id`, checked as the store checks one on disk: ValueError
    naming the product and the key. None when the package holds none it can be read from: the import names
    what is missing or damaged."""
    where = f"product {product_id}: the package's {paths.PRODUCT_DEF_FILENAME}"
    try:
        with zipfile.ZipFile(archive) as packed, packed.open(paths.PRODUCT_DEF_FILENAME) as handle:
            data = handle.read(_PACKED_DEFINITION_LIMIT + 1)
    except (KeyError, OSError, zipfile.BadZipFile, EOFError, NotImplementedError, RuntimeError):
        return None
    if len(data) > _PACKED_DEFINITION_LIMIT:
        raise ValueError(f"{where} takes more than {_PACKED_DEFINITION_LIMIT >> 20} MB: that is no product's "
                         f"definition")
    try:
        definition = json.loads(data)
    except ValueError as exc:
        raise ValueError(f"{where}: not valid JSON: {exc}") from None
    return validate_definition(definition, where)


def _finite(value, key: str, where: Path) -> None:
    """A NaN or an infinity anywhere in a definition is refused: no JSON reader but Python's takes it back."""
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError(f"{where}: '{key}' must be a finite number, not {value!r}")
    if isinstance(value, dict):
        for name, item in value.items():
            _finite(item, f"{key}.{name}" if key else str(name), where)
    elif isinstance(value, list):
        for index, item in enumerate(value):
            _finite(item, f"{key}[{index}]", where)


def _file_name_part(value, what: str, where: Path) -> str:
    """`value` as one plain component of a file name, or ValueError."""
    if not isinstance(value, str) or not value:
        raise ValueError(f"{where}: {what} must be non-empty text, got {value!r}")
    try:
        ok = paths.safe_id(value) == value
    except ValueError:
        ok = False
    if not ok or "\x00" in value or "\\" in value or value.startswith("."):
        raise ValueError(f"{where}: {what} {value!r} cannot be used as a file name"
                         f"\n        fix: use letters, digits, '-' and '_' only")
    return value


# A region's name begins the names of its taught states' files, which travel with the product (unportable).
_LONGEST_SUFFIX = ".json"  # beside .npz


def region_name(value, what: str, where, modules=()) -> str:
    """`value` as a region's name, or ValueError naming it: a name every disk takes (unportable), short enough
    that the state file of each of the region's `modules` (entry names: anomaly, anomaly.2) stays within 255
    bytes. The name is kept as given (its files bear it so); name_key compares it with others."""
    if not isinstance(value, str) or not value:
        raise ValueError(f"{where}: {what} must be non-empty text, got {value!r}")
    # A region's name also begins with no blank, which no one sees in a listing or on a result's zone map (an
    # id may: it always could).
    why = unportable(value, begins_names=True) or ("begins with a blank" if value[0] == " " else None)
    if why is not None:
        raise ValueError(f"{where}: {what} {value[:80]!r} {why}: it cannot be used as a file name (its taught "
                         f"states are stored as <name>__<module>.json, on every disk the product travels to)"
                         f"\n        fix: rename the region (letters of any script, digits, '-', '_', '.' and "
                         f"blanks within the name), then teach the product again: its taught states bear the old "
                         f"name")
    if not modules:
        return value  # no state file bears its name
    module = max(modules, key=lambda name: len(name.encode("utf-8")))
    extra = len(f"{_REGION_SEPARATOR}{module}{_LONGEST_SUFFIX}".encode("utf-8"))
    size = len(value.encode("utf-8"))
    if size + extra > _NAME_MAX_BYTES:
        raise ValueError(f"{where}: {what} {value[:20]!r}... takes {size} bytes: its taught state "
                         f"{value[:20]}...{_REGION_SEPARATOR}{module}{_LONGEST_SUFFIX} would take {size + extra} "
                         f"bytes, more than the {_NAME_MAX_BYTES} a file name may take\n        fix: give the region "
                         f"a name of at most {_NAME_MAX_BYTES - extra} bytes (UTF-8: a letter of a Latin script "
                         f"1 or 2, a Hangul syllable 3)")
    return value


def state_name(module: str, region: str | None = None) -> str:
    return module if not region else f"{region}{_REGION_SEPARATOR}{module}"


def state_module(name: str) -> str:
    """The module key of a state by the name of its files (without .json, .npz), as state_name and
    entry_name make it."""
    entry = name.rsplit(_REGION_SEPARATOR, 1)[-1]
    key, dot, number = entry.rpartition(".")
    return key if dot and number.isdigit() else entry


def _state_stem(module: str, region: str | None, where: Path) -> str:
    """The name of a state's files in the models folder `where` (without .json, .npz), or ValueError."""
    return state_name(_file_name_part(module, "module", where),
                      None if region is None else region_name(region, "region", where, (module,)))


def entry_name(module: str, occurrence: int) -> str:
    """The name of a chain entry's taught state: the module key for its first entry in a chain (or region),
    with ".2", ".3" for the further ones, so that each entry keeps a state of its own."""
    return module if occurrence <= 1 else f"{module}.{occurrence}"


def _module_entries(value, key: str, where: Path) -> list[dict]:
    if value is None:
        return []
    if not isinstance(value, list):
        raise ValueError(f"{where}: '{key}' must be a list, not {type(value).__name__}")
    entries = []
    for index, entry in enumerate(value):
        if isinstance(entry, str):
            entry = {"type": entry}
        elif not isinstance(entry, dict) or not isinstance(entry.get("type"), str):
            raise ValueError(f"{where}: '{key}[{index}]' must be a module key or an object with a text 'type'")
        _file_name_part(entry["type"], f"'{key}[{index}].type'", where)
        entries.append(entry)
    return entries


def _entry_names(entries: list[dict]) -> list[str]:
    """The names of the entries' taught states, in chain order (the key, then key.2 for its second entry)."""
    seen: dict[str, int] = {}
    names = []
    for entry in entries:
        seen[entry["type"]] = seen.get(entry["type"], 0) + 1
        names.append(entry_name(entry["type"], seen[entry["type"]]))
    return names


_ROI_KEYS = ("x", "y", "w", "h")


def _roi(value, key: str, where: Path):
    """A region as the image helpers cut it: whole pixels from the top left corner, each key optional (x and y
    0, w and h the picture's). Any other key or value would be ignored there, so it is refused here."""
    if value is None:
        return None
    if not isinstance(value, dict):
        raise ValueError(f"{where}: '{key}' must be an object with x, y, w, h, not {type(value).__name__}")
    unknown = [name for name in value if name not in _ROI_KEYS]
    if unknown:
        raise ValueError(f"{where}: '{key}' takes only x, y, w, h (pixels from the top left corner), not "
                         f"{', '.join(repr(name) for name in unknown)}")
    for name in _ROI_KEYS:
        if name not in value:
            continue
        number = value[name]
        whole = isinstance(number, int) or (isinstance(number, float) and number.is_integer())
        if isinstance(number, bool) or not whole:
            raise ValueError(f"{where}: '{key}.{name}' must be a whole number of pixels, got {number!r}")
        if number < (1 if name in "wh" else 0):
            raise ValueError(f"{where}: '{key}.{name}' must be {'positive' if name in 'wh' else '0 or more'}, "
                             f"got {number!r}")
    return value


def validate_definition(data, where: Path) -> dict:
    """The product definition checked key by key; errors name the file and the key."""
    if not isinstance(data, dict):
        raise ValueError(f"{where}: the product definition must be a JSON object, not {type(data).__name__}")
    _finite(data, "", where)
    _module_entries(data.get("modules"), "modules", where)
    _roi(data.get("roi"), "roi", where)
    regions = data.get("regions")
    if regions is not None:
        if not isinstance(regions, list):
            raise ValueError(f"{where}: 'regions' must be a list, not {type(regions).__name__}")
        names: dict[str, tuple[int, str]] = {}  # by the name a disk that ignores case or normalises sees
        for index, region in enumerate(regions):
            if not isinstance(region, dict):
                raise ValueError(f"{where}: 'regions[{index}]' must be an object")
            entries = _module_entries(region.get("modules"), f"regions[{index}].modules", where)
            name = region_name(region.get("name"), f"'regions[{index}].name'", where, _entry_names(entries))
            if name_key(name) in names:
                first, named = names[name_key(name)]
                if named == name:
                    raise ValueError(f"{where}: 'regions[{index}].name' {name!r} is used twice")
                raise ValueError(f"{where}: 'regions[{index}].name' {name!r} and 'regions[{first}].name' {named!r} "
                                 f"differ only in case or in how their letters are encoded: on a disk that ignores "
                                 f"case (Windows, a USB stick) their taught states are one file, and they read as "
                                 f"one name\n        fix: rename one of them")
            names[name_key(name)] = (index, name)
            _roi(region.get("roi"), f"regions[{index}].roi", where)
    io = data.get("io")
    if io is not None and not isinstance(io, dict):
        raise ValueError(f"{where}: 'io' must be an object, not {type(io).__name__}")
    return data


class ProductStore:
    """The products under one artefact root."""

    def __init__(self, root):
        self.root = Path(root)
        # What an import, a teaching or a transfer killed midway left beside the products goes at the next start.
        staging.sweep(paths.products_root(self.root))
        # A product folder linked to, or mounted from, a file system of its own has its work folders there, which
        # may be a share that does not answer: swept on a thread of its own, which nothing waits for.
        threading.Thread(target=_sweep_own_file_systems, args=(self.root,), name="sweep-product-shares",
                         daemon=True).start()

    # ------------------------------------------------------------ products

    def list(self) -> list[str]:
        return paths.iter_product_ids(self.root)

    def exists(self, product_id) -> bool:
        return paths.product_def_path(product_id, self.root).is_file()

    def get(self, product_id) -> dict:
        """The product definition; LookupError for a product that does not exist."""
        path = paths.product_def_path(product_id, self.root)
        try:
            text = path.read_text(encoding="utf-8")
        except FileNotFoundError:
            raise LookupError(f"no such product: {product_id}") from None
        except (OSError, UnicodeDecodeError) as exc:
            raise ValueError(f"{path}: cannot read the product definition: {exc}") from exc
        try:
            data = json.loads(text)
        except json.JSONDecodeError as exc:
            raise ValueError(f"{path}: not valid JSON: {exc}") from exc
        return validate_definition(data, path)

    def create(self, product_id, definition: dict | None = None) -> dict:
        """A new product folder holding `definition`; refuses a folder that exists."""
        folder = paths.product_dir(product_id, self.root)
        path = folder / paths.PRODUCT_DEF_FILENAME
        data = dict(definition or {})
        data.setdefault("id", str(product_id))
        data.setdefault("modules", [])
        # Given in a request, not read from a file: named for the product, not by a path on the server.
        validate_definition(data, f"product {product_id}")
        text = json.dumps(data, ensure_ascii=False, indent=2).encode("utf-8")
        exists = FileExistsError(f"product already exists: {product_id} (folder {folder})"
                                 f"\n        fix: choose another id, or delete the product first")
        if os.path.lexists(folder):
            raise exists
        unlike_stored(product_id, self.root)
        # Made whole beside the products, then put in place: a product folder without its definition
        # would be listed nowhere and still block its id.
        with staging.Stage(folder.parent) as stage:
            new = stage.path / "new"
            new.mkdir()
            stage.put(new / path.name, lambda handle: handle.write(text))
            try:
                os.rename(new, folder)
            except OSError:
                if os.path.lexists(folder):  # made meanwhile by another
                    raise exists from None
                raise
            staging.sync_folder(folder.parent)
        return data

    def delete(self, product_id) -> bool:
        """Removes the whole product folder; false when there was none."""
        folder = paths.product_dir(product_id, self.root)
        if not folder.is_dir():
            return False
        shutil.rmtree(folder)
        return True

    def hold(self, product_id, *, writer: bool = False) -> staging.ProductHold:
        """A lock on the product: a run holds it shared, and its definition alone, so that no other process
        runs it too; an import or a teaching holds it alone. ProductInUse when another process's hold stands
        in the way."""
        return staging.ProductHold(paths.product_dir(product_id, self.root), product_id, writer=writer,
                                   alone=None if writer else paths.PRODUCT_DEF_FILENAME)

    # --------------------------------------------------------- model states

    def _state_paths(self, product_id, module: str, region: str | None):
        models = paths.product_models_dir(product_id, self.root)
        name = _state_stem(module, region, models)
        return models, models / f"{name}.json", models / f"{name}.npz"

    def save_state(self, product_id, state: ModelState, region: str | None = None) -> Path:
        """Writes one module's state; see save_states."""
        self.save_states(product_id, [(state, region)])
        return self._state_paths(product_id, state.module, region)[1]

    def save_states(self, product_id, states) -> None:
        """Writes (state, region) pairs as one: the product's models folder is made anew beside the
        products, with the states not taught now kept, and takes the former one's place in one step.
        A reader, a restart and an export see the whole former teaching or the whole new one.
        A triple (state, region, entry) stores the state under the chain entry's own name, for a chain
        that names one module twice."""
        files = {}
        models = paths.product_models_dir(product_id, self.root)
        for state, region, *entry in states:
            _, json_path, npz_path = self._state_paths(product_id, entry[0] if entry else state.module, region)
            arrays = {str(k): np.asarray(v) for k, v in (state.arrays or {}).items()}
            for key, array in arrays.items():
                if array.dtype == object:
                    raise TypeError(f"model state {state.module}: array {key!r} holds Python objects")
            meta = {
                "module": state.module,
                "product_id": state.product_id,
                "threshold": float(state.threshold),
                "params": state.params,
                "arrays": sorted(arrays),
            }
            files[npz_path.name] = lambda handle, arrays=arrays: np.savez(handle, **arrays)
            text = json.dumps(meta, ensure_ascii=False).encode("utf-8")
            files[json_path.name] = lambda handle, text=text: handle.write(text)
        if not files:
            return
        models.mkdir(parents=True, exist_ok=True)
        with self.hold(product_id, writer=True), staging.Stage(staging.subfolder_home(models)) as stage:
            new = stage.path / "models"
            new.mkdir()
            _carry_over(models, new, skip=files)
            for name, write in files.items():
                _write_new(new / name, write)
            stage.swap(new, models)

    def has_state(self, product_id, module: str, region: str | None = None) -> bool:
        """Whether a taught state of the module is stored (without reading its arrays)."""
        return self._state_paths(product_id, module, region)[1].is_file()

    def load_state(self, product_id, module: str, region: str | None = None) -> ModelState | None:
        """The taught state of one module, or None when it was never taught."""
        return self.load_states(product_id, [(module, region)])[0]

    def load_states(self, product_id, keys, *, check=None, arrays: bool = True) -> list[ModelState | None]:
        """The taught states of (module, region) pairs, each None when it was never taught, all read
        from one models folder: a teaching that lands meanwhile is seen whole or not at all.

        `check(index, state, shapes, where)`, given each stored state before its arrays are read (`shapes`:
        each array's shape and element type from its header; `where`: its .npz file), says why it is not
        the teaching its key asks for (then it reads as None), or None to take it; StateRefused from it
        refuses the read. Without `arrays`, the states come without their arrays."""
        wanted = [self._state_paths(product_id, module, region) + (module,) for module, region in keys]
        models = paths.product_models_dir(product_id, self.root)
        for _ in range(3):
            try:
                folder = os.open(models, os.O_RDONLY | os.O_DIRECTORY)
            except FileNotFoundError:
                return [None] * len(wanted)
            try:
                try:
                    states = [_read_state(folder, product_id, json_path, npz_path, module,
                                          None if check is None else functools.partial(check, index), arrays)
                              for index, (_, json_path, npz_path, module) in enumerate(wanted)]
                except ValueError:
                    if staging.same_file(folder, models, follow=True):
                        raise
                    continue
                # A folder swapped out meanwhile may have been cleared under the reader: read the new one.
                if staging.same_file(folder, models, follow=True):
                    return states
            finally:
                os.close(folder)
        raise ValueError(f"{models}: the model states changed three times while being read"
                         f"\n        fix: read them again once teaching has finished")


class StateRefused(ValueError):
    """A taught state no teaching makes (an array header that lies, an array of another kind or size than a
    teach of its entry stores): refused from its headers, before its arrays are read."""


class StateTooLarge(StateRefused):
    """A taught state holds an array larger than any teaching of its entry makes: refused before it is read."""


def read_states(models: Path, product_id, keys, *, check=None, shown: Path | None = None) -> list:
    """The states of (module, region) pairs in the folder `models`, as load_states reads them without their
    arrays; files are named in messages as inside `shown` (the folder itself unless given)."""
    shown = models if shown is None else shown
    names = [_state_stem(module, region, shown) for module, region in keys]
    folder = os.open(models, os.O_RDONLY | os.O_DIRECTORY)
    try:
        return [_read_state(folder, product_id, shown / f"{name}.json", shown / f"{name}.npz", module,
                            None if check is None else functools.partial(check, index), False)
                for index, ((module, _), name) in enumerate(zip(keys, names))]
    finally:
        os.close(folder)


def _read_state(folder: int, product_id, json_path: Path, npz_path: Path, module: str, check,
                arrays: bool) -> ModelState | None:
    """One state read from the models folder open as `folder`; `check` as load_states gives it."""
    def opener(name, flags):
        return os.open(name, flags, dir_fd=folder)

    try:
        with open(json_path.name, encoding="utf-8", opener=opener) as handle:
            text = handle.read()
    except FileNotFoundError:
        return None
    try:
        meta = json.loads(text)
        if not isinstance(meta, dict) or not isinstance(meta.get("params", {}), dict):
            raise ValueError("not a model-state object")
        names = meta.get("arrays", [])
        if not isinstance(names, list) or not all(isinstance(name, str) for name in names):
            raise ValueError("'arrays' is not a list of array names")
        state = ModelState(product_id=meta.get("product_id", str(product_id)), module=meta.get("module", module),
                           threshold=float(meta.get("threshold", 0.0)), params=meta.get("params") or {})
        with open(npz_path.name, "rb", opener=opener) as handle, zipfile.ZipFile(handle) as stored:
            shapes = {name: _array_header(stored, name, npz_path) for name in names}
            if check is not None and check(state, shapes, npz_path) is not None:
                return None
            if arrays:
                state.arrays = {name: _array(stored, name) for name in names}
        return state
    except StateRefused:
        raise
    except (OSError, ValueError, KeyError, TypeError, EOFError, zipfile.BadZipFile, zlib.error) as exc:
        raise ValueError(f"{json_path}: unusable model state ({type(exc).__name__}: {exc})"
                         f"\n        fix: teach the product again") from exc


def _array_header(stored: zipfile.ZipFile, name: str, where: Path) -> tuple:
    """(shape, element type) of the array `name` of an .npz, from its header alone: none of its data is
    unpacked, so an array that claims gigabytes costs nothing to look at. StateRefused naming the file `where`
    for a header that no array can have: a side below zero, or more data than its entry holds (the entry's size
    is in the zip's directory)."""
    with stored.open(f"{name}.npy") as member:
        version = np.lib.format.read_magic(member)
        if version == (1, 0):
            shape, _, dtype = np.lib.format.read_array_header_1_0(member)
        elif version == (2, 0):
            shape, _, dtype = np.lib.format.read_array_header_2_0(member)
        else:
            raise ValueError(f"array {name!r} is stored in .npy format {version[0]}.{version[1]}, which no "
                             f"teaching writes")
        header = member.tell()
    said = f"{where}: the header of {name!r} declares {'x'.join(map(str, shape)) or 'a single value'} {dtype}"
    if any(side < 0 for side in shape):
        raise StateRefused(f"{said}: an array has no side below zero")
    if not dtype.hasobject:  # pickled objects take what their pickle takes (and are never read)
        data = math.prod(shape) * dtype.itemsize
        held = stored.getinfo(f"{name}.npy").file_size - header
        if held < data:
            raise StateRefused(f"{said}, {data} bytes of data, but its entry holds {max(held, 0)}")
    return shape, dtype


def _array(stored: zipfile.ZipFile, name: str) -> np.ndarray:
    with stored.open(f"{name}.npy") as member:
        return np.lib.format.read_array(member, allow_pickle=False)


def _sweep_own_file_systems(root) -> None:
    products = paths.products_root(root)
    for name in listed_names(root):
        folder = products / name
        try:
            if folder.is_symlink() or os.path.ismount(folder):
                staging.sweep_beside(folder)
            models = folder / paths.MODELS_DIRNAME
            if os.path.ismount(models):
                staging.sweep(os.path.realpath(models))
        except OSError as exc:
            _log.warning("%s: what a change killed midway left in its file system is not cleared now (%s)",
                         folder, exc)


def _write_new(path: Path, write) -> None:
    """write(binary handle) into the new file `path`, on the disk before it returns."""
    with open(path, "xb") as handle:
        write(handle)
        handle.flush()
        os.fsync(handle.fileno())


def _carry_over(source: Path, target: Path, skip) -> None:
    """The files of `source` not named in `skip` into `target`: hard links, copies where there are none."""
    for entry in os.scandir(source):
        # The work folder of this change, where a file system of its own is mounted on `source`.
        if entry.name in skip or entry.name.startswith(staging.PREFIX):
            continue
        into = target / entry.name
        if entry.is_dir(follow_symlinks=False):
            shutil.copytree(entry.path, into, symlinks=True, copy_function=staging.link_or_copy)
        elif entry.is_symlink():
            os.symlink(os.readlink(entry.path), into)
        elif entry.is_file(follow_symlinks=False):
            staging.link_or_copy(entry.path, into)


def _time_value(value) -> float | None:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return float(value)


def note_import(product_id, root) -> bool:
    """Marks the results that came with an imported package, so they never pass for this line's own.

    A package carries the result log of the PC it was exported from. Every record up to now came
    with it; the newest of them counts too, as that PC's clock may run ahead of this one's. The
    product is in place already when this runs, so a note that cannot be written is a warning, not
    a failed import: the dashboard then shows those results as this line's.
    """
    from oxbel.management.recordvault import Recordvault

    path = paths.product_logs_dir(product_id, root) / IMPORT_NOTE
    try:
        newest = Recordvault(root).tail(product_id, 1)
        until = time.time()
        packed = _time_value(newest[0].get("ts")) if newest and isinstance(newest[0], dict) else None
        if packed is not None:
            until = max(until, packed)
        text = json.dumps({"package_until": until}).encode("utf-8")
        path.parent.mkdir(parents=True, exist_ok=True)
        with staging.Stage(staging.home(path.parent.parent)) as stage:
            stage.put(path, lambda handle: handle.write(text))
    except (OSError, ValueError) as exc:
        _log.warning("product %s was imported, but %s could not be written (%s): its results from the "
                     "package show as this line's own", product_id, path, exc)
        return False
    return True


def package_until(product_id, root) -> float | None:
    """The time up to which the product's results came with a package; none for a product made here."""
    path = paths.product_logs_dir(product_id, root) / IMPORT_NOTE
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    return _time_value(data.get("package_until")) if isinstance(data, dict) else None
