"""What every router shares: the context as one moment saw it, the refusal, the body base, image bodies.

Every refusal is a 4xx whose body is {"detail": "<one sentence naming the
object>"}, the framework's own validation answers included, so a script or
`oxbel io trigger` can print it as it stands.

Reads never wait behind long work: they copy the context's members under
AppContext.lock, which is only ever held for a swap of them. A long operation
(teach, run start, capture, diagnosis, coil pulse, import, training start) and
a settings change run one at a time under `exclusive`, which answers a second
one at once with 409 naming what runs: no run starts between a settings
change's check and its swap, and a change of the artefact root that lands
late (below) is not made over a run started meanwhile.

A disk or share can stop answering, and a call that touches it then waits in
the kernel for as long: nothing on the event loop touches a disk, a route asks
first whether the folders it needs answer (`answering`, `known_product`,
`weights_answering`), and
health, status, the stop and the trigger run on threads of their own (`quick`),
which no route that touches a disk can take. A write whose share stops
answering after that check runs on (`within_answer`): the request answers 504
naming the folder in which the call that did not come back lies, and no lock a
read needs is held while it waits.
"""

from __future__ import annotations

import base64
import binascii
import contextlib
import errno
import functools
import logging
import math
import os
import re
import stat
import threading

import anyio
import anyio.lowlevel
import anyio.to_thread
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from pydantic import BaseModel, ConfigDict
from starlette.exceptions import HTTPException

from oxbel import callclock, config, deps, paths, pathcheck
from oxbel.management.product import new_product_id, plain_id

_log = logging.getLogger("oxbel.api")

# What a JSON request may weigh; the routes that carry pictures or a package
# take the site's max_upload_mb instead.
JSON_BODY_LIMIT = 1 << 20
_UPLOAD_PATHS = re.compile(r"^/api/(products/import|products/[^/]+/(teach|calibrate)|training/[^/]+/(start|preview))$")


class Refused(HTTPException):
    """A request the server will not carry out; `detail` says why, naming the object."""


class Body(BaseModel):
    """A request body that names a field it does not take is refused, not silently trimmed."""

    model_config = ConfigDict(extra="forbid")


def context():
    return deps.get_context()


class Members:
    """The context's members as one moment saw them: stores of one root and the engine built on them.
    A settings change swaps them together under the context's lock; so is the copy taken."""

    __slots__ = ("context", "lock", "config", "products", "recordvault", "inspection", "engine")

    def __init__(self, ctx):
        self.context, self.lock = ctx, ctx.lock
        with ctx.lock:
            for name in self.__slots__[2:]:
                setattr(self, name, getattr(ctx, name))


_STARTING = "the server is still starting; try again in a moment"


def ready() -> Members:
    members = Members(context())
    if members.engine is None:
        raise Refused(503, _STARTING)
    return members


def engine():
    """The context's engine, read without the context's lock, which a settings change holds while it writes
    site.yaml: what only the engine needs never waits on the disk of site.yaml."""
    found = context().engine
    if found is None:
        raise Refused(503, _STARTING)
    return found


# Health, status, the stop and the trigger: enough for several pages and a stop at once.
_QUICK_THREADS = 8
_quick_limiter: anyio.lowlevel.RunVar = anyio.lowlevel.RunVar("oxbel_quick_threads")


def quick(route):
    """A route that touches no disk runs on threads of its own, never behind the shared pool's, which routes that
    wait on a disk or share that does not answer may all be holding."""
    @functools.wraps(route)
    async def on_threads_of_its_own(*args, **kwargs):
        try:
            limiter = _quick_limiter.get()
        except LookupError:
            limiter = anyio.CapacityLimiter(_QUICK_THREADS)
            _quick_limiter.set(limiter)
        return await anyio.to_thread.run_sync(functools.partial(route, *args, **kwargs), limiter=limiter)

    return on_threads_of_its_own


# What os.stat raises where nothing is there: not a fault of the disk.
NOTHING_THERE = (FileNotFoundError, NotADirectoryError)


def unanswered(answer) -> str | None:
    """Why a path's check (pathcheck.path_answers) says its file system cannot be used now: it did not answer in
    time, or its share cannot be reached; None when it answered (that nothing is there included)."""
    if isinstance(answer, TimeoutError):
        return f"{answer} (a share that does not answer?); try again once it answers"
    return config.disk_unreachable(answer) if isinstance(answer, OSError) else None


