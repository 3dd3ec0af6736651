"""What every router shares: the context as one moment saw it, the refusal, the body base, image bodies.

Every refusal is a 4xx whose body is {"detail": "<one sentence naming the
object>"}, the framework's own validation answers included, so a script or
`oxbel io trigger` can print it as it stands.

Reads never wait behind long work: they copy the context's members under
AppContext.lock, which is only ever held for a swap of them. A long operation
(teach, run start, capture, diagnosis, coil pulse, import, training start) and
a settings change run one at a time under `exclusive`, which answers a second
one at once with 409 naming what runs: no run starts between a settings
change's check and its swap.
"""

from __future__ import annotations

import base64
import binascii
import contextlib
import math
import re
import threading

from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from pydantic import BaseModel, ConfigDict
from starlette.exceptions import HTTPException

from oxbel import config, deps
from oxbel.management.product import new_product_id, plain_id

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


def ready() -> Members:
    members = Members(context())
    if members.engine is None:
        raise Refused(503, "the server is still starting; try again in a moment")
    return members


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


@contextlib.contextmanager
def fresh(members: Members):
    """Holds the context's lock and gives the members as they are under it: what was read before
    taking the lock may have been swapped meanwhile."""
    with members.lock:
        yield ready()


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


def known_product(ctx, product_id: str) -> None:
    """404 before anything touches the product's folders (reading a log creates them)."""
    checked_id(product_id)
    try:
        known = ctx.products.exists(product_id)
    except ValueError as exc:
        raise Refused(400, str(exc)) from None
    if not known:
        raise Refused(404, f"no such product: {product_id}")


def running(ctx) -> bool:
    return ctx.engine is not None and bool(ctx.engine.is_running())


def refuse_during_run(ctx, what: str) -> None:
    if running(ctx):
        raise Refused(409, f"{what} is refused while a run is active (the run owns the devices); stop the run first")


def decoded_images(texts: list[str], product_id: str, purpose: str = "teaching", kind: str = "") -> list:
    """Base64 images (a data-URL prefix is allowed) as BGR arrays; the first bad one is named by its position
    ("image 2 of 3", or with a `kind` "defect image 2 of 3"), which the dashboard maps back to the file it sent."""
    from oxbel.utils.imaging import decode_image

    kind = f"{kind} " if kind else ""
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
            images.append(decode_image(data))
        except ValueError as exc:
            raise Refused(400, f"{which} cannot be decoded: {exc}") from None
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

def _body_limit(path: str) -> tuple[int, str]:
    if _UPLOAD_PATHS.match(path):
        megabytes = config.limit("max_upload_mb")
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