def answering(what: str, *folders) -> list:
    """What os.stat says of each of `folders` (pathcheck.path_answers), asked before a request touches them: on a
    share that does not answer, the request would hold its thread for as long as the share. The first one whose
    file system did not answer within pathcheck.PATH_ANSWER_S is refused with 504, one whose share cannot be reached
    with 503, naming it; `what` says what was not done."""
    answers = pathcheck.path_answers(folders)
    for answer in answers:
        if reason := unanswered(answer):
            raise Refused(504 if isinstance(answer, TimeoutError) else 503, f"{what}: {reason}")
    return answers


def weights_answering(what: str) -> None:
    """504 naming the first folder the model weights are looked up in whose share did not answer within
    pathcheck.PATH_ANSWER_S (upkeep.silent_weights_folders), asked before a request looks a model up: the lookup
    would hold its thread for as long as the share; `what` says what was not done."""
    from oxbel import upkeep

    if silent := upkeep.silent_weights_folders():
        raise Refused(504, f"{what}: {next(iter(silent.values()))}; try again once it answers")


_operation_lock = threading.Lock()
_operation: str | None = None


@contextlib.contextmanager
def exclusive(what: str):
    """Runs the one long operation `what` ("teaching product p1"), or refuses at once with 409 naming the
    one that runs; gives the context's members as they are once it runs."""
    global _operation
    if not _operation_lock.acquire(blocking=False):
        raise Refused(409, f"{what} is refused: {_operation or 'another operation'} is in progress; "
                           f"try again when it has finished")
    try:
        _operation = what
        yield ready()
    finally:
        _operation = None
        _operation_lock.release()


class Write:
    """The sentences of a write a request makes: its name, what the request answers while it waits on a share
    (`not_yet`, then what happens to it: `then`), what the console says once that share answers (`landed`,
    `failed`) and what it says of one the server stops before it answered (`stopped`), where {} is the path that
    did not answer. `alone` names what runs one at a time however many products it is of ("teaching"): while the
    write waits on its share, a further one is refused at once (refuse_while_running_late), since it would find
    this one still running once its own share answered."""

    def __init__(self, name: str, not_yet: str, then: str, landed: str | None, failed: str | None,
                 stopped: str | None, alone: str | None = None):
        self.name, self.not_yet, self.then, self.landed, self.failed = name, not_yet, then, landed, failed
        self.stopped, self.alone = stopped, alone

    @classmethod
    def read(cls, name: str, not_done: str) -> Write:
        """What a read a request makes says: the request answers `not_done` while it waits on a share, and
        nothing is said once it answers, since nothing of it is left to land."""
        return cls(name, not_done, "try again once it answers", None, None, None)


# Writes whose share stopped answering while they were made, by what each writes (a file, a product's folder, as
# waiting_name names it): what it waits for. Each is written once its share answers, or fails; until then a further
# write of the same thing is refused, since the two would overlap.
_late: dict[str, str] = {}
# What the console says of each of those writes should the server stop first, by write.
_unlanded: dict[int, str] = {}
# Of those writes, each that runs one at a time (Write.alone), by what it is: what it waits for.
_late_alone: dict[str, str] = {}
_late_lock = threading.Lock()

# How often the thread of a write is looked at while the request waits for it.
_LOOK_S = 0.1


class ReadKey(str):
    """What a read of a folder is marked under while it waits (read_within): no path, so it overlaps only itself."""


def waiting_name(path) -> str:
    """The one name a file or folder of a waiting write goes by, where it is marked as waiting and where a further
    write is checked against it: absolute and normalised, whether the site names it relative to the server's folder
    or through '..'. A '..' goes up from where the links before it lead, as the kernel takes it; those are asked
    bounded (pathcheck), and named as written where they do not answer. A ReadKey is its own name."""
    if isinstance(path, ReadKey):
        return path
    text = os.path.join(os.getcwd(), os.fspath(path))
    parts = text.split(os.sep)
    if os.pardir not in parts:
        return os.path.normpath(text)
    last_up = len(parts) - 1 - parts[::-1].index(os.pardir)
    head = os.sep.join(parts[:last_up + 1])
    try:
        pathcheck.path_status(head)
    except TimeoutError:
        return os.path.normpath(text)
    return os.path.normpath(os.path.join(os.path.realpath(head), *parts[last_up + 1:]))


def _overlap(thing: str, late: str) -> bool:
    """Whether a write of `thing` would wait on what `late` waits on: the same, or a folder of one holding the
    other (the products folder and a product's folder). What is no path (a read's key) overlaps only itself."""
    if not (os.path.isabs(thing) and os.path.isabs(late)):
        return thing == late
    return _lies_in(thing, late) or _lies_in(late, thing)


def refuse_while_late(things, what: str) -> None:
    """504 naming the write that still waits on a folder one of `things` (files, folders, ReadKeys) is, lies in or
    holds; `what` says what was not done."""
    things = [waiting_name(thing) for thing in things]
    with _late_lock:
        waiting = next((sentence for late, sentence in _late.items() if any(_overlap(t, late) for t in things)), None)
    if waiting is not None:
        raise Refused(504, f"{what}: {waiting}; try again once it answers")


def refuse_while_running_late(alone: str, what: str) -> None:
    """504 naming the write of what runs one at a time (`alone`: "teaching") that still waits on its share: it runs
    on once the share answers, and this one would then be refused; `what` says what is refused."""
    with _late_lock:
        waiting = _late_alone.get(alone)
    if waiting is not None:
        raise Refused(504, f"{what} is refused: {waiting}, and {alone} runs one product at a time; try again once "
                           f"it answers")


def say_unlanded() -> None:
    """The console names each write that still waits on its share as the server stops: it will not land."""
    with _late_lock:
        sentences = list(_unlanded.values())
    for sentence in sentences:
        _log.warning("%s", sentence)


def _silent(path: str) -> str:
    return f"{path} did not answer within {pathcheck.PATH_ANSWER_S:g} s"


def _lies_in(path: str | None, folder: str) -> bool:
    return path is not None and (path == folder or path.startswith(folder.rstrip(os.sep) + os.sep))


def _named(where: str | None, ways: list[tuple[str, str]]) -> str:
    """What a write waits on, as the request names it. `ways`: each folder the write names, with a way to it (the
    folder as named, or where its links lead; the kernel names a file open by where it lies). The deepest folder
    that `where` (what its call names) lies in, else the one beside which it lies (a temporary of it, its work
    folder), else `where` itself: a call outside every folder the write names is named as it is. The first
    folder where the call names none."""
    if where is None:
        return ways[0][0]
    within = [(len(way), path) for path, way in ways if _lies_in(where, way)]
    beside = [path for path, way in ways if _lies_in(where, os.path.dirname(way))]
    return max(within)[1] if within else beside[0] if beside else where


def _not_answering(clock, ways: list[tuple[str, str]]) -> str | None:
    """The path a write waits on that has not answered for pathcheck.PATH_ANSWER_S, or None. Where the system
    tells what the write's thread waits in, that is the one call it has been in for so long, whatever a look at
    the folder says; elsewhere, the first of the folders it names whose look has not answered."""
    if clock is not None:
        clock.look()
        if clock.waited() < pathcheck.PATH_ANSWER_S:
            return None
        where = clock.where()
        return _named(None if where is None else waiting_name(where), list(ways))
    watched = list(dict.fromkeys(path for path, _ in ways))
    answers = zip(watched, pathcheck.path_answers(watched))
    return next((path for path, answer in answers if isinstance(answer, TimeoutError)), None)


# The folders named by the write that runs on a thread, as (folder, a way to it) pairs; see watching().
_writing = threading.local()


def _follow(ways: list[tuple[str, str]], folders) -> None:
    """Each of `folders` added to `ways` with the ways to it: as named, where its link leads, and where all the
    links on its way lead. Asked on the write's own thread, whose wait is bounded: following a link reads the
    folders on its way, and each way is added before the next is looked for, so a look that does not come back
    lies on a way known already (a link's target on a share that does not answer names the link)."""
    for folder in map(waiting_name, folders):
        ways.append((folder, folder))
        try:
            leads = os.path.normpath(os.path.join(os.path.dirname(folder), os.readlink(folder)))
        except (OSError, ValueError):
            leads = folder  # no link
        if leads != folder:
            ways.append((folder, leads))
        real = os.path.realpath(folder)
        if real not in (folder, leads):
            ways.append((folder, real))


def watching(*folders) -> None:
    """Adds `folders` to those that the write running on this thread (within_answer) names where one of its calls
    does not come back: folders it learns of only as it runs (the weights folders of a product's chain)."""
    ways = getattr(_writing, "ways", None)
    if ways is not None:
        _follow(ways, folders)


def within_answer(write, watched, said: Write, marked=None):
    """write() on a thread of its own, waited for for as long as each file-system call it makes (a read, a write,
    a sync, a rename) comes back within pathcheck.PATH_ANSWER_S, however long the work itself takes (a teach): a
    write that waits in the kernel on a share that stopped answering holds its thread only, never the request's,
    nor a lock a read needs. Once one of its calls has not come back for that long, 504 naming what it waits on
    (the deepest of `watched`, the files and folders it writes and reads, and those it adds as it runs
    (watching), that the call lies in; the call's own path where it lies in none); the write lands, or fails,
    once the share answers, and the console says which, or, should the server stop first, that it did not land.
    Meanwhile a further write of what it waits on is refused (refuse_while_late, which the caller asks first): of
    the folder it names, or of each of `marked` where given (a read's own key; site.yaml, which saves write one
    at a time wherever one of them waits). What write() raises in time is raised here."""
    ways = [(waiting_name(path), waiting_name(path)) for path in watched]
    ended, outcome = threading.Event(), {}

    def writing():
        _writing.ways = ways
        try:
            _follow(ways, watched)
            outcome["done"] = write()
        except BaseException as exc:  # noqa: BLE001 - raised again to the request, or said once it is late
            outcome["failed"] = exc
        with _late_lock:
            ended.set()
            late = outcome.get("late")
            for key in late[0] if late is not None else ():
                if _late.get(key) is late[1]:
                    del _late[key]
            if late is not None and said.alone is not None and _late_alone.get(said.alone) is late[1]:
                del _late_alone[said.alone]
            _unlanded.pop(id(outcome), None)
        if late is None or said.landed is None:
            return
        if "failed" in outcome:
            _log.warning("%s: %s", said.failed.format(late[2]), outcome["failed"])
        else:
            _log.warning("%s", said.landed.format(late[2]))

    thread = threading.Thread(target=writing, name="late-write", daemon=True)
    thread.start()
    clock = callclock.CallClock(thread.native_id) if callclock.available() else None
    while not ended.wait(_LOOK_S if clock is not None else pathcheck.PATH_ANSWER_S / 8):
        silent = _not_answering(clock, ways)
        if silent is None:
            continue
        with _late_lock:
            if ended.is_set():
                break
            sentence = (f"{said.name} still waits for {silent}, which did not answer within "
                        f"{pathcheck.PATH_ANSWER_S:g} s (a share that does not answer?)")
            keys = [silent] if marked is None else [waiting_name(key) for key in marked]
            for key in keys:
                _late[key] = sentence
            if said.alone is not None:
                _late_alone[said.alone] = sentence
            outcome["late"] = (keys, sentence, silent)
            if said.stopped is not None:
                _unlanded[id(outcome)] = said.stopped.format(silent)
        raise Refused(504, f"{said.not_yet}: {_silent(silent)} (a share that does not answer?); {said.then}")
    if "failed" in outcome:
        raise outcome["failed"]
    return outcome["done"]


def read_within(read, folder, what: str):
    """read() of `folder`, bounded as a write is (within_answer): a share may answer the look at a folder from a
    cache and hold its reads. 504 naming the folder once one of its calls has not come back within
    pathcheck.PATH_ANSWER_S; while that read still waits, a further one of the folder is refused at once, so such
    a share holds one thread per folder however often a page asks. `what` says what was not done."""
    key = ReadKey(f"a read of {waiting_name(folder)}")
    refuse_while_late([key], what)
    return within_answer(read, [folder], Write.read("an earlier read", what), marked=[key])


def checked_id(product_id: str, new: bool = False) -> str:
    """A product id from a request: one plain folder name, else 400; a `new` one (a product the request
    creates or imports) also holds no control character."""
    try:
        return (new_product_id if new else plain_id)(product_id)
    except ValueError as exc:
        raise Refused(400, str(exc)) from None


def refuse_if_full(exc: OSError, what: str) -> None:
    """A disk that takes nothing more (full, over quota, read-only) answers 507 with the reason and the file
    where the error names one; any other OSError is left to the caller. `what` says what was not done and
    names the folder it needed."""
    reason = config.disk_refusal(exc)
    if reason is not None:
        raise Refused(507, f"{what}: {reason}") from None


def known_product(ctx, product_id: str, *within: str) -> None:
    """404 before anything touches the product's folders (reading a log creates them), a link loop where its
    definition lies included; 504 or 503 (see `answering`) for the products folder, the product's or a folder
    `within` it that the request needs; 503 naming the definition where it cannot be read (no permission)."""
    checked_id(product_id)
    try:
        folder = paths.product_dir(product_id, ctx.products.root)
    except ValueError as exc:
        raise Refused(400, str(exc)) from None
    definition = folder / paths.PRODUCT_DEF_FILENAME
    answers = answering(f"product {product_id} cannot be read", folder.parent, folder,
                        *(folder / name for name in within), definition)
    found = answers[-1]
    if isinstance(found, OSError) and not isinstance(found, NOTHING_THERE) and found.errno != errno.ELOOP:
        raise Refused(503, f"product {product_id} cannot be read: {definition}: {found.strerror}; give the "
                           f"server's user access to it, or check its disk")
    if not isinstance(found, os.stat_result) or not stat.S_ISREG(found.st_mode):
        raise Refused(404, f"no such product: {product_id}")


def running(ctx) -> bool:
    return ctx.engine is not None and bool(ctx.engine.is_running())


def refuse_during_run(ctx, what: str) -> None:
    if running(ctx):
        raise Refused(409, f"{what} is refused while a run is active (the run owns the devices); stop the run first")


def decoded_images(texts: list[str], product_id: str, purpose: str = "teaching", kind: str = "") -> list:
    """Base64 images (a data-URL prefix is allowed) as BGR arrays; the first bad one is named by its position
    ("image 2 of 3", or with a `kind` "defect image 2 of 3"), which the dashboard maps back to the file it sent."""
    from oxbel.utils.imaging import decode_bounded

    kind = f"{kind} " if kind else ""
    megapixels = site_limit("max_image_megapixels")
    if not texts:
        raise Refused(400, f"product {product_id}: {purpose} needs at least one {kind}image")
    images = []
    for number, text in enumerate(texts, 1):
        which = f"{kind}image {number} of {len(texts)}"
        try:
            data = base64.b64decode(text.split(",", 1)[-1], validate=True)
        except binascii.Error as exc:
            raise Refused(400, f"{which} cannot be decoded: it is not Base64 text ({exc})") from None
        if not data:
            raise Refused(400, f"{which} is empty: send the picture file's bytes as Base64 text")
        try:
            image = decode_bounded(data, megapixels)
        except ValueError as exc:
            raise Refused(400, f"{which} cannot be decoded: {exc}") from None
        if image is None:
            raise Refused(400, f"{which} cannot be decoded: image decode failed: unsupported format or corrupt data")
        images.append(image)
    return images


def validation_sentence(exc: RequestValidationError) -> str:
    """The framework's validation answer as one sentence naming the field."""
    errors = exc.errors()
    if not errors:
        return "the request is not valid"
    first = errors[0]
    if first.get("type") == "json_invalid":
        return "the request body is not valid JSON"
    where = ".".join(str(part) for part in first.get("loc", ()) if part != "body") or "the request body"
    message = str(first.get("msg", "is not valid"))
    if first.get("type") == "missing":
        return f"{where} is missing from the request"
    if first.get("type") == "extra_forbidden":
        return f"{where} is not a field this request takes"
    return f"{where}: {message[0].lower() + message[1:] if message else 'is not valid'}"


# ------------------------------------------------------------------ bounds

def site_limit(key: str) -> float:
    """The site's bound `key` (config.LIMITS) as the server loaded the site: no request reads site.yaml, whose
    folder may not answer, and a change by hand applies from the next start, as the rest of the file does."""
    site = context().config
    return config.limit(key, site) if site is not None else config.LIMITS[key]


def _body_limit(path: str) -> tuple[int, str]:
    if _UPLOAD_PATHS.match(path):
        megabytes = site_limit("max_upload_mb")
        return int(megabytes * (1 << 20)), f"{megabytes:g} MB (site.yaml: site.max_upload_mb)"
    return JSON_BODY_LIMIT, f"{JSON_BODY_LIMIT >> 20} MB"


class BodyLimit:
    """Every request body is bounded before a route holds it: the declared length is checked first, and a body
    that keeps coming past the bound is cut off there. Either answers 413 with the bound."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        limit, shown = _body_limit(scope.get("path", ""))
        detail = f"the request body is larger than {shown}, the most {scope.get('path', '')} takes"
        declared = dict(scope.get("headers") or ()).get(b"content-length", b"")
        if declared.isdigit() and int(declared) > limit:
            await JSONResponse({"detail": detail}, status_code=413)(scope, receive, send)
            return
        received = 0

        async def bounded():
            nonlocal received
            message = await receive()
            if message.get("type") == "http.request":
                received += len(message.get("body", b""))
                if received > limit:
                    raise Refused(413, detail)
            return message

        await self.app(scope, bounded, send)


def finite_or_null(value):
    """`value` with every NaN and infinity as null: a JSON answer never holds the bare tokens."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {key: finite_or_null(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite_or_null(item) for item in value]
    return value


class FiniteJSON(JSONResponse):
    """A record that holds a NaN (a history line written before they were kept as text, a module's score)
    answers with null there instead of failing the whole answer."""

    def render(self, content) -> bytes:
        try:
            return super().render(content)
        except ValueError:
            return super().render(finite_or_null(content))
